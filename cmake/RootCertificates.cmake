# The root certificates compiled into the HTTPS client, generated at build
# time (EmbedRootCertificates.cmake) from:
#   - Debian's bundle of publicly trusted web authorities (package
#     ca-certificates), as it stands on the build machine;
#   - the PEM file named by ZELVORIN_EXTRA_ROOT_CERTS, when one is named;
#   - in a build with tests only, a test authority made for that build folder,
#     so that the tests can run real HTTPS servers whose certificates the
#     client accepts. A build configured with ZELVORIN_BUILD_TESTS=OFF neither
#     makes nor trusts it.
# Included from the folder of the library that compiles the source, because a
# custom command's output is only known to targets of its own folder. Sets
# ZELVORIN_ROOT_CERTIFICATES_SOURCE and, with tests, ZELVORIN_TEST_CA_CERT and
# ZELVORIN_TEST_CA_KEY.

set(system_roots /etc/ssl/certs/ca-certificates.crt)
if(NOT EXISTS ${system_roots})
  message(FATAL_ERROR "${system_roots} is missing: install the Debian package ca-certificates "
                      "(scripts/install-deps.sh)")
endif()

if(NOT ZELVORIN_EXTRA_ROOT_CERTS STREQUAL "" AND NOT EXISTS "${ZELVORIN_EXTRA_ROOT_CERTS}")
  message(FATAL_ERROR "ZELVORIN_EXTRA_ROOT_CERTS names ${ZELVORIN_EXTRA_ROOT_CERTS}, "
                      "which does not exist")
endif()

set(test_authority "")
if(ZELVORIN_BUILD_TESTS)
  find_program(ZELVORIN_OPENSSL_PROGRAM openssl REQUIRED)
  set(ZELVORIN_TEST_CA_CERT ${CMAKE_BINARY_DIR}/test-ca/test-ca.pem)
  set(ZELVORIN_TEST_CA_KEY ${CMAKE_BINARY_DIR}/test-ca/test-ca.key)
  # Made once per build folder: the command has no inputs, so it runs again
  # only when its files are gone.
  add_custom_command(
    OUTPUT ${ZELVORIN_TEST_CA_CERT} ${ZELVORIN_TEST_CA_KEY}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/test-ca
    COMMAND ${ZELVORIN_OPENSSL_PROGRAM} req -x509 -new -nodes -newkey ec
            -pkeyopt ec_paramgen_curve:P-256 -sha256 -days 3650
            -subj "/CN=zelvorin test authority of one build folder"
            -addext "basicConstraints=critical,CA:TRUE"
            -addext "keyUsage=critical,keyCertSign,cRLSign"
            -keyout ${ZELVORIN_TEST_CA_KEY} -out ${ZELVORIN_TEST_CA_CERT}
    COMMENT "Making the test certificate authority of this build folder"
    VERBATIM)
  set(test_authority ${ZELVORIN_TEST_CA_CERT})
endif()

# Rewritten only when the list of inputs changes, so that switching tests or
# the extra file on or off in an existing build folder regenerates the source.
set(inputs_stamp ${CMAKE_CURRENT_BINARY_DIR}/generated/root_certificates_inputs.txt)
file(CONFIGURE OUTPUT ${inputs_stamp}
     CONTENT "${system_roots}\n${ZELVORIN_EXTRA_ROOT_CERTS}\n${test_authority}\n")

set(ZELVORIN_ROOT_CERTIFICATES_SOURCE ${CMAKE_CURRENT_BINARY_DIR}/generated/root_certificates_data.cc)
add_custom_command(
  OUTPUT ${ZELVORIN_ROOT_CERTIFICATES_SOURCE}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/generated
  COMMAND ${CMAKE_COMMAND} -DSYSTEM=${system_roots} "-DEXTRA=${ZELVORIN_EXTRA_ROOT_CERTS}"
          "-DTEST_AUTHORITY=${test_authority}" -DOUTPUT=${ZELVORIN_ROOT_CERTIFICATES_SOURCE}
          -P ${CMAKE_CURRENT_LIST_DIR}/EmbedRootCertificates.cmake
  DEPENDS ${inputs_stamp} ${system_roots} ${ZELVORIN_EXTRA_ROOT_CERTS} ${test_authority}
          ${CMAKE_CURRENT_LIST_DIR}/EmbedRootCertificates.cmake
  COMMENT "Embedding the trusted root certificates"
  VERBATIM)
# The bundle is one string literal of some hundred kilobytes, which both
# compilers take; only clang's pedantic warning about the standard's minimum
# limit would speak up.
set_source_files_properties(${ZELVORIN_ROOT_CERTIFICATES_SOURCE} PROPERTIES
  COMPILE_OPTIONS -Wno-overlength-strings)

# The root certificates compiled into the HTTPS client, generated at build
# time (EmbedRootCertificates.cmake) from:
#   - Debian's bundle of publicly trusted web authorities (package
#     ca-certificates), as it stands on the build machine;
#   - the PEM file named by ZELVORIN_EXTRA_ROOT_CERTS, when one is named;
#   - for the test programs only, a test authority made for the build folder,
#     so that the tests can run real HTTPS servers whose certificates the
#     client accepts. A build configured with ZELVORIN_BUILD_TESTS=OFF does not
#     make it.
# The test authority is compiled only into the test programs (and the test
# build of the client), never into the programs that ship.
# Included from the folder of the libraries that compile the sources, because
# a custom command's output is only known to targets of its own folder. Sets,
# with tests, ZELVORIN_TEST_CA_CERT and ZELVORIN_TEST_CA_KEY.

include(${CMAKE_CURRENT_LIST_DIR}/CheckRootCertificates.cmake)

set(system_roots /etc/ssl/certs/ca-certificates.crt)
if(NOT EXISTS ${system_roots})
  message(FATAL_ERROR "${system_roots} is missing: install the Debian package ca-certificates "
                      "(scripts/install-deps.sh)")
endif()

if(NOT ZELVORIN_EXTRA_ROOT_CERTS STREQUAL "")
  if(NOT EXISTS "${ZELVORIN_EXTRA_ROOT_CERTS}")
    message(FATAL_ERROR "ZELVORIN_EXTRA_ROOT_CERTS names ${ZELVORIN_EXTRA_ROOT_CERTS}, "
                        "which does not exist")
  endif()
  if(IS_DIRECTORY "${ZELVORIN_EXTRA_ROOT_CERTS}")
    message(FATAL_ERROR "ZELVORIN_EXTRA_ROOT_CERTS names ${ZELVORIN_EXTRA_ROOT_CERTS}, "
                        "which is a folder, not a PEM file")
  endif()
  # Only whole PEM certificates (CheckRootCertificates.cmake). Checked here so
  # that a wrong file fails at once, and again by the build step that embeds
  # the file, which runs whenever the file changes: so the check holds for
  # every build, not only the first.
  zelvorin_check_root_certificates(FILE "${ZELVORIN_EXTRA_ROOT_CERTS}" RESULT problem)
  if(NOT problem STREQUAL "")
    message(FATAL_ERROR "ZELVORIN_EXTRA_ROOT_CERTS: ${problem}")
  endif()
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

# zelvorin_embed_root_certificates(NAME name [TEST_AUTHORITY pem]): an OBJECT
# library `name` that defines compiled_root_certificates() over Debian's
# bundle, the extra file and, when given, the test authority. Each program
# that makes HTTPS requests links exactly one such library: the programs that
# ship link the one without the test authority.
function(zelvorin_embed_root_certificates)
  cmake_parse_arguments(R "" "NAME;TEST_AUTHORITY" "" ${ARGN})
  set(generated ${CMAKE_CURRENT_BINARY_DIR}/generated)
  # Rewritten only when the list of inputs changes, so that switching the
  # extra file on or off in an existing build folder regenerates the source.
  set(stamp ${generated}/${R_NAME}_inputs.txt)
  file(CONFIGURE OUTPUT ${stamp}
       CONTENT "${system_roots}\n${ZELVORIN_EXTRA_ROOT_CERTS}\n${R_TEST_AUTHORITY}\n")
  set(source ${generated}/${R_NAME}_data.cc)
  add_custom_command(
    OUTPUT ${source}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${generated}
    COMMAND ${CMAKE_COMMAND} -DSYSTEM=${system_roots} "-DEXTRA=${ZELVORIN_EXTRA_ROOT_CERTS}"
            "-DTEST_AUTHORITY=${R_TEST_AUTHORITY}" -DOUTPUT=${source}
            -P ${PROJECT_SOURCE_DIR}/cmake/EmbedRootCertificates.cmake
    DEPENDS ${stamp} ${system_roots} ${ZELVORIN_EXTRA_ROOT_CERTS} ${R_TEST_AUTHORITY}
            ${PROJECT_SOURCE_DIR}/cmake/EmbedRootCertificates.cmake
            ${PROJECT_SOURCE_DIR}/cmake/CheckRootCertificates.cmake
    COMMENT "Embedding the trusted root certificates (${R_NAME})"
    VERBATIM)
  # The bundle is one string literal of some hundred kilobytes, which both
  # compilers take; only clang's pedantic warning about the standard's
  # minimum limit would speak up.
  set_source_files_properties(${source} PROPERTIES COMPILE_OPTIONS -Wno-overlength-strings)
  add_library(${R_NAME} OBJECT ${source})
  target_include_directories(${R_NAME} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
  target_link_libraries(${R_NAME} PRIVATE zelvorin_options)
endfunction()

# The test of the check of the extra root certificates file and of the build
# step that embeds it, on small files. Run by CTest (platform/CMakeLists.txt):
#   cmake -DWORK=<scratch folder> -DCERTIFICATE=<a PEM certificate file>
#         -P CheckRootCertificatesTest.cmake
# It fails with every row whose outcome differs.
cmake_policy(VERSION 3.25)
include(${CMAKE_CURRENT_LIST_DIR}/CheckRootCertificates.cmake)

file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}")
file(READ "${CERTIFICATE}" certificate)
string(REGEX REPLACE "[^\n]" "" line_feeds "${certificate}")
string(LENGTH "${line_feeds}" certificate_lines)
math(EXPR after_certificate "${certificate_lines} + 1")
# The same certificate with its last line of base64 one character short.
string(REGEX REPLACE "[^\n](\n-----END CERTIFICATE-----)" "\\1" short "${certificate}")
string(REPLACE "\n" "\r\n" crlf "${certificate}")

set(failures "")
set(not_whole ": a certificate is a block from -----BEGIN CERTIFICATE----- to -----END \
CERTIFICATE----- with base64 between, and only white space may stand between blocks")
set(none " holds no PEM certificate (a block from -----BEGIN CERTIFICATE----- to -----END \
CERTIFICATE----- with base64 between)")

# expect(name content reason): the check of a file holding `content` gives
# `reason` after the file's path ("" for a pass).
function(expect name content reason)
  set(file "${WORK}/${name}.pem")
  file(WRITE "${file}" "${content}")
  zelvorin_check_root_certificates(FILE "${file}" RESULT problem)
  set(expected "")
  if(NOT reason STREQUAL "")
    set(expected "${file}${reason}")
  endif()
  if(NOT problem STREQUAL expected)
    set(failures "${failures}\n${name}:\n  expected: \"${expected}\"\n  got:      \"${problem}\""
        PARENT_SCOPE)
  endif()
endfunction()

expect(whole "${certificate}" "")
expect(two-with-blank-lines "\n${certificate}\n \t\n${certificate}" "")
expect(carriage-returns "${crlf}" "")
expect(empty "" "${none}")
expect(only-white-space " \n\n" "${none}")
expect(begin-line-alone "-----BEGIN CERTIFICATE-----\n"
       " holds something other than a whole PEM certificate at line 1${not_whole}")
expect(nothing-between "-----BEGIN CERTIFICATE-----\n-----END CERTIFICATE-----\n"
       " holds something other than a whole PEM certificate at line 1${not_whole}")
expect(empty-body "\n\n-----BEGIN CERTIFICATE-----\n\n-----END CERTIFICATE-----\n"
       " holds something other than a whole PEM certificate at line 3${not_whole}")
expect(garbage-between-blocks "${certificate}garbage\n${certificate}"
       " holds something other than a whole PEM certificate at line ${after_certificate}${not_whole}")
expect(begin-line-after-a-whole-one "${certificate}-----BEGIN CERTIFICATE-----\n"
       " holds something other than a whole PEM certificate at line ${after_certificate}${not_whole}")
expect(base64-cut-short "${short}"
       " holds something other than a whole PEM certificate at line 1${not_whole}")
expect(a-private-key "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n"
       " holds something other than a whole PEM certificate at line 1${not_whole}")

# The build step checks the file each time it runs, which is whenever the file
# changes: a wrong file fails it and writes nothing; a right one is embedded.
function(embed extra output)
  execute_process(COMMAND ${CMAKE_COMMAND} -DSYSTEM=${CERTIFICATE} -DEXTRA=${extra}
                          -DTEST_AUTHORITY= -DOUTPUT=${output}
                          -P ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/EmbedRootCertificates.cmake
                  RESULT_VARIABLE result OUTPUT_QUIET ERROR_VARIABLE error)
  set(embed_result "${result}" PARENT_SCOPE)
  set(embed_error "${error}" PARENT_SCOPE)
endfunction()
embed("${WORK}/begin-line-alone.pem" "${WORK}/refused.cc")
if(embed_result EQUAL 0 OR EXISTS "${WORK}/refused.cc"
   OR NOT embed_error MATCHES "ZELVORIN_EXTRA_ROOT_CERTS:.*begin-line-alone.pem")
  string(APPEND failures "\nthe build step took a file without a whole certificate: ${embed_error}")
endif()
embed("${WORK}/two-with-blank-lines.pem" "${WORK}/embedded.cc")
if(NOT embed_result EQUAL 0 OR NOT EXISTS "${WORK}/embedded.cc")
  string(APPEND failures "\nthe build step refused a right file: ${embed_error}")
else()
  file(READ "${WORK}/embedded.cc" embedded)
  string(FIND "${embedded}" "//   ${WORK}/two-with-blank-lines.pem\n" named)
  if(named EQUAL -1)
    string(APPEND failures "\nthe build step left out the extra file")
  endif()
endif()

if(NOT failures STREQUAL "")
  message(FATAL_ERROR "${failures}")
endif()
file(REMOVE_RECURSE "${WORK}")

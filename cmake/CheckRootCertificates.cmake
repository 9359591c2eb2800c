# The check of a file of extra root certificates (ZELVORIN_EXTRA_ROOT_CERTS):
# it must hold at least one whole PEM certificate and nothing else but white
# space between them. The TLS library skips whatever in a bundle is no
# certificate, so a file with a BEGIN line and no whole certificate, or with a
# block cut short, would build a client that trusts less than it was meant to
# and never says so.
#
# Included by the configuration (RootCertificates.cmake), by the build step
# that embeds the file (EmbedRootCertificates.cmake) and by its test
# (CheckRootCertificatesTest.cmake).

# A script run with cmake -P starts with CMake's oldest behaviour; a function
# keeps the policies of where it is defined.
if(CMAKE_SCRIPT_MODE_FILE)
  cmake_policy(VERSION 3.25)
endif()

# zelvorin_check_root_certificates(FILE file RESULT var): sets `var` in the
# caller to "" when `file` passes, or else to why it does not.
function(zelvorin_check_root_certificates)
  cmake_parse_arguments(C "" "FILE;RESULT" "" ${ARGN})
  file(READ "${C_FILE}" text)
  string(REPLACE "\r\n" "\n" text "${text}")
  set(certificates 0)
  set(line 1)
  while(TRUE)
    # White space between blocks is allowed, and counted in lines for the
    # message.
    string(REGEX MATCH "^[ \t\n]+" space "${text}")
    string(LENGTH "${space}" skipped)
    string(REGEX REPLACE "[^\n]" "" line_feeds "${space}")
    string(LENGTH "${line_feeds}" line_count)
    math(EXPR line "${line} + ${line_count}")
    string(SUBSTRING "${text}" ${skipped} -1 text)
    if(text STREQUAL "")
      break()
    endif()
    # A block: the BEGIN line, lines of base64 (padding only at its end), the
    # END line. The character classes hold no "-", so the match cannot run
    # past the first END line.
    string(REGEX MATCH
           "^-----BEGIN CERTIFICATE-----\n([A-Za-z0-9+/\n]*=?=?)\n-----END CERTIFICATE-----(\n|$)"
           block "${text}")
    set(base64 "${CMAKE_MATCH_1}")
    string(REPLACE "\n" "" base64 "${base64}")
    string(LENGTH "${base64}" base64_length)
    math(EXPR misaligned "${base64_length} % 4")
    if(block STREQUAL "" OR base64_length EQUAL 0 OR NOT misaligned EQUAL 0)
      string(CONCAT reason
             "${C_FILE} holds something other than a whole PEM certificate at line ${line}: a "
             "certificate is a block from -----BEGIN CERTIFICATE----- to -----END CERTIFICATE----- "
             "with base64 between, and only white space may stand between blocks")
      set(${C_RESULT} "${reason}" PARENT_SCOPE)
      return()
    endif()
    math(EXPR certificates "${certificates} + 1")
    string(REGEX REPLACE "[^\n]" "" line_feeds "${block}")
    string(LENGTH "${line_feeds}" line_count)
    math(EXPR line "${line} + ${line_count}")
    string(LENGTH "${block}" used)
    string(SUBSTRING "${text}" ${used} -1 text)
  endwhile()
  if(certificates EQUAL 0)
    string(CONCAT reason
           "${C_FILE} holds no PEM certificate (a block from -----BEGIN CERTIFICATE----- to "
           "-----END CERTIFICATE----- with base64 between)")
    set(${C_RESULT} "${reason}" PARENT_SCOPE)
    return()
  endif()
  set(${C_RESULT} "" PARENT_SCOPE)
endfunction()

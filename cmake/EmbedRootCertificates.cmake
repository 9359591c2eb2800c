# Run with cmake -P at build time: writes OUTPUT, a C++ source defining
# zelvorin::platform::compiled_root_certificates() over the PEM files SYSTEM,
# EXTRA and TEST_AUTHORITY (the last two optional), one after the other. The
# bytes become one string constant of escaped bytes, so the PEM files may hold
# anything and the text lives in read-only data.
#
# The build runs this whenever one of the files changes, so the extra file is
# checked here (CheckRootCertificates.cmake): a change that leaves it without a
# whole certificate fails the build instead of quietly trusting less.
include(${CMAKE_CURRENT_LIST_DIR}/CheckRootCertificates.cmake)
if(NOT "${EXTRA}" STREQUAL "")
  zelvorin_check_root_certificates(FILE "${EXTRA}" RESULT problem)
  if(NOT problem STREQUAL "")
    message(FATAL_ERROR "ZELVORIN_EXTRA_ROOT_CERTS: ${problem}")
  endif()
endif()

set(hex "")
set(sources "")
foreach(input SYSTEM EXTRA TEST_AUTHORITY)
  if(NOT "${${input}}" STREQUAL "")
    file(READ "${${input}}" content HEX)
    # A line feed after each file keeps the last PEM block of one file apart
    # from the first of the next.
    string(APPEND hex "${content}0a")
    string(APPEND sources "//   ${${input}}\n")
  endif()
endforeach()

string(REGEX REPLACE "([0-9a-f][0-9a-f])" "\\\\x\\1" escaped "${hex}")
# Thirty-two bytes per line.
string(REGEX REPLACE "((\\\\x[0-9a-f][0-9a-f])(\\\\x[0-9a-f][0-9a-f])(\\\\x[0-9a-f][0-9a-f])(\\\\x[0-9a-f][0-9a-f])(\\\\x[0-9a-f][0-9a-f])(\\\\x[0-9a-f][0-9a-f])(\\\\x[0-9a-f][0-9a-f])(\\\\x[0-9a-f][0-9a-f]))"
       "\\1#" escaped "${escaped}")
string(REGEX REPLACE "(([^#]*#)([^#]*#)([^#]*#)([^#]*#))" "\\1\"\n    \"" escaped "${escaped}")
string(REPLACE "#" "" escaped "${escaped}")

file(WRITE "${OUTPUT}.tmp" "// Generated at build time by EmbedRootCertificates.cmake; do not edit.
// The trusted root certificates, from:
${sources}
#include \"root_certificates.h\"

namespace zelvorin::platform {
namespace {

constexpr char kRootCertificates[] =
    \"${escaped}\";

}  // namespace

std::string_view compiled_root_certificates() {
  return {kRootCertificates, sizeof kRootCertificates - 1};
}

}  // namespace zelvorin::platform
")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")

# Run with cmake -P at build time: writes OUTPUT, a C++ source defining
# zelvorin::platform::compiled_root_certificates() over the PEM files SYSTEM,
# EXTRA and TEST_AUTHORITY (the last two optional), one after the other. The
# bytes become one string constant of escaped bytes, so the PEM files may hold
# anything and the text lives in read-only data.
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

// The root certificates that the HTTPS client trusts, built into the program.
//
// The set is fixed when the program is built, from the Debian bundle of
// publicly trusted web authorities plus the optional file named by the CMake
// setting ZELVORIN_EXTRA_ROOT_CERTS (and, in a build with tests, the build's
// own test authority). The client never consults the operating system's
// store, so a machine's local trust settings cannot widen or narrow it.
#pragma once

#include <string_view>

namespace zelvorin::platform {

// The certificates as one PEM text, held in the program's read-only data:
// no copy is made at start-up or on use. Defined in a source file generated
// at build time.
std::string_view compiled_root_certificates();

}  // namespace zelvorin::platform

// Base64 with the standard alphabet ("A"-"Z", "a"-"z", "0"-"9", "+", "/") and
// "=" fill to whole groups of four characters.
//
// Decoding is strict on purpose: a stored text has exactly one accepted form,
// the one the encoder writes, so a changed or hand-edited file is refused
// rather than read in some lenient interpretation.
#pragma once

#include <string>
#include <string_view>

#include "zelvorin/chained_error.h"

namespace zelvorin::platform {

std::string base64_encode(std::string_view bytes);

// Accepts only the canonical encoding of some byte string: alphabet
// characters, then exactly the "=" fill that the length needs, no white
// space, and zero in the unused low bits of the last data character. The
// empty text decodes to zero bytes. The error names the first fault, e.g.
// "invalid symbol ' ' at offset 4", "invalid length", "invalid padding",
// "invalid last symbol 'R' at offset 1".
[[nodiscard]] Result<std::string> base64_decode(std::string_view text);

}  // namespace zelvorin::platform

// Small text rules shared by the passphrase file, the JSON reader, the
// local-service exchange and the HTTPS client, the hexadecimal digits every
// hexadecimal form is written with, and the escaping of outside text before
// it goes to a terminal.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace zelvorin::platform {

// True when `bytes` is well-formed UTF-8 (no overlong forms, no surrogates,
// nothing above U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// `bytes` as UTF-8 text: every maximal ill-formed stretch (the longest run
// that begins a well-formed sequence but does not complete it, or else one
// byte) becomes one U+FFFD, the practice Unicode recommends. So E2 82 41
// gives U+FFFD "A", FF FF gives two U+FFFD, and a four-byte sequence cut off
// at the end gives one. Well-formed input comes back unchanged, without a
// copy.
std::string to_utf8_lossy(std::string bytes);

// Decodes the character that starts at byte `i` of `text` and moves `i`
// past it. A byte that starts no well-formed character decodes as U+FFFD and
// counts one byte. Requires: i < text.size().
char32_t next_code_point(std::string_view text, std::size_t& i);

// Removes every leading and trailing character with the Unicode White_Space
// property: U+0009..U+000D, U+0020, U+0085, U+00A0, U+1680, U+2000..U+200A,
// U+2028, U+2029, U+202F, U+205F and U+3000. A byte-order mark is not white
// space. Requires: `text` is valid UTF-8.
std::string_view trim_unicode_white_space(std::string_view text);

// True when `a` and `b` have the same length and are equal once the ASCII
// letters A-Z are folded to a-z on both sides; nothing else is folded.
bool equal_ignoring_ascii_case(std::string_view a, std::string_view b);

// The lower-case hexadecimal digits, indexed by their value.
inline constexpr char kHexDigits[] = "0123456789abcdef";

// Appends `byte` to `out` as two lower-case hexadecimal digits, high first.
void append_hex(std::string& out, unsigned char byte);

// `bytes` made safe to write to a terminal: text from a host, a manifest or a
// client can hold escape sequences that clear the screen or set the window
// title, a NUL that cuts a C string short, and bidirectional formatting
// characters that make a terminal which handles right-to-left text show it
// in another order. Every byte of a C0 control (0x00-0x1F), of DEL (0x7F), of
// a C1 control (U+0080-U+009F, C2 80..C2 9F in UTF-8), of a bidirectional
// formatting character (U+061C, U+200E, U+200F, U+202A-U+202E and
// U+2066-U+2069; U+202E is E2 80 AE) and every byte that is not part of
// well-formed UTF-8 becomes "\xHH" with two lower-case hexadecimal digits; a
// backslash becomes "\\", so that an escape in the output always stands for
// one byte of the input. Printable ASCII and well-formed UTF-8 of every other
// code point pass unchanged.
std::string escape_for_terminal(std::string_view bytes);

}  // namespace zelvorin::platform

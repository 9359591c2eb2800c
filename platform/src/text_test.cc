#include "zelvorin/platform/text.h"

#include <gtest/gtest.h>

#include <string>

namespace zelvorin::platform {
namespace {

TEST(Utf8Test, AcceptsWellFormedAndRefusesMalformed) {
  struct Case {
    std::string bytes;
    bool valid;
  };
  const Case cases[] = {
      {"", true},
      {"plain ascii text, longer than eight bytes", true},
      {"\xC3\xA9t\xC3\xA9", true},  // é
      {"\xE2\x82\xAC", true},       // €
      {"\xF0\x9F\x98\x80", true},   // U+1F600
      {"\xF4\x8F\xBF\xBF", true},   // U+10FFFF
      {"\xFF", false},
      {"\xC0\xAF", false},          // Overlong '/'.
      {"\xE0\x80\xAF", false},      // Overlong.
      {"\xED\xA0\x80", false},      // Surrogate U+D800.
      {"\xF4\x90\x80\x80", false},  // Above U+10FFFF.
      {"\xC3", false},              // Truncated.
      {"abcdefgh\xE2\x82", false},  // Truncated after a fast block.
      {"\x80", false},              // Lone continuation byte.
      {"\xE2\x82\x41", false},      // A third byte that continues nothing.
      {"\xF5\x80\x80\x80", false},  // Lead bytes F5..F7 would go above U+10FFFF.
      {"\xF7\xBF\xBF\xBF", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << c.bytes;
}

TEST(Utf8LossyTest, ReplacesEachMaximalIllFormedStretchOnce) {
  struct Case {
    std::string bytes, text;
  };
  const std::string r = "\xEF\xBF\xBD";  // U+FFFD
  const Case cases[] = {
      {"", ""},
      {"caf\xC3\xA9 \xF0\x9F\x98\x80", "caf\xC3\xA9 \xF0\x9F\x98\x80"},  // Unchanged.
      {"\xE2\x82\x41", r + "A"},            // A truncated sequence is one stretch.
      {"\xFF\xFF", r + r},                  // Bytes that start nothing: one each.
      {"ab\xF0\x9F\x98", "ab" + r},         // Cut off at the end.
      {"\x80\xBF", r + r},                  // Lone continuation bytes.
      {"\xC0\xAF", r + r},                  // Overlong: C0 starts nothing.
      {"\xE0\x80\xAF", r + r + r},          // Overlong: 80 cannot follow E0.
      {"\xED\xA0\x80", r + r + r},          // Surrogate: A0 cannot follow ED.
      {"\xF4\x90\x80\x80", r + r + r + r},  // Above U+10FFFF.
      {"\xF0\x9F\x98\xF0\x9F\x98\x80", r + "\xF0\x9F\x98\x80"},
      {"x\xC3", "x" + r},
  };
  for (const Case& c : cases) EXPECT_EQ(to_utf8_lossy(c.bytes), c.text) << c.bytes;
}

TEST(TrimTest, RemovesUnicodeWhiteSpaceOnly) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"secret\n", "secret"},
      {"secret\r\n", "secret"},
      {" \tsecret", "secret"},
      {"  ", ""},
      {"", ""},
      {"a b", "a b"},
      {"\xC2\x85\xC2\xA0x\xE3\x80\x80", "x"},          // U+0085, U+00A0, U+3000.
      {"\xE2\x80\xA8x\xE2\x80\xAF\xE2\x81\x9F", "x"},  // U+2028, U+202F, U+205F.
      {"\xE1\x9A\x80x\xE2\x80\x8A", "x"},              // U+1680, U+200A.
      {"\xE2\x80\xA9x\xE2\x80\xA9", "x"},              // U+2029.
      {"\xEF\xBB\xBFx", "\xEF\xBB\xBFx"},              // A byte-order mark stays.
      {"\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},              // U+200B is no white space.
      {"\x0B\x0C"
       "x\x1C",
       "x\x1C"},  // U+001C is no white space.
  };
  for (const Case& c : cases) EXPECT_EQ(trim_unicode_white_space(c.in), c.out) << c.in;
}

TEST(HexTest, AppendsTwoLowerCaseDigitsPerByteHighFirst) {
  std::string out = "x";
  for (const unsigned char byte : {0x00, 0x09, 0x0A, 0x7F, 0xA5, 0xFF}) append_hex(out, byte);
  EXPECT_EQ(out, "x00090a7fa5ff");
}

TEST(EscapeForTerminalTest, EscapesControlsBackslashesAndBrokenUtf8) {
  using namespace std::string_literals;
  struct Case {
    std::string bytes, text;
  };
  const Case cases[] = {
      {"", ""},
      {"plain text: a-z A-Z 0-9 ~!@#$%^&*()[]{}'\"", "plain text: a-z A-Z 0-9 ~!@#$%^&*()[]{}'\""},
      // Clearing the screen and setting the window title.
      {"\x1B[2J\x1B]0;owned\x07", "\\x1b[2J\\x1b]0;owned\\x07"},
      {"tab\tline\nreturn\r", "tab\\x09line\\x0areturn\\x0d"},
      {"\x01\x1F\x7F", "\\x01\\x1f\\x7f"},
      {"a\0b"s, "a\\x00b"},  // A NUL in the middle is kept, escaped.
      {"\\", "\\\\"},        // A lone backslash.
      // So that the input "\x1b" cannot pass for an escaped ESC.
      {"\\x1b", "\\\\x1b"},
      // The C1 controls, U+0080 (PAD), U+009B (CSI) and U+009F, escaped byte by
      // byte; U+00A0 and U+00FF, just past them, are text.
      {"\xC2\x80\xC2\x9B\xC2\x9F", "\\xc2\\x80\\xc2\\x9b\\xc2\\x9f"},
      {"\xC2\xA0\xC3\xBF", "\xC2\xA0\xC3\xBF"},
      // The bidirectional formatting characters, escaped byte by byte in the
      // same way, one row per end of each range: U+061C, U+200E-U+200F,
      // U+202A-U+202E and U+2066-U+2069.
      {"\xD8\x9C", "\\xd8\\x9c"},
      {"\xE2\x80\x8E", "\\xe2\\x80\\x8e"},
      {"\xE2\x80\x8F", "\\xe2\\x80\\x8f"},
      {"\xE2\x80\xAA", "\\xe2\\x80\\xaa"},
      {"a\xE2\x80\xAE"
       "cba",
       "a\\xe2\\x80\\xae"
       "cba"},  // RIGHT-TO-LEFT OVERRIDE in text.
      {"\xE2\x81\xA6", "\\xe2\\x81\\xa6"},
      {"\xE2\x81\xA9", "\\xe2\\x81\\xa9"},
      // Their neighbours are text: U+061B, U+061D, U+200D, U+2010, U+2029,
      // U+202F, U+2065 and U+206A.
      {"\xD8\x9B\xD8\x9D", "\xD8\x9B\xD8\x9D"},
      {"\xE2\x80\x8D\xE2\x80\x90", "\xE2\x80\x8D\xE2\x80\x90"},
      {"\xE2\x80\xA9\xE2\x80\xAF", "\xE2\x80\xA9\xE2\x80\xAF"},
      {"\xE2\x81\xA5\xE2\x81\xAA", "\xE2\x81\xA5\xE2\x81\xAA"},
      // Well-formed multi-byte text is unchanged: two, three and four bytes.
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
      // Ill-formed UTF-8, each byte on its own: an 8-bit byte, a lone
      // continuation byte, an overlong form, a surrogate, a sequence cut off
      // before another character and one cut off at the end.
      {"\xFF", "\\xff"},
      {"x\x80y", "x\\x80y"},
      {"\xC0\xAF", "\\xc0\\xaf"},
      {"\xED\xA0\x80", "\\xed\\xa0\\x80"},
      {"\xE2\x82"
       "A",
       "\\xe2\\x82"
       "A"},
      {"ok\xF0\x9F\x98", "ok\\xf0\\x9f\\x98"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(escape_for_terminal(c.bytes), c.text) << ::testing::PrintToString(c.bytes);
}

}  // namespace
}  // namespace zelvorin::platform

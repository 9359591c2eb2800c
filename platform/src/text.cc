#include "zelvorin/platform/text.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

namespace zelvorin::platform {

namespace {

// How much of the UTF-8 sequence that starts at `p` is well formed: the
// length the lead byte announces (0 when `*p` starts no sequence) and how many
// bytes from `p` on are a well-formed beginning of it. The count stops at the
// first byte that cannot continue the sequence, which is what makes an
// ill-formed stretch "maximal". Requires: p < end and *p >= 0x80.
struct SequenceCheck {
  int length;
  int well_formed;
};

SequenceCheck check_sequence(const unsigned char* p, const unsigned char* end) {
  const unsigned char c = *p;
  int length;
  unsigned char low = 0x80, high = 0xBF;  // Bounds of the second byte.
  if (c >= 0xC2 && c <= 0xDF) {
    length = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    length = 3;
    if (c == 0xE0) low = 0xA0;   // No overlong forms.
    if (c == 0xED) high = 0x9F;  // No surrogates.
  } else if (c >= 0xF0 && c <= 0xF4) {
    length = 4;
    if (c == 0xF0) low = 0x90;   // No overlong forms.
    if (c == 0xF4) high = 0x8F;  // Nothing above U+10FFFF.
  } else {
    return {0, 0};
  }
  int well_formed = 1;
  if (end - p > 1 && p[1] >= low && p[1] <= high) {
    well_formed = 2;
    while (well_formed < length && end - p > well_formed && (p[well_formed] & 0xC0) == 0x80) {
      ++well_formed;
    }
  }
  return {length, well_formed};
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const auto* end = p + bytes.size();
  while (p < end) {
    // Eight ASCII bytes at a time: the common case in JSON documents.
    if (end - p >= 8) {
      std::uint64_t word;
      std::memcpy(&word, p, 8);
      if ((word & 0x8080808080808080ULL) == 0) {
        p += 8;
        continue;
      }
    }
    if (*p < 0x80) {
      ++p;
      continue;
    }
    const SequenceCheck sequence = check_sequence(p, end);
    if (sequence.length == 0 || sequence.well_formed < sequence.length) return false;
    p += sequence.length;
  }
  return true;
}

std::string to_utf8_lossy(std::string bytes) {
  if (is_valid_utf8(bytes)) return bytes;
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD
  std::string text;
  text.reserve(bytes.size() + bytes.size() / 2);
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const auto* end = p + bytes.size();
  while (p < end) {
    if (*p < 0x80) {
      text.push_back(static_cast<char>(*p++));
      continue;
    }
    const SequenceCheck sequence = check_sequence(p, end);
    if (sequence.length != 0 && sequence.well_formed == sequence.length) {
      text.append(reinterpret_cast<const char*>(p), static_cast<std::size_t>(sequence.length));
      p += sequence.length;
    } else {
      text.append(kReplacement);
      p += sequence.well_formed == 0 ? 1 : sequence.well_formed;
    }
  }
  return text;
}

namespace {

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

}  // namespace

char32_t next_code_point(std::string_view text, std::size_t& i) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data()) + i;
  const unsigned char b = *p;
  if (b < 0x80) {
    ++i;
    return b;
  }
  const SequenceCheck sequence = check_sequence(p, p + (text.size() - i));
  if (sequence.length == 0 || sequence.well_formed < sequence.length) {
    ++i;
    return 0xFFFD;
  }
  const int length = sequence.length;
  char32_t c = length == 2 ? (b & 0x1F) : length == 3 ? (b & 0x0F) : (b & 0x07);
  for (int k = 1; k < length; ++k) c = (c << 6) | (p[k] & 0x3F);
  i += static_cast<std::size_t>(length);
  return c;
}

std::string_view trim_unicode_white_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t next = begin;
    if (!is_white_space(next_code_point(text, next))) break;
    begin = next;
  }
  std::size_t end = text.size();
  while (end > begin) {
    // Step back to the first byte of the last character.
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    std::size_t next = start;
    if (!is_white_space(next_code_point(text, next))) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

void append_hex(std::string& out, unsigned char byte) {
  out += kHexDigits[byte >> 4];
  out += kHexDigits[byte & 0x0F];
}

namespace {

// The characters above ASCII that escape_for_terminal shows escaped: the C1
// controls, which terminals act on as the C0 ones, and the bidirectional
// formatting characters (U+061C, U+200E, U+200F, U+202A-U+202E,
// U+2066-U+2069), with which a terminal that handles right-to-left text
// shows the text around them in another order than it was written.
bool is_escaped_character(char32_t c) {
  return (c >= 0x80 && c <= 0x9F) || c == 0x061C || c == 0x200E || c == 0x200F ||
         (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

}  // namespace

std::string escape_for_terminal(std::string_view bytes) {
  std::string text;
  text.reserve(bytes.size());
  const auto* begin = reinterpret_cast<const unsigned char*>(bytes.data());
  const auto* end = begin + bytes.size();
  const auto* p = begin;
  const auto escape = [&text](const unsigned char* from, std::size_t count) {
    for (std::size_t k = 0; k < count; ++k) {
      text += "\\x";
      append_hex(text, from[k]);
    }
  };
  while (p < end) {
    const unsigned char c = *p;
    if (c < 0x80) {
      if (c < 0x20 || c == 0x7F) {
        escape(p, 1);
      } else {
        if (c == '\\') text += '\\';
        text += static_cast<char>(c);
      }
      ++p;
      continue;
    }
    const SequenceCheck sequence = check_sequence(p, end);
    if (sequence.length == 0 || sequence.well_formed < sequence.length) {
      // Each byte of an ill-formed stretch on its own, so that none is lost.
      const std::size_t count = sequence.well_formed == 0 ? 1 : sequence.well_formed;
      escape(p, count);
      p += count;
      continue;
    }
    const auto length = static_cast<std::size_t>(sequence.length);
    // The sequence is well formed, so this decodes the character it holds.
    std::size_t at = static_cast<std::size_t>(p - begin);
    if (is_escaped_character(next_code_point(bytes, at))) {
      escape(p, length);
    } else {
      text.append(reinterpret_cast<const char*>(p), length);
    }
    p += length;
  }
  return text;
}

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  const auto fold = [](char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  };
  return std::ranges::equal(a, b, [&](char x, char y) { return fold(x) == fold(y); });
}

}  // namespace zelvorin::platform

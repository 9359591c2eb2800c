#include "zelvorin/platform/base64.h"

#include <array>
#include <cstdint>

#include "zelvorin/platform/text.h"

namespace zelvorin::platform {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Decoding table: the 6-bit value of an alphabet character, kFill for "=",
// kInvalid for every other byte.
constexpr std::uint8_t kFill = 0x40;
constexpr std::uint8_t kInvalid = 0x80;

constexpr std::array<std::uint8_t, 256> make_decode_table() {
  std::array<std::uint8_t, 256> table{};
  table.fill(kInvalid);
  for (std::uint8_t i = 0; i < 64; ++i) table[static_cast<unsigned char>(kAlphabet[i])] = i;
  table['='] = kFill;
  return table;
}

constexpr std::array<std::uint8_t, 256> kDecode = make_decode_table();

std::uint8_t value_of(char c) { return kDecode[static_cast<unsigned char>(c)]; }

// A printable character is shown quoted; anything else (line breaks, bytes
// outside ASCII) as its byte value, so the message stays one readable line.
std::string describe(char c) {
  const auto byte = static_cast<unsigned char>(c);
  if (byte >= 0x20 && byte < 0x7f) return std::string{'\'', c, '\''};
  std::string text = "0x";
  append_hex(text, byte);
  return text;
}

ChainedError symbol_error(std::string_view what, std::string_view text, std::size_t offset) {
  return ChainedError::message(std::string(what) + " " + describe(text[offset]) + " at offset " +
                               std::to_string(offset));
}

}  // namespace

std::string base64_encode(std::string_view bytes) {
  std::string out((bytes.size() + 2) / 3 * 4, '=');
  const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t i = 0;
  std::size_t o = 0;
  for (; i + 3 <= bytes.size(); i += 3, o += 4) {
    const std::uint32_t group = (in[i] << 16) | (in[i + 1] << 8) | in[i + 2];
    out[o] = kAlphabet[group >> 18];
    out[o + 1] = kAlphabet[(group >> 12) & 0x3f];
    out[o + 2] = kAlphabet[(group >> 6) & 0x3f];
    out[o + 3] = kAlphabet[group & 0x3f];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    const std::uint32_t group = (in[i] << 16) | (rest == 2 ? in[i + 1] << 8 : 0);
    out[o] = kAlphabet[group >> 18];
    out[o + 1] = kAlphabet[(group >> 12) & 0x3f];
    if (rest == 2) out[o + 2] = kAlphabet[(group >> 6) & 0x3f];
  }
  return out;
}

Result<std::string> base64_decode(std::string_view text) {
  // Validation runs first and reports the first fault by position, so that,
  // for instance, a trailing space is named rather than the "=" before it.
  std::size_t fill_start = text.size();
  for (std::size_t i = 0; i < text.size(); ++i) {
    const std::uint8_t v = value_of(text[i]);
    if (v == kInvalid) return fail(symbol_error("invalid symbol", text, i));
    if (v == kFill) {
      if (fill_start == text.size()) fill_start = i;
    } else if (fill_start != text.size()) {
      // Data after "=": the fill is only allowed at the very end.
      return fail(symbol_error("invalid symbol", text, fill_start));
    }
  }
  if (text.size() % 4 != 0) return fail(ChainedError::message("invalid length"));
  // With the total length a multiple of four, zero, one or two "=" are
  // exactly the fill that the data length needs; three or more never are.
  const std::size_t fill = text.size() - fill_start;
  if (fill > 2) return fail(ChainedError::message("invalid padding"));

  const std::size_t data = fill_start;
  const std::size_t whole = data / 4 * 4;
  std::string out(data / 4 * 3 + (data % 4 == 0 ? 0 : data % 4 - 1), '\0');
  std::size_t o = 0;
  for (std::size_t i = 0; i < whole; i += 4, o += 3) {
    const std::uint32_t group = (value_of(text[i]) << 18) | (value_of(text[i + 1]) << 12) |
                                (value_of(text[i + 2]) << 6) | value_of(text[i + 3]);
    out[o] = static_cast<char>(group >> 16);
    out[o + 1] = static_cast<char>(group >> 8);
    out[o + 2] = static_cast<char>(group);
  }
  if (data % 4 != 0) {
    // Two characters carry one byte (4 bits unused), three carry two bytes
    // (2 bits unused). Unused bits must be zero, or several texts would
    // decode to the same bytes.
    const std::size_t last = data - 1;
    const std::uint32_t unused_mask = data % 4 == 2 ? 0x0f : 0x03;
    if ((value_of(text[last]) & unused_mask) != 0) {
      return fail(symbol_error("invalid last symbol", text, last));
    }
    std::uint32_t group = (value_of(text[whole]) << 18) | (value_of(text[whole + 1]) << 12);
    if (data % 4 == 3) group |= value_of(text[whole + 2]) << 6;
    out[o] = static_cast<char>(group >> 16);
    if (data % 4 == 3) out[o + 1] = static_cast<char>(group >> 8);
  }
  return out;
}

}  // namespace zelvorin::platform

// Checks of the position that ends every JSON reader error, shared by the
// fuzz targets. Test code only.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace zelvorin::json::testing {

// The decimal number that makes up the whole of `digits`.
inline std::optional<std::size_t> parse_count(std::string_view digits) {
  if (digits.empty() || digits.size() > 18) return std::nullopt;
  std::size_t value = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::size_t>(c - '0');
  }
  return value;
}

// What is wrong with the suffix " at line L column C" that must end the error
// `text` read from `input`, or nullptr when (L, C) names a point of the input:
// a line that exists and a column no further than that line's last byte.
// `message_end` receives where the message before the suffix ends. The
// suffix is the last " at line " of the text: a message may quote the input,
// which can hold the same words.
inline const char* error_point_fault(std::string_view text, std::string_view input,
                                     std::size_t& message_end) {
  const std::size_t at = text.rfind(" at line ");
  if (at == std::string_view::npos) return "error without position";
  message_end = at;
  const std::string_view suffix = text.substr(at + 9);
  const std::size_t column_at = suffix.find(" column ");
  if (column_at == std::string_view::npos) return "error without column";
  const auto line = parse_count(suffix.substr(0, column_at));
  const auto column = parse_count(suffix.substr(column_at + 8));
  if (!line || !column) return "malformed position suffix";
  if (*line == 0) return "line 0";
  std::size_t line_start = 0;
  for (std::size_t current = 1; current < *line; ++current) {
    const std::size_t feed = input.find('\n', line_start);
    if (feed == std::string_view::npos) return "line beyond the input";
    line_start = feed + 1;
  }
  const std::size_t feed = input.find('\n', line_start);
  const std::size_t line_length =
      (feed == std::string_view::npos ? input.size() : feed) - line_start;
  if (*column > line_length) return "column beyond its line";
  return nullptr;
}

}  // namespace zelvorin::json::testing

/*
 * Replaces each log time stamp in a text with "<TS>", scanning left to right and testing at every
 * position whether the next 27 characters match a fixed shape of digits and punctuation.
 */
#include "testing/log_lines.h"

namespace zelvorin::client::testing {
namespace {

// "dddd-dd-ddTdd:dd:dd.ddddddZ": 'd' stands for a digit, anything else for
// itself.
constexpr std::string_view kShape = "dddd-dd-ddTdd:dd:dd.ddddddZ";

bool timestamp_at(std::string_view text, std::size_t at) {
  // Callers keep `at` below text.size(), so the subtraction cannot wrap; fewer than 27 characters
  // left means no stamp starts here.
  if (text.size() - at < kShape.size()) return false;
  for (std::size_t i = 0; i < kShape.size(); ++i) {
    const char c = text[at + i];
    if (kShape[i] == 'd' ? (c < '0' || c > '9') : c != kShape[i]) return false;
  }
  return true;
}

}  // namespace

std::string mask_timestamps(std::string_view text) {
  std::string masked;
  masked.reserve(text.size());
  std::size_t at = 0;
  while (at < text.size()) {
    if (timestamp_at(text, at)) {
      masked += "<TS>";
      at += kShape.size();
    } else {
      masked += text[at++];
    }
  }
  return masked;
}

}  // namespace zelvorin::client::testing

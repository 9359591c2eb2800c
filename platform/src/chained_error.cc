/*
 * Builds error values as a chain of texts: a root message, which may carry an operating-system
 * error number, followed by context texts that callers add. The chain is stored root first and
 * read back with the newest context first.
 */
#include "zelvorin/chained_error.h"

#include <cerrno>
#include <cstring>
#include <utility>

namespace zelvorin {

ChainedError::ChainedError(std::string root, std::optional<int> os_error)
    : chain_{std::move(root)}, os_error_(os_error) {}

ChainedError ChainedError::message(std::string text) {
  return ChainedError(std::move(text), std::nullopt);
}

ChainedError ChainedError::os(int code) {
  char buffer[256];
  // The GNU strerror_r returns the text, which may or may not live in buffer.
  const char* text = strerror_r(code, buffer, sizeof buffer);
  std::string display = text;
  display += " (os error ";
  display += std::to_string(code);
  display += ')';
  return ChainedError(std::move(display), code);
}

ChainedError ChainedError::last_os_error() { return os(errno); }

ChainedError ChainedError::context(std::string text) && {
  chain_.push_back(std::move(text));
  return std::move(*this);
}

std::vector<std::string> ChainedError::chain() const { return {chain_.rbegin(), chain_.rend()}; }

std::string ChainedError::chain_text() const {
  std::string text;
  for (auto message = chain_.rbegin(); message != chain_.rend(); ++message) {
    // With root "r" and contexts "a" then "b" added in that order, the text is "b: a: r".
    if (message != chain_.rbegin()) text += ": ";
    text += *message;
  }
  return text;
}

}  // namespace zelvorin

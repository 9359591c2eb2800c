// The error value of every fallible operation in the client.
//
// A ChainedError is a root cause (a message of the program's own, or an
// operating-system error) under zero or more context messages added on the
// way up. Only the outermost message is shown to the user; the whole chain
// stays available for tests and diagnostics.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelvorin {

class ChainedError {
 public:
  // A root cause that is a message of the program's own.
  static ChainedError message(std::string text);
  // A root cause that is the operating-system error `code` (an errno value);
  // it displays as the system text followed by " (os error N)".
  static ChainedError os(int code);
  // The operating-system error held in errno right now.
  static ChainedError last_os_error();

  // Wraps this error in a context message, which becomes the outermost one.
  ChainedError context(std::string text) &&;

  // The outermost message: the context added last, or the root cause.
  const std::string& display() const { return chain_.back(); }
  // Messages from the outermost to the root cause.
  std::vector<std::string> chain() const;
  const std::string& root_cause() const { return chain_.front(); }
  // Every message from the outermost to the root cause, joined by ": ", for
  // tools that show the whole cause on one line.
  std::string chain_text() const;
  // The errno value when the root cause is an operating-system error.
  std::optional<int> os_error() const { return os_error_; }

 private:
  explicit ChainedError(std::string root, std::optional<int> os_error);

  std::vector<std::string> chain_;  // Root cause first.
  std::optional<int> os_error_;
};

template <class T>
using Result = std::expected<T, ChainedError>;

// Result<void> helpers for the common "success, no value" case.
using Status = Result<void>;

inline std::unexpected<ChainedError> fail(ChainedError error) {
  return std::unexpected(std::move(error));
}

// Adds `text` as context over the error of `result`, keeping a value as is.
template <class T>
[[nodiscard]] Result<T> with_context(Result<T> result, std::string text) {
  if (result) return result;
  return fail(std::move(result.error()).context(std::move(text)));
}

}  // namespace zelvorin

// Ownership of one file descriptor.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <utility>

#include "zelvorin/chained_error.h"

namespace zelvorin::platform {

// Owns one descriptor and closes it on every path out. Move-only: a copy
// would close the descriptor twice.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    reset(std::exchange(other.fd_, -1));
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }

  // Closes the descriptor held, if any, and takes `fd` in its place.
  void reset(int fd = -1) noexcept {
    if (fd_ >= 0 && fd_ != fd) ::close(fd_);
    fd_ = fd;
  }

  // Gives up ownership without closing: the descriptor stays open, and
  // nothing closes it unless the caller does.
  [[nodiscard]] int release() noexcept { return std::exchange(fd_, -1); }

  // Closes now and reports the result: for a file just written, close is
  // where some file systems report a failed write-back. On Linux the
  // descriptor is released even when close is interrupted, so EINTR is not
  // retried and is no failure. Closing an empty one succeeds and does nothing.
  [[nodiscard]] Status close() {
    const int fd = std::exchange(fd_, -1);
    if (fd < 0) return {};
    if (::close(fd) != 0 && errno != EINTR) return fail(ChainedError::last_os_error());
    return {};
  }

 private:
  int fd_ = -1;
};

}  // namespace zelvorin::platform

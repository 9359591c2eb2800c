// SHA-256 (FIPS 180-4) of a byte string. The hexadecimal form is the
// configuration file's integrity digest and the update package check; the raw
// form is the key derivation of the configuration file.
#pragma once

#include <array>
#include <memory>
#include <string>
#include <string_view>

#include "zelvorin/chained_error.h"

namespace zelvorin::platform {

// The digest as 64 lower-case hexadecimal characters, high digit first.
// Never fails and keeps no state; safe to call from any thread.
std::string sha256_hex(std::string_view bytes);

// The 32 digest bytes. When the result is key material, the caller owns its
// wiping.
std::array<unsigned char, 32> sha256(std::string_view bytes);

// SHA-256 over bytes handed in piece by piece.
class Sha256Stream {
 public:
  Sha256Stream();
  ~Sha256Stream();
  Sha256Stream(const Sha256Stream&) = delete;
  Sha256Stream& operator=(const Sha256Stream&) = delete;

  void update(std::string_view bytes);
  // The digest of everything handed in, as sha256_hex gives it. Requires: called once, last.
  std::string finish_hex();

 private:
  struct Context;
  std::unique_ptr<Context> context_;
};

// sha256_hex of the whole file at `path`, read as a stream in pieces of a
// fixed size, so memory stays flat whatever the file's size. `path` must name
// a regular file itself: a symbolic link there is not followed, and a FIFO, a
// socket or a device is never read or waited on.
// Errors: the operating-system error of the look-up, the open or a read; for
// a symbolic link ELOOP, for a folder EISDIR, for anything else that is not a
// regular file the message "not a regular file".
[[nodiscard]] Result<std::string> sha256_hex_of_file(const std::string& path);
// The same for the file `name` in the open folder `folder` (a descriptor, or
// AT_FDCWD for the working folder).
[[nodiscard]] Result<std::string> sha256_hex_of_file_at(int folder, const std::string& name);
// sha256_hex of what the open file `fd` holds from its current offset to its
// end, read as above. Errors: the operating-system error of a read.
[[nodiscard]] Result<std::string> sha256_hex_of_open_file(int fd);

}  // namespace zelvorin::platform

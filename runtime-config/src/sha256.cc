#include "zelvorin/runtime_config/sha256.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <memory>

#include "zelvorin/platform/text.h"
#include "zelvorin/platform/unique_fd.h"

namespace zelvorin::runtime_config {
namespace {

// With the built-in provider the digest calls fail only when memory runs out
// or the library is broken; neither is an input error, so there is nothing a
// caller could do with an error value and the process ends instead.
void require(bool ok) {
  if (!ok) std::terminate();
}

std::string to_hex(const std::array<unsigned char, 32>& digest) {
  std::string hex;
  hex.reserve(digest.size() * 2);
  for (const unsigned char byte : digest) platform::append_hex(hex, byte);
  return hex;
}

struct DigestContextFree {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

}  // namespace

std::array<unsigned char, 32> sha256(std::string_view bytes) {
  std::array<unsigned char, 32> digest;
  unsigned int length = 0;
  require(EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr) ==
              1 &&
          length == digest.size());
  return digest;
}

std::string sha256_hex(std::string_view bytes) { return to_hex(sha256(bytes)); }

Result<std::string> sha256_hex_of_file(const std::string& path) {
  platform::UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) return fail(ChainedError::last_os_error());
  ::posix_fadvise(file.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  const std::unique_ptr<EVP_MD_CTX, DigestContextFree> context(EVP_MD_CTX_new());
  require(context != nullptr && EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) == 1);
  // Large enough that the system calls cost little next to the hashing,
  // small enough to stay in the cache.
  constexpr std::size_t kPiece = 256 * 1024;
  const std::unique_ptr<char[]> buffer(new char[kPiece]);
  for (;;) {
    const ssize_t got = ::read(file.get(), buffer.get(), kPiece);
    if (got < 0) {
      if (errno == EINTR) continue;
      return fail(ChainedError::last_os_error());
    }
    if (got == 0) break;
    require(EVP_DigestUpdate(context.get(), buffer.get(), static_cast<std::size_t>(got)) == 1);
  }
  std::array<unsigned char, 32> digest;
  unsigned int length = 0;
  require(EVP_DigestFinal_ex(context.get(), digest.data(), &length) == 1 &&
          length == digest.size());
  return to_hex(digest);
}

}  // namespace zelvorin::runtime_config

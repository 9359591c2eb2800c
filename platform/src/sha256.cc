#include "zelvorin/platform/sha256.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <memory>

#include "zelvorin/platform/file_system.h"
#include "zelvorin/platform/openssl_init.h"
#include "zelvorin/platform/text.h"
#include "zelvorin/platform/unique_fd.h"

namespace zelvorin::platform {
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
  for (const unsigned char byte : digest) append_hex(hex, byte);
  return hex;
}

}  // namespace

struct Sha256Stream::Context {
  Context() {
    init_openssl_without_config();
    md = EVP_MD_CTX_new();
    require(md != nullptr && EVP_DigestInit_ex(md, EVP_sha256(), nullptr) == 1);
  }
  ~Context() { EVP_MD_CTX_free(md); }
  EVP_MD_CTX* md = nullptr;
};

Sha256Stream::Sha256Stream() : context_(std::make_unique<Context>()) {}
Sha256Stream::~Sha256Stream() = default;

void Sha256Stream::update(std::string_view bytes) {
  require(EVP_DigestUpdate(context_->md, bytes.data(), bytes.size()) == 1);
}

std::string Sha256Stream::finish_hex() {
  std::array<unsigned char, 32> digest;
  unsigned int length = 0;
  require(EVP_DigestFinal_ex(context_->md, digest.data(), &length) == 1 && length == digest.size());
  return to_hex(digest);
}

std::array<unsigned char, 32> sha256(std::string_view bytes) {
  init_openssl_without_config();
  std::array<unsigned char, 32> digest;
  unsigned int length = 0;
  require(EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr) ==
              1 &&
          length == digest.size());
  return digest;
}

std::string sha256_hex(std::string_view bytes) { return to_hex(sha256(bytes)); }

Result<std::string> sha256_hex_of_file(const std::string& path) {
  return sha256_hex_of_file_at(AT_FDCWD, path);
}

Result<std::string> sha256_hex_of_file_at(int folder, const std::string& name) {
  Result<UniqueFd> file = open_regular_file_at(folder, name);
  if (!file) return fail(std::move(file.error()));
  return sha256_hex_of_open_file(file->get());
}

Result<std::string> sha256_hex_of_open_file(int fd) {
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  Sha256Stream digest;
  // Large enough that the system calls cost little next to the hashing,
  // small enough to stay in the cache.
  constexpr std::size_t kPiece = 256 * 1024;
  const std::unique_ptr<char[]> buffer(new char[kPiece]);
  for (;;) {
    const ssize_t got = ::read(fd, buffer.get(), kPiece);
    if (got < 0) {
      if (errno == EINTR) continue;
      return fail(ChainedError::last_os_error());
    }
    if (got == 0) return digest.finish_hex();
    digest.update(std::string_view(buffer.get(), static_cast<std::size_t>(got)));
  }
}

}  // namespace zelvorin::platform

#include "zelvorin/runtime_config/sha256.h"

#include <openssl/evp.h>

#include <exception>

namespace zelvorin::runtime_config {

std::array<unsigned char, 32> sha256(std::string_view bytes) {
  std::array<unsigned char, 32> digest;
  unsigned int length = 0;
  // With the built-in provider this fails only when memory runs out or the
  // library is broken; neither is an input error, so there is nothing a
  // caller could do with an error value and the process ends instead.
  if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1 ||
      length != digest.size()) {
    std::terminate();
  }
  return digest;
}

std::string sha256_hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  const std::array<unsigned char, 32> digest = sha256(bytes);
  std::string hex(digest.size() * 2, '\0');
  for (std::size_t i = 0; i < digest.size(); ++i) {
    hex[2 * i] = kDigits[digest[i] >> 4];
    hex[2 * i + 1] = kDigits[digest[i] & 0x0f];
  }
  return hex;
}

}  // namespace zelvorin::runtime_config

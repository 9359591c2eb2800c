#include "zelvorin/runtime_config/sha256.h"

#include <openssl/evp.h>

#include <exception>

#include "zelvorin/platform/text.h"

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
  const std::array<unsigned char, 32> digest = sha256(bytes);
  std::string hex;
  hex.reserve(digest.size() * 2);
  for (const unsigned char byte : digest) platform::append_hex(hex, byte);
  return hex;
}

}  // namespace zelvorin::runtime_config

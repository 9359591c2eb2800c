// AES-256-GCM (NIST SP 800-38D) as the configuration file uses it: a 12-byte
// nonce as the initialisation vector, empty associated data, and the 16-byte
// tag appended to the encrypted bytes.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "zelvorin/chained_error.h"

namespace zelvorin::runtime_config {

using Key = std::array<unsigned char, 32>;
using Nonce = std::array<unsigned char, 12>;

inline constexpr std::size_t kGcmTagSize = 16;

// Gives the encrypted bytes followed by the tag (plaintext size + 16 bytes).
// Fails only when the cipher refuses: a plaintext above the GCM limit of
// 2^36 - 32 bytes, or an OpenSSL failure. The error is the message
// "no s'ha pogut xifrar la configuracio" with no cause under it.
// Requires: `nonce` is never used twice with the same key.
[[nodiscard]] Result<std::string> aes256_gcm_encrypt(const Key& key, const Nonce& nonce,
                                                     std::string_view plaintext);

// Gives the plaintext, or nullopt when `ciphertext_and_tag` is shorter than
// the tag or the tag does not verify (wrong key, wrong nonce, changed bytes).
// Nothing decrypted is released, or left in memory, on failure.
std::optional<std::string> aes256_gcm_decrypt(const Key& key, const Nonce& nonce,
                                              std::string_view ciphertext_and_tag);

// A fresh nonce from the operating system's random source (through OpenSSL's
// per-thread generator). When the generator fails there is no nonce at all,
// never a zero or predictable one: the error is the message
// "no s'ha pogut generar el nonce" with no cause under it.
[[nodiscard]] Result<Nonce> random_nonce();

}  // namespace zelvorin::runtime_config

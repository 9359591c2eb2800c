#include "zelvorin/runtime_config/aes_gcm.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>

#include "zelvorin/platform/openssl_init.h"

namespace zelvorin::runtime_config {
namespace {

struct CipherCtxDeleter {
  // Freeing the context also wipes the expanded key held inside it.
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxDeleter>;

// SP 800-38D bounds one message at 2^39 - 256 bits; OpenSSL enforces the same.
constexpr std::uint64_t kMaxPlaintext = (std::uint64_t{1} << 36) - 32;

// The EVP update calls take an int length, so large inputs go in slices.
constexpr std::size_t kSlice = std::size_t{1} << 30;

// Requires: `encrypt` is 1 to encrypt, 0 to decrypt.
CipherCtx new_gcm_context(const Key& key, const Nonce& nonce, int encrypt) {
  platform::init_openssl_without_config();
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return nullptr;
  // The key is handed to OpenSSL straight from the caller's array; no copy
  // of it is made here.
  if (EVP_CipherInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr, encrypt) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()),
                          nullptr) != 1 ||
      EVP_CipherInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce.data(), encrypt) != 1) {
    return nullptr;
  }
  return ctx;
}

// Runs the stream part of GCM over `in` into `out` (same length).
bool update_all(EVP_CIPHER_CTX* ctx, std::string_view in, unsigned char* out) {
  const auto* src = reinterpret_cast<const unsigned char*>(in.data());
  for (std::size_t done = 0; done < in.size();) {
    const std::size_t slice = std::min(kSlice, in.size() - done);
    int written = 0;
    if (EVP_CipherUpdate(ctx, out + done, &written, src + done, static_cast<int>(slice)) != 1 ||
        static_cast<std::size_t>(written) != slice) {
      return false;
    }
    done += slice;
  }
  return true;
}

ChainedError encrypt_error() {
  return ChainedError::message("no s'ha pogut xifrar la configuracio");
}

}  // namespace

Result<std::string> aes256_gcm_encrypt(const Key& key, const Nonce& nonce,
                                       std::string_view plaintext) {
  if (plaintext.size() > kMaxPlaintext) return fail(encrypt_error());
  CipherCtx ctx = new_gcm_context(key, nonce, 1);
  if (!ctx) return fail(encrypt_error());

  std::string out(plaintext.size() + kGcmTagSize, '\0');
  auto* dst = reinterpret_cast<unsigned char*>(out.data());
  int final_length = 0;
  if (!update_all(ctx.get(), plaintext, dst) ||
      EVP_EncryptFinal_ex(ctx.get(), dst + plaintext.size(), &final_length) != 1 ||
      final_length != 0 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kGcmTagSize),
                          dst + plaintext.size()) != 1) {
    return fail(encrypt_error());
  }
  return out;
}

std::optional<std::string> aes256_gcm_decrypt(const Key& key, const Nonce& nonce,
                                              std::string_view ciphertext_and_tag) {
  if (ciphertext_and_tag.size() < kGcmTagSize) return std::nullopt;
  const std::string_view body =
      ciphertext_and_tag.substr(0, ciphertext_and_tag.size() - kGcmTagSize);
  // OpenSSL wants a writable buffer for the expected tag.
  std::array<unsigned char, kGcmTagSize> tag;
  ciphertext_and_tag.substr(body.size()).copy(reinterpret_cast<char*>(tag.data()), tag.size());

  CipherCtx ctx = new_gcm_context(key, nonce, 0);
  if (!ctx) return std::nullopt;

  std::string plain(body.size(), '\0');
  auto* dst = reinterpret_cast<unsigned char*>(plain.data());
  int final_length = 0;
  if (!update_all(ctx.get(), body, dst) ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(tag.size()),
                          tag.data()) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), dst + body.size(), &final_length) != 1 || final_length != 0) {
    // The bytes decrypted so far are unauthenticated; they must not outlive
    // the failed call, not even in freed memory.
    OPENSSL_cleanse(plain.data(), plain.size());
    return std::nullopt;
  }
  return plain;
}

Result<Nonce> random_nonce() {
  platform::init_openssl_without_config();
  Nonce nonce;
  if (RAND_bytes(nonce.data(), static_cast<int>(nonce.size())) != 1) {
    return fail(ChainedError::message("no s'ha pogut generar el nonce"));
  }
  return nonce;
}

}  // namespace zelvorin::runtime_config

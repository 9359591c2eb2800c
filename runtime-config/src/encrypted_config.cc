#include "zelvorin/runtime_config/encrypted_config.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <string>

#include "zelvorin/json/document.h"
#include "zelvorin/platform/base64.h"
#include "zelvorin/platform/file_system.h"
#include "zelvorin/platform/text.h"
#include "zelvorin/runtime_config/aes_gcm.h"
#include "zelvorin/platform/sha256.h"

namespace zelvorin::runtime_config {
namespace {

using platform::sha256;
using platform::sha256_hex;

// The key derived from the passphrase lives only within one read or one
// write and is wiped after it. The passphrase text it is derived from is not
// wiped: the caller's copy, and the text read from the passphrase file, stay
// in memory as they are until freed.
class ScopedKey {
 public:
  explicit ScopedKey(std::string_view passphrase) : key_(sha256(passphrase)) {}
  ~ScopedKey() { OPENSSL_cleanse(key_.data(), key_.size()); }
  ScopedKey(const ScopedKey&) = delete;
  ScopedKey& operator=(const ScopedKey&) = delete;

  const Key& get() const { return key_; }

 private:
  Key key_;
};

}  // namespace

Result<EncryptedConfigEnvelope> decode_config_envelope_json(std::string_view bytes) {
  return json::decode_bytes<EncryptedConfigEnvelope>(bytes);
}

Result<std::string> read_passphrase() {
  auto text = platform::read_file_text(PASSPHRASE_FILE);
  if (!text) return fail(std::move(text.error()).context("no s'ha pogut llegir passphrase local"));
  return std::string(platform::trim_unicode_white_space(*text));
}

Result<ClientRuntimeConfig> load_runtime_config() {
  auto passphrase = read_passphrase();
  if (!passphrase) return fail(std::move(passphrase.error()));
  return read_encrypted_config(RUNTIME_CONFIG_FILE, *passphrase);
}

Result<ClientRuntimeConfig> read_encrypted_config(const std::string& path,
                                                  std::string_view passphrase) {
  auto bytes = platform::read_file_bytes(path);
  if (!bytes) return fail(std::move(bytes.error()).context("no s'ha pogut llegir " + path));

  auto envelope = decode_config_envelope_json(*bytes);
  if (!envelope) return fail(std::move(envelope.error()).context("envelope config invalid"));

  auto nonce = platform::base64_decode(envelope->nonce_base64);
  if (!nonce) return fail(std::move(nonce.error()).context("nonce base64 invalid"));

  auto ciphertext = platform::base64_decode(envelope->ciphertext_base64);
  if (!ciphertext) return fail(std::move(ciphertext.error()).context("ciphertext base64 invalid"));

  // The digest catches a damaged file before any key work; it is unkeyed and
  // protects nothing secret, so a plain comparison serves.
  if (sha256_hex(*ciphertext) != envelope->integrity_sha256) {
    return fail(ChainedError::message("integritat de configuracio incorrecta"));
  }

  const ScopedKey key(passphrase);
  Nonce nonce_bytes;
  if (nonce->size() != nonce_bytes.size()) {
    return fail(
        ChainedError::message("longitud del nonce incorrecta " + std::to_string(nonce->size())));
  }
  std::copy(nonce->begin(), nonce->end(), nonce_bytes.begin());

  auto plaintext = aes256_gcm_decrypt(key.get(), nonce_bytes, *ciphertext);
  if (!plaintext) return fail(ChainedError::message("no s'ha pogut desxifrar la configuracio"));

  auto config = decode_runtime_config_json(*plaintext);
  if (!config) return fail(std::move(config.error()).context("config runtime desxifrada invalida"));
  return config;
}

Status write_encrypted_config(const std::string& path, const ClientRuntimeConfig& config,
                              std::string_view passphrase) {
  // Everything up to the file write happens in memory, so a failure before it
  // leaves an existing file untouched. The JSON writer cannot fail.
  const std::string plaintext = serialize_client_runtime_config(config);

  const ScopedKey key(passphrase);
  auto nonce = random_nonce();
  if (!nonce) return fail(std::move(nonce.error()));
  auto ciphertext = aes256_gcm_encrypt(key.get(), *nonce, plaintext);
  if (!ciphertext) return fail(std::move(ciphertext.error()));

  const EncryptedConfigEnvelope envelope{
      .version = "1.0",
      .nonce_base64 = platform::base64_encode(
          std::string_view(reinterpret_cast<const char*>(nonce->data()), nonce->size())),
      .ciphertext_base64 = platform::base64_encode(*ciphertext),
      .integrity_sha256 = sha256_hex(*ciphertext),
  };
  const std::string text = json::write_pretty(envelope);

  auto written = platform::replace_file(path, text);
  if (!written) return fail(std::move(written.error()).context("no s'ha pogut escriure " + path));
  return {};
}

}  // namespace zelvorin::runtime_config

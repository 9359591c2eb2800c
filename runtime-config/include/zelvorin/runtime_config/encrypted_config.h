// The encrypted configuration file and the passphrase it is locked with.
//
// The file holds a small JSON envelope around the compact JSON text of the
// ClientRuntimeConfig, encrypted with AES-256-GCM under SHA-256 of the
// passphrase. Paths are relative to the working folder.
#pragma once

#include <string>
#include <string_view>
#include <tuple>

#include "zelvorin/chained_error.h"
#include "zelvorin/json/record.h"
#include "zelvorin/runtime_config/client_runtime_config.h"

namespace zelvorin::runtime_config {

inline constexpr const char* PASSPHRASE_FILE = "Tupmz/FVZNNOBNDQ.zfzid.due";
inline constexpr const char* RUNTIME_CONFIG_FILE = "runtime/client-config.enc.json";

// The file form of the configuration.
struct EncryptedConfigEnvelope {
  std::string version;            // Always written as "1.0"; never compared.
  std::string nonce_base64;       // The 12-byte nonce.
  std::string ciphertext_base64;  // The encrypted record followed by its tag.
  std::string integrity_sha256;   // sha256_hex of the decoded ciphertext.

  bool operator==(const EncryptedConfigEnvelope&) const = default;
};

// Reads the envelope from the file's bytes; the error is the JSON reader's.
[[nodiscard]] Result<EncryptedConfigEnvelope> decode_config_envelope_json(std::string_view bytes);

// Reads the passphrase file as UTF-8 text and trims the Unicode white space
// at both ends. Error: "no s'ha pogut llegir passphrase local" over the cause.
[[nodiscard]] Result<std::string> read_passphrase();

// The settings of this run: the passphrase file, then the configuration file.
// Errors of the configuration file pass up unchanged.
[[nodiscard]] Result<ClientRuntimeConfig> load_runtime_config();

// Reads, checks and decrypts the configuration file at `path` with
// `passphrase`, used as given.
[[nodiscard]] Result<ClientRuntimeConfig> read_encrypted_config(const std::string& path,
                                                                std::string_view passphrase);

// Encrypts `config` under `passphrase`, used as given, with a fresh nonce and
// replaces the file at `path` whole: a reader sees the old or the new file,
// never a part. Creates no folder.
[[nodiscard]] Status write_encrypted_config(const std::string& path,
                                            const ClientRuntimeConfig& config,
                                            std::string_view passphrase);

}  // namespace zelvorin::runtime_config

namespace zelvorin::json {

template <>
struct Schema<runtime_config::EncryptedConfigEnvelope> {
  static constexpr std::string_view kName = "EncryptedConfigEnvelope";
  static constexpr bool kArrayForm = true;
  static constexpr auto kFields = std::tuple(
      field("version", &runtime_config::EncryptedConfigEnvelope::version),
      field("nonceBase64", &runtime_config::EncryptedConfigEnvelope::nonce_base64),
      field("ciphertextBase64", &runtime_config::EncryptedConfigEnvelope::ciphertext_base64),
      field("integritySha256", &runtime_config::EncryptedConfigEnvelope::integrity_sha256));
};

}  // namespace zelvorin::json

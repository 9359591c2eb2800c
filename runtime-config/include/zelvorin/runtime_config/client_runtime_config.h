// The client's stored settings record and its JSON form.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>

#include "zelvorin/chained_error.h"
#include "zelvorin/json/record.h"

namespace zelvorin::runtime_config {

inline constexpr std::uint16_t DEFAULT_LOCAL_SERVICE_PORT = 18444;

struct ClientRuntimeConfig {
  std::string version;
  std::uint16_t local_service_port = DEFAULT_LOCAL_SERVICE_PORT;
  std::uint64_t pull_interval_minutes = 0;
  std::string update_manifest;

  bool operator==(const ClientRuntimeConfig&) const = default;
};

// Reads the record from bytes (the decrypted configuration). The error is the
// JSON reader's, with its position, and no context.
[[nodiscard]] Result<ClientRuntimeConfig> decode_runtime_config_json(std::string_view bytes);

// The record as compact JSON: version, localServicePort, pullIntervalMinutes,
// updateManifest, with no white space and no final line feed.
std::string serialize_client_runtime_config(const ClientRuntimeConfig& config);

}  // namespace zelvorin::runtime_config

namespace zelvorin::json {

// The record is only ever written as an object, so only the object form is
// read: a configuration text that is an array is refused as a wrong type.
template <>
struct Schema<runtime_config::ClientRuntimeConfig> {
  static constexpr std::string_view kName = "ClientRuntimeConfig";
  static constexpr bool kArrayForm = false;
  static constexpr auto kFields = std::tuple(
      field("version", &runtime_config::ClientRuntimeConfig::version),
      field("localServicePort", &runtime_config::ClientRuntimeConfig::local_service_port,
            runtime_config::DEFAULT_LOCAL_SERVICE_PORT),
      field("pullIntervalMinutes", &runtime_config::ClientRuntimeConfig::pull_interval_minutes),
      field("updateManifest", &runtime_config::ClientRuntimeConfig::update_manifest));
};

}  // namespace zelvorin::json

/*
 * Thin wrappers that read the settings record from JSON bytes and write it back as compact JSON
 * text.
 */
#include "zelvorin/runtime_config/client_runtime_config.h"

#include "zelvorin/json/document.h"

namespace zelvorin::runtime_config {

Result<ClientRuntimeConfig> decode_runtime_config_json(std::string_view bytes) {
  return json::decode_bytes<ClientRuntimeConfig>(bytes);
}

std::string serialize_client_runtime_config(const ClientRuntimeConfig& config) {
  return json::write_compact(config);
}

}  // namespace zelvorin::runtime_config

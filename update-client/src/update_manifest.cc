/*
 * Decodes manifest text straight into an UpdateManifest with the generic JSON reader, adding no
 * checks.
 */
#include "zelvorin/update_client/update_manifest.h"

#include "zelvorin/json/document.h"

namespace zelvorin::update_client {

Result<UpdateManifest> decode_update_manifest_json(std::string_view text) {
  return json::decode_text<UpdateManifest>(text);
}

}  // namespace zelvorin::update_client

/*
 * Downloads the update manifest as text and checks it: fetch failures are sorted by stage into two
 * messages, then parse_update_manifest decodes the JSON and accepts only an apiVersion of exactly
 * "1.0".
 */
#include "zelvorin/update_client/manifest_fetch.h"

#include <string>
#include <utility>

#include "zelvorin/platform/https_client.h"

namespace zelvorin::update_client {

Result<UpdateManifest> fetch_update_manifest(std::string_view url) {
  // The client fetches https addresses only, redirects included: the
  // manifest's digests are what the packages are trusted by.
  auto text = platform::https_get_text(url);
  if (!text) {
    platform::HttpError& error = text.error();
    // Only request-stage failures name the address; any other stage, such as a body too large or
    // not text, gets one fixed message.
    if (error.stage == platform::HttpError::Stage::kRequest) {
      return fail(
          std::move(error.error).context("no s'ha pogut descarregar manifest " + std::string(url)));
    }
    return fail(std::move(error.error).context("resposta manifest no textual"));
  }
  return parse_update_manifest(*text);
}

Result<UpdateManifest> parse_update_manifest(std::string_view text) {
  auto manifest = with_context(decode_update_manifest_json(text), "update.json invalid");
  if (!manifest) return manifest;
  if (manifest->api_version != "1.0") {
    return fail(ChainedError::message("apiVersion no suportada"));
  }
  return manifest;
}

}  // namespace zelvorin::update_client

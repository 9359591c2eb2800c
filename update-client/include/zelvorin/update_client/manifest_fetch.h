// Fetching the update manifest over HTTPS and the first check on it.
#pragma once

#include <string_view>

#include "zelvorin/chained_error.h"
#include "zelvorin/update_client/update_manifest.h"

namespace zelvorin::update_client {

// One GET for `url` with a fresh HTTPS client, the whole body read as text
// (at most 10 MiB, invalid UTF-8 replaced), then parse_update_manifest.
// Only https is fetched, `url` itself and every redirect target alike (the
// client's rule): the manifest is what the package digest is trusted from,
// so it must not come over plain HTTP.
// Errors: "no s'ha pogut descarregar manifest {url}" over the client's error
// when the request fails (an address that is not https among the causes);
// "resposta manifest no textual" over it when the
// body cannot be read; then whatever parse_update_manifest gives.
[[nodiscard]] Result<UpdateManifest> fetch_update_manifest(std::string_view url);

// Decodes the answer text and requires apiVersion to be exactly "1.0".
// Errors: "update.json invalid" over the JSON reader's error;
// "apiVersion no suportada".
[[nodiscard]] Result<UpdateManifest> parse_update_manifest(std::string_view text);

}  // namespace zelvorin::update_client

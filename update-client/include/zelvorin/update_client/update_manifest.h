// The update manifest: the one JSON document that the update host publishes,
// with the components on offer and an optional signature block.
//
// The client only reads manifests. Of the whole document the update pass uses
// apiVersion and, of the chosen component, name, version, installerUrl and
// sha256; everything else is read, checked for its JSON shape and kept
// without meaning. The signature block in particular is never verified: the
// update host is trusted through the TLS check of the manifest request, and
// the package through the digest that the manifest gives for it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "zelvorin/chained_error.h"
#include "zelvorin/json/record.h"

namespace zelvorin::update_client {

// One installable component on offer.
struct UpdateComponent {
  std::string name;
  std::string version;  // A semantic version text, compared by the update pass.
  std::string installer_url;
  std::optional<std::string> update_url;
  std::string sha256;  // The package's expected digest, in any letter case.
  bool code_sign_required = false;

  bool operator==(const UpdateComponent&) const = default;
};

// A signature over the manifest, read for its shape only.
struct SignatureBlock {
  std::string algorithm;
  std::optional<std::string> key_id;
  std::string value_base64;  // Not decoded: any text is accepted.

  bool operator==(const SignatureBlock&) const = default;
};

struct UpdateManifest {
  std::string api_version;
  std::string manifest_version;
  std::string channel;
  std::string published_at_utc;
  std::vector<UpdateComponent> components;  // In document order, duplicates kept.
  std::optional<std::string> release_metadata_url;
  std::optional<std::string> gpo_config_url;
  std::optional<SignatureBlock> signature;

  bool operator==(const UpdateManifest&) const = default;
};

// Reads the whole answer text as one manifest; only white space may follow
// it. The error is the JSON reader's, with its position, and no context.
// Requires: `text` is valid UTF-8.
[[nodiscard]] Result<UpdateManifest> decode_update_manifest_json(std::string_view text);

}  // namespace zelvorin::update_client

namespace zelvorin::json {

template <>
struct Schema<update_client::UpdateComponent> {
  using R = update_client::UpdateComponent;
  static constexpr std::string_view kName = "UpdateComponent";
  static constexpr bool kArrayForm = true;
  static constexpr auto kFields =
      std::tuple(field("name", &R::name), field("version", &R::version),
                 field("installerUrl", &R::installer_url), field("updateUrl", &R::update_url),
                 field("sha256", &R::sha256), field("codeSignRequired", &R::code_sign_required));
};

// key_id carries a default (absent), so the array form may leave it out when
// the array ends there; the element after it is then the missing one, which
// makes arrays of one and of two elements fail alike at index 2.
template <>
struct Schema<update_client::SignatureBlock> {
  using R = update_client::SignatureBlock;
  static constexpr std::string_view kName = "SignatureBlock";
  static constexpr bool kArrayForm = true;
  static constexpr auto kFields =
      std::tuple(field("algorithm", &R::algorithm), field("key_id", &R::key_id, std::nullopt),
                 field("valueBase64", &R::value_base64));
};

template <>
struct Schema<update_client::UpdateManifest> {
  using R = update_client::UpdateManifest;
  static constexpr std::string_view kName = "UpdateManifest";
  static constexpr bool kArrayForm = true;
  static constexpr auto kFields = std::tuple(
      field("apiVersion", &R::api_version), field("manifestVersion", &R::manifest_version),
      field("channel", &R::channel), field("publishedAtUtc", &R::published_at_utc),
      field("components", &R::components), field("releaseMetadataUrl", &R::release_metadata_url),
      field("gpoConfigUrl", &R::gpo_config_url), field("signature", &R::signature));
};

}  // namespace zelvorin::json

// libFuzzer target for the first check of the update manifest.
//
// Each input is an answer body from the update host: it is made text the way
// the manifest fetch makes it (invalid UTF-8 replaced) and handed to
// parse_update_manifest, so the fuzzer explores the manifest's records, both
// their forms and the apiVersion check on the path the update pass takes.
//
// Beyond crashes and sanitizer reports, which libFuzzer catches itself, the
// target aborts when the check breaks one of its promises:
// - the text handed to the reader is valid UTF-8, as the reader requires;
// - a refusal is either "update.json invalid" over exactly one cause, the
//   JSON reader's error ending in " at line L column C" with (L, C) a point
//   of the text, or "apiVersion no suportada" with no cause, and only for a
//   manifest that decodes but whose apiVersion is not "1.0";
// - an accepted manifest has apiVersion "1.0", and written compact it parses
//   again to an equal record.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "testing/error_point.h"
#include "zelvorin/json/record.h"
#include "zelvorin/platform/text.h"
#include "zelvorin/update_client/manifest_fetch.h"
#include "zelvorin/update_client/update_manifest.h"

namespace zelvorin::update_client {
namespace {

[[noreturn]] void violation(std::string_view what, std::string_view detail) {
  std::fprintf(stderr, "update_manifest_fuzz: %.*s\n  %.*s\n", static_cast<int>(what.size()),
               what.data(), static_cast<int>(detail.size()), detail.data());
  std::abort();
}

std::string chain_text(const ChainedError& error) {
  std::string text;
  for (const std::string& message : error.chain()) text += "[" + message + "] ";
  return text;
}

// The reader's error ends in " at line L column C", and (L, C) names a point
// of `text`: a line that exists, and a column no further than its last byte.
void check_position(std::string_view message, std::string_view text) {
  std::size_t message_end = 0;
  if (const char* fault = json::testing::error_point_fault(message, text, message_end)) {
    violation(fault, message);
  }
}

void check_refusal(const ChainedError& error, std::string_view text) {
  const std::vector<std::string> chain = error.chain();
  const Result<UpdateManifest> decoded = decode_update_manifest_json(text);
  if (chain.front() == "update.json invalid") {
    if (chain.size() != 2)
      violation("\"update.json invalid\" without one cause", chain_text(error));
    check_position(chain[1], text);
    if (decoded) violation("refused as invalid JSON, yet it decodes", chain_text(error));
    if (decoded.error().display() != chain[1]) {
      violation("cause is not the reader's error",
                chain_text(error) + "/ " + decoded.error().display());
    }
  } else if (chain.front() == "apiVersion no suportada") {
    if (chain.size() != 1) violation("\"apiVersion no suportada\" with a cause", chain_text(error));
    if (!decoded) violation("apiVersion refused on a text that does not decode", chain_text(error));
    if (decoded->api_version == "1.0") violation("apiVersion 1.0 refused", chain_text(error));
  } else {
    violation("unknown refusal", chain_text(error));
  }
}

void check_accepted(const UpdateManifest& manifest) {
  if (manifest.api_version != "1.0") violation("accepted apiVersion", manifest.api_version);
  const std::string written = json::write_compact(manifest);
  const Result<UpdateManifest> again = parse_update_manifest(written);
  if (!again) violation("written manifest is refused", chain_text(again.error()) + "/ " + written);
  if (!(*again == manifest)) violation("manifest changed by a round trip", written);
}

}  // namespace
}  // namespace zelvorin::update_client

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zelvorin;
  const std::string text =
      platform::to_utf8_lossy(std::string(reinterpret_cast<const char*>(data), size));
  if (!platform::is_valid_utf8(text)) update_client::violation("lossy text is not UTF-8", text);
  const Result<update_client::UpdateManifest> manifest = update_client::parse_update_manifest(text);
  if (manifest) {
    update_client::check_accepted(*manifest);
  } else {
    update_client::check_refusal(manifest.error(), text);
  }
  return 0;
}

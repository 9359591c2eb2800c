// Version texts of the client and of the packages the update manifest offers,
// and the order that decides whether an offered package is newer.
//
// A version text follows the Semantic Versioning 2.0.0 grammar exactly:
// MAJOR.MINOR.PATCH (unsigned 64-bit numbers without leading zeros), then an
// optional "-" pre-release and an optional "+" build metadata, each a list of
// non-empty [0-9A-Za-z-] identifiers separated by ".". Nothing is trimmed or
// tolerated beyond that: "v1.2.3", "1.2.3 " and "1.2" are refused.
//
// The order is the standard's precedence with one addition: build metadata,
// which the standard ignores, breaks the last tie. Two versions therefore rank
// equal only when their texts are identical, so a rebuild (0.1.5+build.7) is
// offered over 0.1.5 and the very same text never is.
#pragma once

#include <compare>
#include <cstdint>
#include <string_view>

#include "zelvorin/chained_error.h"

namespace zelvorin::update_client {

// A parsed version text. The pre-release and the build metadata are views
// into the parsed text, without their "-" and "+", and are empty when absent
// (a present list is never empty, as its identifiers are not).
// Requires: the parsed text outlives the Version.
struct Version {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::string_view pre_release;
  std::string_view build_metadata;
};

// The error names the first fault and where it is, e.g. "unexpected character
// 'v' at offset 0", "leading zero in minor version at offset 2", "number too
// large in patch version at offset 4", "empty identifier at offset 6",
// "unexpected end of input", "empty version text".
[[nodiscard]] Result<Version> parse_version(std::string_view text);

// The three-way order of two versions: major, minor and patch by value; a
// release above its pre-releases; pre-release identifiers pair by pair
// (numeric by value, numeric below alphanumeric, alphanumeric by ASCII bytes,
// a longer list above when all pairs agree); then build metadata the same way,
// no metadata below any, and between numeric identifiers of equal value the
// one with more leading zeros above (0 < 00 < 1 < 01 < 001 < 2 < 10).
// Numeric identifiers are compared as digit texts, so their length is
// unbounded. Equal exactly when the two parsed texts are equal.
[[nodiscard]] std::strong_ordering compare_versions(const Version& a, const Version& b);

// True when `target` ranks strictly above `current`. `current` is parsed
// first; an invalid text gives "versio actual invalida <current>" or "versio
// target invalida <target>" over the parser's description.
[[nodiscard]] Result<bool> is_newer_version(std::string_view current, std::string_view target);

}  // namespace zelvorin::update_client

// libFuzzer target for the version texts and their order.
//
// Each input is split at its first line feed into two texts a and b (b is
// empty when there is none), and both are parsed and compared as the update
// pass compares the running client's version with an offered one.
//
// Beyond crashes and sanitizer reports, which libFuzzer catches itself, the
// target aborts when the version code breaks one of its promises:
// - a refused text gives an error value of one message, and one that names
//   an offset names a point of the text (its end included);
// - is_newer_version on an invalid text fails with "versio actual invalida
//   <text>" or "versio target invalida <text>" over the parser's message,
//   the current text checked first;
// - an accepted text spells back to itself from its parts, compares equal to
//   itself, and is not newer than itself;
// - when both texts are accepted, they compare equal exactly when the texts
//   are equal, the order is antisymmetric (a < b exactly when b > a), and
//   is_newer_version agrees with it: never newer both ways, and newer one way
//   exactly when the texts differ.

#include <compare>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "testing/error_point.h"
#include "zelvorin/update_client/version.h"

namespace zelvorin::update_client {
namespace {

[[noreturn]] void violation(std::string_view what, std::string_view a, std::string_view b,
                            std::string_view detail) {
  std::fprintf(stderr, "version_fuzz: %.*s\n  a: \"%.*s\"\n  b: \"%.*s\"\n  %.*s\n",
               static_cast<int>(what.size()), what.data(), static_cast<int>(a.size()), a.data(),
               static_cast<int>(b.size()), b.data(), static_cast<int>(detail.size()),
               detail.data());
  std::abort();
}

const char* order_name(std::strong_ordering order) {
  return order < 0 ? "less" : order > 0 ? "greater" : "equal";
}

// The parser's error is one message of its own; where it names an offset,
// that offset is a byte of the text or its end (an identifier left empty by
// the end of the text, as in "1.2.3-").
void check_refusal(const ChainedError& error, std::string_view text, std::string_view a,
                   std::string_view b) {
  if (error.chain().size() != 1) violation("parse error is not one message", a, b, error.display());
  const std::string& message = error.display();
  if (message.empty()) violation("empty parse error", a, b, text);
  const std::size_t at = message.rfind(" at offset ");
  if (at == std::string::npos) return;
  const auto offset = json::testing::parse_count(std::string_view(message).substr(at + 11));
  if (!offset) violation("malformed offset", a, b, message);
  if (*offset > text.size()) violation("offset beyond the text", a, b, message);
}

// The error of is_newer_version for an invalid text: the outer message names
// which text and the text itself, over the parser's own message.
void check_newer_error(const Result<bool>& newer, std::string_view expected_outer,
                       const ChainedError& parse_error, std::string_view a, std::string_view b) {
  if (newer) violation("is_newer_version accepted an invalid text", a, b, expected_outer);
  const auto chain = newer.error().chain();
  if (chain.size() != 2 || chain[0] != expected_outer || chain[1] != parse_error.display()) {
    std::string got;
    for (const std::string& message : chain) got += "[" + message + "] ";
    violation(
        "is_newer_version error", a, b,
        got + "expected [" + std::string(expected_outer) + "] [" + parse_error.display() + "]");
  }
}

// The text put back together from the parsed parts.
std::string spell(const Version& v) {
  std::string text =
      std::to_string(v.major) + "." + std::to_string(v.minor) + "." + std::to_string(v.patch);
  if (!v.pre_release.empty()) text += "-" + std::string(v.pre_release);
  if (!v.build_metadata.empty()) text += "+" + std::string(v.build_metadata);
  return text;
}

void check_accepted(const Version& v, std::string_view text, std::string_view a,
                    std::string_view b) {
  if (spell(v) != text) violation("parts do not spell the text", a, b, spell(v));
  if (const auto order = compare_versions(v, v); order != 0) {
    violation("a version does not compare equal to itself", a, b, order_name(order));
  }
  const Result<bool> newer = is_newer_version(text, text);
  if (!newer) violation("is_newer_version refused a valid text", a, b, newer.error().display());
  if (*newer) violation("a version is newer than itself", a, b, text);
}

void check_pair(std::string_view a, std::string_view b) {
  const Result<Version> va = parse_version(a);
  const Result<Version> vb = parse_version(b);
  if (va) {
    check_accepted(*va, a, a, b);
  } else {
    check_refusal(va.error(), a, a, b);
  }
  if (vb) {
    check_accepted(*vb, b, a, b);
  } else {
    check_refusal(vb.error(), b, a, b);
  }

  const Result<bool> a_then_b = is_newer_version(a, b);
  const Result<bool> b_then_a = is_newer_version(b, a);
  // The current text is checked before the target.
  if (!va) {
    check_newer_error(a_then_b, "versio actual invalida " + std::string(a), va.error(), a, b);
  } else if (!vb) {
    check_newer_error(a_then_b, "versio target invalida " + std::string(b), vb.error(), a, b);
  }
  if (!vb) {
    check_newer_error(b_then_a, "versio actual invalida " + std::string(b), vb.error(), a, b);
  } else if (!va) {
    check_newer_error(b_then_a, "versio target invalida " + std::string(a), va.error(), a, b);
  }
  if (!va || !vb) return;

  if (!a_then_b || !b_then_a) violation("is_newer_version refused valid texts", a, b, "");
  const std::strong_ordering ab = compare_versions(*va, *vb);
  const std::strong_ordering ba = compare_versions(*vb, *va);
  if ((ab == 0) != (a == b))
    violation("equal order and equal texts disagree", a, b, order_name(ab));
  if ((ab < 0) != (ba > 0) || (ab > 0) != (ba < 0)) {
    violation("order is not antisymmetric", a, b,
              std::string(order_name(ab)) + " one way, " + order_name(ba) + " the other");
  }
  if (*a_then_b != (ba > 0) || *b_then_a != (ab > 0)) {
    violation("is_newer_version disagrees with compare_versions", a, b, order_name(ab));
  }
  if (*a_then_b && *b_then_a) violation("each is newer than the other", a, b, "");
  if (a != b && !*a_then_b && !*b_then_a) violation("different texts, neither newer", a, b, "");
}

}  // namespace
}  // namespace zelvorin::update_client

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t feed = input.find('\n');
  const std::string_view a = input.substr(0, feed);
  const std::string_view b =
      feed == std::string_view::npos ? std::string_view() : input.substr(feed + 1);
  zelvorin::update_client::check_pair(a, b);
  return 0;
}

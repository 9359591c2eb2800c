#include "zelvorin/update_client/version.h"

#include <algorithm>
#include <cstddef>
#include <limits>
#include <string>
#include <utility>

namespace zelvorin::update_client {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_identifier_char(char c) {
  return is_digit(c) || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-';
}

// Requires: `id` is not empty.
bool is_numeric(std::string_view id) { return std::ranges::all_of(id, is_digit); }

ChainedError fault_at(std::string what, std::size_t offset) {
  return ChainedError::message(std::move(what) + " at offset " + std::to_string(offset));
}

// A printable character is shown quoted; anything else (line breaks, bytes
// outside ASCII) as its byte value, so the message stays one readable line.
std::string describe(char c) {
  const auto byte = static_cast<unsigned char>(c);
  if (byte >= 0x20 && byte < 0x7f) return std::string("character '") + c + '\'';
  static constexpr char kDigits[] = "0123456789abcdef";
  return std::string("byte 0x") + kDigits[byte >> 4] + kDigits[byte & 0x0f];
}

// One pass over the text, left to right; on success nothing is allocated and
// the pre-release and build metadata of the result point into the text.
class Parser {
 public:
  explicit Parser(std::string_view text) : text_(text) {}

  Result<Version> parse() {
    if (text_.empty()) return fail(ChainedError::message("empty version text"));
    Version version;
    Result<std::uint64_t> major = number("major");
    if (!major) return fail(std::move(major.error()));
    version.major = *major;
    if (!skip('.')) return fail(unexpected());
    Result<std::uint64_t> minor = number("minor");
    if (!minor) return fail(std::move(minor.error()));
    version.minor = *minor;
    if (!skip('.')) return fail(unexpected());
    Result<std::uint64_t> patch = number("patch");
    if (!patch) return fail(std::move(patch.error()));
    version.patch = *patch;
    if (skip('-')) {
      Result<std::string_view> pre_release = identifiers(/*pre_release=*/true);
      if (!pre_release) return fail(std::move(pre_release.error()));
      version.pre_release = *pre_release;
    }
    if (skip('+')) {
      Result<std::string_view> build_metadata = identifiers(/*pre_release=*/false);
      if (!build_metadata) return fail(std::move(build_metadata.error()));
      version.build_metadata = *build_metadata;
    }
    if (!at_end()) return fail(unexpected());
    return version;
  }

 private:
  bool at_end() const { return pos_ == text_.size(); }

  bool skip(char c) {
    if (at_end() || text_[pos_] != c) return false;
    ++pos_;
    return true;
  }

  ChainedError unexpected() const {
    if (at_end()) return ChainedError::message("unexpected end of input");
    return fault_at("unexpected " + describe(text_[pos_]), pos_);
  }

  // A decimal number without a leading zero that fits in 64 bits; `name`
  // says which of the three it is.
  Result<std::uint64_t> number(const char* name) {
    const std::size_t start = pos_;
    if (at_end() || !is_digit(text_[pos_])) return fail(unexpected());
    if (text_[pos_] == '0' && pos_ + 1 < text_.size() && is_digit(text_[pos_ + 1])) {
      return fail(fault_at(std::string("leading zero in ") + name + " version", start));
    }
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t value = 0;
    for (; !at_end() && is_digit(text_[pos_]); ++pos_) {
      const unsigned digit = text_[pos_] - '0';
      if (value > (kMax - digit) / 10) {
        return fail(fault_at(std::string("number too large in ") + name + " version", start));
      }
      value = value * 10 + digit;
    }
    return value;
  }

  // A list of identifiers separated by "."; the pre-release ends at a "+"
  // too, the build metadata only at the end of the text. Returns the list's
  // text.
  Result<std::string_view> identifiers(bool pre_release) {
    const std::size_t list_start = pos_;
    for (;;) {
      const std::size_t start = pos_;
      while (!at_end() && is_identifier_char(text_[pos_])) ++pos_;
      // A foreign character is named as such, even where it also leaves an
      // identifier empty ("1.2.3-_").
      if (!at_end() && text_[pos_] != '.' && !(pre_release && text_[pos_] == '+')) {
        return fail(unexpected());
      }
      const std::string_view id = text_.substr(start, pos_ - start);
      if (id.empty()) return fail(fault_at("empty identifier", start));
      // Build metadata may keep leading zeros; a pre-release number may not,
      // so that its value has one spelling.
      if (pre_release && id.size() > 1 && id[0] == '0' && is_numeric(id)) {
        return fail(fault_at("leading zero in numeric identifier", start));
      }
      if (!skip('.')) break;
    }
    return text_.substr(list_start, pos_ - list_start);
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

// Takes the first identifier off a non-empty list.
std::string_view take_identifier(std::string_view& list) {
  const std::size_t dot = list.find('.');
  const std::string_view id = list.substr(0, dot);
  list.remove_prefix(dot == std::string_view::npos ? list.size() : dot + 1);
  return id;
}

// Numeric identifiers rank by value first and, between equal values, by the
// count of leading zeros. Pre-release numbers have no leading zeros, so there
// this is plain numeric order; in build metadata it keeps "1" and "01"
// apart, so that only identical texts compare equal.
std::strong_ordering compare_identifiers(std::string_view a, std::string_view b) {
  const bool a_numeric = is_numeric(a);
  const bool b_numeric = is_numeric(b);
  if (a_numeric != b_numeric) {
    return a_numeric ? std::strong_ordering::less : std::strong_ordering::greater;
  }
  if (!a_numeric) return a <=> b;
  const std::string_view a_digits = a.substr(std::min(a.find_first_not_of('0'), a.size()));
  const std::string_view b_digits = b.substr(std::min(b.find_first_not_of('0'), b.size()));
  if (auto order = a_digits.size() <=> b_digits.size(); order != 0) return order;
  if (auto order = a_digits <=> b_digits; order != 0) return order;
  return a.size() <=> b.size();
}

// Pair by pair from the left; when all pairs agree, the longer list ranks
// above, which also puts an empty list below any other.
std::strong_ordering compare_identifier_lists(std::string_view a, std::string_view b) {
  while (!a.empty() && !b.empty()) {
    const std::string_view a_id = take_identifier(a);
    const std::string_view b_id = take_identifier(b);
    if (auto order = compare_identifiers(a_id, b_id); order != 0) return order;
  }
  return a.size() <=> b.size();
}

}  // namespace

Result<Version> parse_version(std::string_view text) { return Parser(text).parse(); }

std::strong_ordering compare_versions(const Version& a, const Version& b) {
  if (auto order = a.major <=> b.major; order != 0) return order;
  if (auto order = a.minor <=> b.minor; order != 0) return order;
  if (auto order = a.patch <=> b.patch; order != 0) return order;
  // A release ranks above its own pre-releases, unlike an empty build
  // metadata, which ranks below any.
  if (a.pre_release.empty() != b.pre_release.empty()) {
    return a.pre_release.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  }
  if (auto order = compare_identifier_lists(a.pre_release, b.pre_release); order != 0) {
    return order;
  }
  return compare_identifier_lists(a.build_metadata, b.build_metadata);
}

Result<bool> is_newer_version(std::string_view current, std::string_view target) {
  Result<Version> current_version = parse_version(current);
  if (!current_version) {
    return fail(std::move(current_version.error())
                    .context("versio actual invalida " + std::string(current)));
  }
  Result<Version> target_version = parse_version(target);
  if (!target_version) {
    return fail(
        std::move(target_version.error()).context("versio target invalida " + std::string(target)));
  }
  return compare_versions(*target_version, *current_version) > 0;
}

}  // namespace zelvorin::update_client

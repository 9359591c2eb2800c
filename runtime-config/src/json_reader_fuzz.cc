// libFuzzer target for the typed JSON reader.
//
// Each input is read from bytes as three records: one shaped like the stored
// settings, one like the configuration file's envelope, and one that has a
// field of every type the reader knows (so the fuzzer reaches every value
// reader, nested and optional records, lists, defaults, both forms and the
// nesting budget). When the input is valid UTF-8 it is read from text as well.
//
// The target is built from the reader's own sources alone: clang 14, the
// compiler libFuzzer comes with, cannot compile the standard library's
// std::expected, which the rest of the project uses.
//
// Beyond crashes and sanitizer reports, which libFuzzer catches itself, the
// target aborts when the reader breaks one of its promises:
// - an error text is one of the reader's messages followed by
//   " at line L column C", with (L, C) a point inside the input;
// - on valid UTF-8 the two reads give the same record or the same error;
// - a record that was read is written compact and pretty, and each written
//   text reads back to an equal record (and writes again to the same text).

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "zelvorin/platform/text.h"
#include "zelvorin/runtime_config/json_record.h"

namespace zelvorin::runtime_config {
namespace {

// The stored settings: a default, no array form.
struct Settings {
  std::string version;
  std::uint16_t local_service_port = 18444;
  std::uint64_t pull_interval_minutes = 0;
  std::string update_manifest;

  bool operator==(const Settings&) const = default;
};

// The configuration file's envelope: four texts, with the array form.
struct Envelope {
  std::string version;
  std::string nonce_base64;
  std::string ciphertext_base64;
  std::string integrity_sha256;

  bool operator==(const Envelope&) const = default;
};

// A leaf whose first field has a default, so that a short array form passes
// over it before it fails.
struct Leaf {
  std::uint16_t weight = 1;
  std::string name;
  std::optional<std::string> note;
  bool enabled = false;

  bool operator==(const Leaf&) const = default;
};

// Every field type, and a list of itself to reach the nesting budget.
struct Everything {
  std::string text;
  std::optional<std::string> maybe_text;
  bool flag = false;
  std::uint16_t port = 0;
  std::uint64_t count = 0;
  Leaf leaf;
  std::optional<Leaf> maybe_leaf;
  std::vector<Leaf> leaves;
  std::vector<Everything> children;

  bool operator==(const Everything&) const = default;
};

}  // namespace

template <>
struct json::Schema<Settings> {
  static constexpr std::string_view kName = "ClientRuntimeConfig";
  static constexpr bool kArrayForm = false;
  static constexpr auto kFields =
      std::tuple(field("version", &Settings::version),
                 field("localServicePort", &Settings::local_service_port, std::uint16_t{18444}),
                 field("pullIntervalMinutes", &Settings::pull_interval_minutes),
                 field("updateManifest", &Settings::update_manifest));
};

template <>
struct json::Schema<Envelope> {
  static constexpr std::string_view kName = "EncryptedConfigEnvelope";
  static constexpr bool kArrayForm = true;
  static constexpr auto kFields = std::tuple(
      field("version", &Envelope::version), field("nonceBase64", &Envelope::nonce_base64),
      field("ciphertextBase64", &Envelope::ciphertext_base64),
      field("integritySha256", &Envelope::integrity_sha256));
};

template <>
struct json::Schema<Leaf> {
  static constexpr std::string_view kName = "Leaf";
  static constexpr bool kArrayForm = true;
  static constexpr auto kFields =
      std::tuple(field("weight", &Leaf::weight, std::uint16_t{1}), field("name", &Leaf::name),
                 field("note", &Leaf::note), field("enabled", &Leaf::enabled));
};

template <>
struct json::Schema<Everything> {
  static constexpr std::string_view kName = "Everything";
  static constexpr bool kArrayForm = true;
  static constexpr auto kFields = std::tuple(
      field("text", &Everything::text), field("maybeText", &Everything::maybe_text),
      field("flag", &Everything::flag), field("port", &Everything::port, std::uint16_t{8080}),
      field("count", &Everything::count), field("leaf", &Everything::leaf),
      field("maybeLeaf", &Everything::maybe_leaf), field("leaves", &Everything::leaves),
      field("children", &Everything::children));
};

namespace {

// One typed read: the record, or the reader's error.
template <class R>
struct Outcome {
  bool ok = false;
  R record{};
  json::Error error;
};

template <class R>
Outcome<R> read(std::string_view input, json::Reader::Input kind) {
  Outcome<R> outcome;
  outcome.ok = json::read_document(input, kind, outcome.record, outcome.error);
  return outcome;
}

[[noreturn]] void violation(std::string_view record, std::string_view what,
                            std::string_view detail) {
  std::fprintf(stderr, "json_reader_fuzz: %.*s: %.*s\n  %.*s\n", static_cast<int>(record.size()),
               record.data(), static_cast<int>(what.size()), what.data(),
               static_cast<int>(detail.size()), detail.data());
  std::abort();
}

bool starts_with_one_of(std::string_view text, std::initializer_list<std::string_view> prefixes) {
  for (const std::string_view prefix : prefixes) {
    if (text.starts_with(prefix)) return true;
  }
  return false;
}

// The reader's messages: fixed ones, and the record messages that carry a
// value. Anything else is a message the reader must not produce.
bool is_reader_message(std::string_view message) {
  static constexpr std::string_view kFixed[] = {
      "EOF while parsing a value",
      "EOF while parsing a list",
      "EOF while parsing an object",
      "EOF while parsing a string",
      "expected value",
      "expected ident",
      "expected `:`",
      "expected `,` or `]`",
      "expected `,` or `}`",
      "key must be a string",
      "trailing comma",
      "trailing characters",
      "invalid number",
      "number out of range",
      "invalid escape",
      "unexpected end of hex escape",
      "lone leading surrogate in hex escape",
      "control character (\\u0000-\\u001F) found while parsing a string",
      "invalid unicode code point",
      "recursion limit exceeded",
  };
  for (const std::string_view fixed : kFixed) {
    if (message == fixed) return true;
  }
  return (starts_with_one_of(message, {"missing field `", "duplicate field `"}) &&
          message.ends_with("`")) ||
         (starts_with_one_of(message, {"invalid type: ", "invalid value: "}) &&
          message.find(", expected ") != std::string_view::npos) ||
         (message.starts_with("invalid length ") &&
          message.find(", expected struct ") != std::string_view::npos);
}

// Parses the decimal number that makes up the whole of `digits`.
std::optional<std::size_t> parse_count(std::string_view digits) {
  if (digits.empty() || digits.size() > 18) return std::nullopt;
  std::size_t value = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::size_t>(c - '0');
  }
  return value;
}

void check_error(std::string_view record, const json::Error& error, std::string_view input) {
  const std::string text = error.text();
  // The suffix is the last " at line " of the text: a message may quote the
  // input, which can hold the same words.
  const std::size_t at = text.rfind(" at line ");
  if (at == std::string::npos) violation(record, "error without position", text);
  const std::string_view suffix = std::string_view(text).substr(at + 9);
  const std::size_t column_at = suffix.find(" column ");
  if (column_at == std::string_view::npos) violation(record, "error without column", text);
  const auto line = parse_count(suffix.substr(0, column_at));
  const auto column = parse_count(suffix.substr(column_at + 8));
  if (!line || !column) violation(record, "malformed position suffix", text);
  if (!is_reader_message(std::string_view(text).substr(0, at))) {
    violation(record, "unknown message", text);
  }

  // (line, column) must name a point of the input: a line that exists, and a
  // column no further than that line's last byte.
  if (*line == 0) violation(record, "line 0", text);
  std::size_t line_start = 0;
  std::size_t current = 1;
  while (current < *line) {
    const std::size_t feed = input.find('\n', line_start);
    if (feed == std::string_view::npos) violation(record, "line beyond the input", text);
    line_start = feed + 1;
    ++current;
  }
  const std::size_t feed = input.find('\n', line_start);
  const std::size_t line_length =
      (feed == std::string_view::npos ? input.size() : feed) - line_start;
  if (*column > line_length) violation(record, "column beyond its line", text);
}

template <class R>
std::string outcome_text(const Outcome<R>& outcome) {
  return outcome.ok ? json::write_compact(outcome.record) : "error: " + outcome.error.text();
}

// A record that was read must survive being written and read again, in both
// written forms, and the second writing must give the same text.
template <class R>
void check_round_trip(std::string_view record, const R& value) {
  for (const bool pretty : {false, true}) {
    const std::string written = pretty ? json::write_pretty(value) : json::write_compact(value);
    if (!platform::is_valid_utf8(written)) violation(record, "written text is not UTF-8", written);
    const auto again = read<R>(written, json::Reader::Input::kBytes);
    if (!again.ok) violation(record, "written text does not read back", again.error.text());
    if (!(again.record == value)) violation(record, "record changed by a round trip", written);
    const std::string rewritten =
        pretty ? json::write_pretty(again.record) : json::write_compact(again.record);
    if (rewritten != written) violation(record, "second writing differs", rewritten);
  }
}

template <class R>
void check_record(std::string_view record, std::string_view input, bool is_utf8) {
  const auto from_bytes = read<R>(input, json::Reader::Input::kBytes);
  if (from_bytes.ok) {
    check_round_trip(record, from_bytes.record);
  } else {
    check_error(record, from_bytes.error, input);
  }
  if (!is_utf8) return;

  const auto from_text = read<R>(input, json::Reader::Input::kText);
  if (from_text.ok != from_bytes.ok ||
      (from_text.ok ? !(from_text.record == from_bytes.record)
                    : from_text.error.text() != from_bytes.error.text())) {
    violation(record, "bytes and text reads differ",
              outcome_text(from_bytes) + " / " + outcome_text(from_text));
  }
}

}  // namespace
}  // namespace zelvorin::runtime_config

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zelvorin::runtime_config;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const bool is_utf8 = zelvorin::platform::is_valid_utf8(input);
  check_record<Settings>("ClientRuntimeConfig", input, is_utf8);
  check_record<Envelope>("EncryptedConfigEnvelope", input, is_utf8);
  check_record<Everything>("Everything", input, is_utf8);
  return 0;
}

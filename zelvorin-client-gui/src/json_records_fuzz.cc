// libFuzzer target for the typed JSON reader.
//
// Each input is read from bytes as every record that the system reads (the
// stored settings, the configuration file's envelope, the service's decision
// and the update manifest, from their real declarations) and as one test
// record that has a field of every type the reader knows, so the fuzzer
// reaches every value reader, nested and optional records, lists, defaults,
// both forms and the nesting budget. When the input is valid UTF-8 it is
// read from text as well.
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

#include "testing/error_point.h"
#include "zelvorin/client/execution_exchange.h"
#include "zelvorin/json/record.h"
#include "zelvorin/platform/text.h"
#include "zelvorin/runtime_config/client_runtime_config.h"
#include "zelvorin/runtime_config/encrypted_config.h"
#include "zelvorin/update_client/update_manifest.h"

namespace zelvorin::json {
namespace {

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
struct Schema<Leaf> {
  static constexpr std::string_view kName = "Leaf";
  static constexpr bool kArrayForm = true;
  static constexpr auto kFields =
      std::tuple(field("weight", &Leaf::weight, std::uint16_t{1}), field("name", &Leaf::name),
                 field("note", &Leaf::note), field("enabled", &Leaf::enabled));
};

template <>
struct Schema<Everything> {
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
  Error error;
};

template <class R>
Outcome<R> read(std::string_view input, Reader::Input kind) {
  Outcome<R> outcome;
  outcome.ok = read_document(input, kind, outcome.record, outcome.error);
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

void check_error(std::string_view record, const Error& error, std::string_view input) {
  const std::string text = error.text();
  std::size_t message_end = 0;
  if (const char* fault = testing::error_point_fault(text, input, message_end)) {
    violation(record, fault, text);
  }
  if (!is_reader_message(std::string_view(text).substr(0, message_end))) {
    violation(record, "unknown message", text);
  }
}

template <class R>
std::string outcome_text(const Outcome<R>& outcome) {
  return outcome.ok ? write_compact(outcome.record) : "error: " + outcome.error.text();
}

// A record that was read must survive being written and read again, in both
// written forms, and the second writing must give the same text.
template <class R>
void check_round_trip(std::string_view record, const R& value) {
  for (const bool pretty : {false, true}) {
    const std::string written = pretty ? write_pretty(value) : write_compact(value);
    if (!platform::is_valid_utf8(written)) violation(record, "written text is not UTF-8", written);
    const auto again = read<R>(written, Reader::Input::kBytes);
    if (!again.ok) violation(record, "written text does not read back", again.error.text());
    if (!(again.record == value)) violation(record, "record changed by a round trip", written);
    const std::string rewritten = pretty ? write_pretty(again.record) : write_compact(again.record);
    if (rewritten != written) violation(record, "second writing differs", rewritten);
  }
}

template <class R>
void check_record(std::string_view record, std::string_view input, bool is_utf8) {
  const auto from_bytes = read<R>(input, Reader::Input::kBytes);
  if (from_bytes.ok) {
    check_round_trip(record, from_bytes.record);
  } else {
    check_error(record, from_bytes.error, input);
  }
  if (!is_utf8) return;

  const auto from_text = read<R>(input, Reader::Input::kText);
  if (from_text.ok != from_bytes.ok ||
      (from_text.ok ? !(from_text.record == from_bytes.record)
                    : from_text.error.text() != from_bytes.error.text())) {
    violation(record, "bytes and text reads differ",
              outcome_text(from_bytes) + " / " + outcome_text(from_text));
  }
}

}  // namespace
}  // namespace zelvorin::json

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zelvorin;
  using json::check_record;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const bool is_utf8 = platform::is_valid_utf8(input);
  check_record<runtime_config::ClientRuntimeConfig>("ClientRuntimeConfig", input, is_utf8);
  check_record<runtime_config::EncryptedConfigEnvelope>("EncryptedConfigEnvelope", input, is_utf8);
  check_record<client::ExecutionDecision>("ExecutionDecision", input, is_utf8);
  check_record<update_client::UpdateManifest>("UpdateManifest", input, is_utf8);
  check_record<json::Everything>("Everything", input, is_utf8);
  return 0;
}

// Typed JSON records: each record of the system is a short declaration of
// its fields, and one generic reader and writer serve them all.
//
// A record declares itself by specialising Schema:
//
//   template <>
//   struct json::Schema<ExecutionDecision> {
//     static constexpr std::string_view kName = "ExecutionDecision";
//     static constexpr bool kArrayForm = true;
//     static constexpr auto kFields = std::tuple(
//         json::field("allowed", &ExecutionDecision::allowed),
//         json::field("profileId", &ExecutionDecision::profile_id),
//         json::field("reason", &ExecutionDecision::reason));
//   };
//
// A field is required, unless its member is a std::optional (absent or null
// both read as empty) or it is declared with a default, which a missing key or
// a short array form then takes. Field types: std::string, bool,
// std::uint16_t, std::uint64_t, a nested record, std::optional of a text or a
// record, and std::vector of records; for writing also std::vector of texts.
//
// Reading follows the object form key by key (exact byte match after escapes,
// a repeated field refused at once, other keys skipped whatever their value)
// and, where the record allows it, the array form by position. Whole
// documents with value-or-error results: document.h.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "zelvorin/json/reader.h"
#include "zelvorin/json/writer.h"

namespace zelvorin::json {

template <class Record>
struct Schema;

template <class T>
concept Record = requires {
  Schema<T>::kName;
  Schema<T>::kArrayForm;
  Schema<T>::kFields;
};

struct NoDefault {};

template <class R, class T, class Default = NoDefault>
struct Field {
  std::string_view key;
  T R::*member;
  Default default_value;

  static constexpr bool kHasDefault = !std::is_same_v<Default, NoDefault>;
};

template <class R, class T>
constexpr Field<R, T> field(std::string_view key, T R::*member) {
  return {key, member, {}};
}

template <class R, class T, class Default>
constexpr Field<R, T, Default> field(std::string_view key, T R::*member, Default value) {
  return {key, member, value};
}

namespace detail {

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class Tuple, class Fn, std::size_t... I>
void for_each_field(const Tuple& fields, Fn&& fn, std::index_sequence<I...>) {
  (fn(std::integral_constant<std::size_t, I>{}, std::get<I>(fields)), ...);
}

template <class Tuple, class Fn>
void for_each_field(const Tuple& fields, Fn&& fn) {
  for_each_field(fields, fn, std::make_index_sequence<std::tuple_size_v<Tuple>>{});
}

template <Record R>
constexpr std::size_t kFieldCount =
    std::tuple_size_v<std::remove_cvref_t<decltype(Schema<R>::kFields)>>;

template <Record R>
std::string expecting() {
  return "struct " + std::string(Schema<R>::kName);
}

template <Record R>
std::string expecting_elements() {
  return expecting<R>() + " with " + std::to_string(kFieldCount<R>) + " elements";
}

}  // namespace detail

// ---- Reading ---------------------------------------------------------------

template <Record R>
bool read_record(Reader& reader, R& out);

inline bool read_value(Reader& reader, std::string& out) { return reader.read_text(out); }
inline bool read_value(Reader& reader, bool& out) { return reader.read_bool(out); }
inline bool read_value(Reader& reader, std::uint16_t& out) { return reader.read_u16(out); }
inline bool read_value(Reader& reader, std::uint64_t& out) { return reader.read_u64(out); }

inline bool read_value(Reader& reader, std::optional<std::string>& out) {
  std::string text;
  bool present = false;
  if (!reader.read_optional_text(text, present)) return false;
  if (present) {
    out = std::move(text);
  } else {
    out.reset();
  }
  return true;
}

template <Record R>
bool read_value(Reader& reader, R& out) {
  return read_record(reader, out);
}

template <Record R>
bool read_value(Reader& reader, std::optional<R>& out) {
  bool was_null = false;
  if (!reader.read_null_if_present(was_null)) return false;
  if (was_null) {
    out.reset();
    return true;
  }
  return read_record(reader, out.emplace());
}

// A list of records takes one level of the nesting budget, like a record.
template <Record R>
bool read_value(Reader& reader, std::vector<R>& out) {
  const int c = reader.peek_after_white_space();
  if (c < 0) return reader.fail_after_peek("EOF while parsing a value");
  if (c != '[') return reader.fail_invalid_type("a sequence");
  if (!reader.enter_nested()) return false;
  out.clear();
  bool first = true;
  bool ok;
  for (;;) {
    bool has_next = false;
    ok = reader.next_array_element(first, has_next);
    if (!ok || !has_next) break;
    ok = read_record(reader, out.emplace_back());
    if (!ok) break;
  }
  reader.leave_nested();
  ok = reader.end_array() && ok;
  if (!ok) reader.place_error();
  return ok;
}

namespace detail {

template <class F>
void settle_missing(Reader& reader, const F& field, auto& member, bool& ok) {
  using Member = std::remove_cvref_t<decltype(member)>;
  if constexpr (F::kHasDefault) {
    member = field.default_value;
  } else if constexpr (IsOptional<Member>::value) {
    member.reset();
  } else {
    ok = reader.fail_unplaced("missing field `" + std::string(field.key) + "`");
  }
}

template <Record R>
bool read_members(Reader& reader, R& out) {
  std::array<bool, kFieldCount<R>> seen{};
  bool first = true;
  for (;;) {
    bool has_next = false;
    if (!reader.next_object_key(first, has_next)) return false;
    if (!has_next) break;
    std::string_view key;
    if (!reader.read_key(key)) return false;
    bool matched = false;
    bool ok = true;
    for_each_field(Schema<R>::kFields, [&](auto index, const auto& field) {
      if (matched || key != field.key) return;
      matched = true;
      if (seen[index]) {
        // The repeated key's value is never looked at.
        ok = reader.fail_unplaced("duplicate field `" + std::string(key) + "`");
        return;
      }
      seen[index] = true;
      ok = reader.read_colon() && read_value(reader, out.*field.member);
    });
    if (!ok) return false;
    if (!matched && !(reader.read_colon() && reader.skip_value())) return false;
  }
  // Missing fields are settled in declaration order; the first required one
  // that is missing is named.
  bool ok = true;
  for_each_field(Schema<R>::kFields, [&](auto index, const auto& field) {
    if (ok && !seen[index]) settle_missing(reader, field, out.*field.member, ok);
  });
  return ok;
}

template <Record R>
bool read_elements(Reader& reader, R& out) {
  bool first = true;
  bool ended = false;
  bool ok = true;
  for_each_field(Schema<R>::kFields, [&](auto index, const auto& field) {
    if (!ok) return;
    bool has_next = false;
    if (!ended) {
      ok = reader.next_array_element(first, has_next);
      if (!ok) return;
      ended = !has_next;
    }
    if (has_next) {
      ok = read_value(reader, out.*field.member);
    } else if constexpr (std::remove_cvref_t<decltype(field)>::kHasDefault) {
      out.*field.member = field.default_value;
    } else {
      ok = reader.fail_unplaced("invalid length " + std::to_string(index()) + ", expected " +
                                expecting_elements<R>());
    }
  });
  return ok;
}

}  // namespace detail

template <Record R>
bool read_record(Reader& reader, R& out) {
  const int c = reader.peek_after_white_space();
  if (c < 0) return reader.fail_after_peek("EOF while parsing a value");
  bool ok;
  if (c == '{') {
    if (!reader.enter_nested()) return false;
    ok = detail::read_members(reader, out);
    reader.leave_nested();
    // The closing step runs after a failure too: it moves the point of an
    // error that has no position yet to just after the closing brace.
    ok = reader.end_object() && ok;
  } else if (Schema<R>::kArrayForm && c == '[') {
    if (!reader.enter_nested()) return false;
    ok = detail::read_elements(reader, out);
    reader.leave_nested();
    ok = reader.end_array() && ok;
  } else {
    return reader.fail_invalid_type(detail::expecting<R>());
  }
  if (!ok) reader.place_error();
  return ok;
}

// Reads one record from the whole input; only white space may follow it.
// On failure `out` holds a partial record, which the caller drops.
template <Record R>
bool read_document(std::string_view input, Reader::Input kind, R& out, Error& error) {
  Reader reader(input, kind);
  if (read_record(reader, out) && reader.end_of_input()) return true;
  error = reader.take_error();
  return false;
}

// ---- Writing ---------------------------------------------------------------

template <Record R>
void write_value(Writer& writer, const R& record);

inline void write_value(Writer& writer, const std::string& text) { writer.text(text); }
inline void write_value(Writer& writer, bool value) { writer.boolean(value); }
inline void write_value(Writer& writer, std::uint16_t value) { writer.number(value); }
inline void write_value(Writer& writer, std::uint64_t value) { writer.number(value); }

template <class T>
void write_value(Writer& writer, const std::optional<T>& value) {
  if (value) {
    write_value(writer, *value);
  } else {
    writer.null();
  }
}

template <class T>
void write_value(Writer& writer, const std::vector<T>& values) {
  writer.begin_array();
  for (const T& value : values) {
    writer.element();
    write_value(writer, value);
  }
  writer.end_array(values.empty());
}

template <Record R>
void write_value(Writer& writer, const R& record) {
  writer.begin_object();
  detail::for_each_field(Schema<R>::kFields, [&](auto, const auto& field) {
    writer.key(field.key);
    write_value(writer, record.*field.member);
  });
  writer.end_object(detail::kFieldCount<R> == 0);
}

// The compact form: no white space at all, no final line feed.
template <Record R>
std::string write_compact(const R& record) {
  Writer writer(Writer::Style::kCompact);
  write_value(writer, record);
  return writer.take();
}

// The pretty form: two-space indentation, no final line feed.
template <Record R>
std::string write_pretty(const R& record) {
  Writer writer(Writer::Style::kPretty);
  write_value(writer, record);
  return writer.take();
}

}  // namespace zelvorin::json

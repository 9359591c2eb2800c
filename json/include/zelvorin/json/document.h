// Typed reads of a whole JSON document, with value-or-error results.
#pragma once

#include <expected>
#include <string_view>
#include <utility>

#include "zelvorin/chained_error.h"
#include "zelvorin/json/record.h"

namespace zelvorin::json {

namespace detail {

template <Record R>
[[nodiscard]] std::expected<R, Error> read_whole(std::string_view input, Reader::Input kind) {
  R record{};
  Error error;
  if (read_document(input, kind, record, error)) return record;
  return std::unexpected(std::move(error));
}

template <Record R>
[[nodiscard]] Result<R> with_chained_error(std::expected<R, Error> record) {
  if (!record) return fail(ChainedError::message(record.error().text()));
  return std::move(*record);
}

}  // namespace detail

// The typed read from bytes: decoded keys and text values must be UTF-8.
template <Record R>
[[nodiscard]] std::expected<R, Error> read_from_bytes(std::string_view bytes) {
  return detail::read_whole<R>(bytes, Reader::Input::kBytes);
}

// The typed read from text. Requires: `text` is valid UTF-8.
template <Record R>
[[nodiscard]] std::expected<R, Error> read_from_text(std::string_view text) {
  return detail::read_whole<R>(text, Reader::Input::kText);
}

// The same reads with the reader's error, position suffix included, as the
// root cause of a ChainedError.
template <Record R>
[[nodiscard]] Result<R> decode_bytes(std::string_view bytes) {
  return detail::with_chained_error(read_from_bytes<R>(bytes));
}

template <Record R>
[[nodiscard]] Result<R> decode_text(std::string_view text) {
  return detail::with_chained_error(read_from_text<R>(text));
}

}  // namespace zelvorin::json

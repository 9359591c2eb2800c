// Typed reads of a whole JSON document, with value-or-error results.
#pragma once

#include <expected>
#include <string_view>
#include <utility>

#include "zelvorin/chained_error.h"
#include "zelvorin/runtime_config/json_record.h"

namespace zelvorin::runtime_config::json {

// The typed read from bytes: decoded keys and text values must be UTF-8.
template <Record R>
std::expected<R, Error> read_from_bytes(std::string_view bytes) {
  R record{};
  Error error;
  if (read_document(bytes, Reader::Input::kBytes, record, error)) return record;
  return std::unexpected(std::move(error));
}

// The typed read from text. Requires: `text` is valid UTF-8.
template <Record R>
std::expected<R, Error> read_from_text(std::string_view text) {
  R record{};
  Error error;
  if (read_document(text, Reader::Input::kText, record, error)) return record;
  return std::unexpected(std::move(error));
}

// The same reads with the reader's error, position suffix included, as the
// root cause of a ChainedError.
template <Record R>
Result<R> decode_bytes(std::string_view bytes) {
  auto record = read_from_bytes<R>(bytes);
  if (!record) return fail(ChainedError::message(record.error().text()));
  return std::move(*record);
}

template <Record R>
Result<R> decode_text(std::string_view text) {
  auto record = read_from_text<R>(text);
  if (!record) return fail(ChainedError::message(record.error().text()));
  return std::move(*record);
}

}  // namespace zelvorin::runtime_config::json

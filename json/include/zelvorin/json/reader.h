// The low-level JSON reader under the typed record reader (record.h).
//
// The reader walks a byte string once, without building a tree, and stops at
// the first error. Its messages and positions are part of the system's
// contract: on the request road they reach the user verbatim, so every error
// names the point in the input where it was found ("... at line L column C",
// the column counted in bytes).
//
// Error points follow two rules, the same everywhere:
// - an error found on a byte that was consumed, or at the current position,
//   is placed at the current index (`fail_here`);
// - an error found on a byte that was only peeked at is placed just after
//   that byte, or at the end of the input (`fail_after_peek`).
// Errors that only a record can detect (missing or repeated fields, a short
// array) are raised without a position and placed when the record's closing
// bracket has been dealt with (`place_error`).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace zelvorin::json {

// The reader's error: a message and the line and byte column of its point.
struct Error {
  std::string message;
  std::size_t line = 0;  // 0 while the error has no position yet.
  std::size_t column = 0;

  // "{message} at line {line} column {column}".
  std::string text() const;
};

// A number as the reader classifies it.
struct Number {
  enum class Kind { kUnsigned, kNegative, kFloat };
  Kind kind = Kind::kUnsigned;
  std::uint64_t unsigned_value = 0;
  std::int64_t negative_value = 0;
  double float_value = 0;
};

class Reader {
 public:
  // Reading from bytes checks that every decoded key and text value, and every
  // string described in an error, is valid UTF-8; reading from text trusts
  // the caller that the whole input already is.
  enum class Input { kBytes, kText };

  Reader(std::string_view input, Input kind) : input_(input), check_utf8_(kind == Input::kBytes) {}
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // Skips JSON white space (space, tab, line feed, carriage return) and
  // returns the next byte without consuming it, or -1 at the end.
  int peek_after_white_space();
  void consume() { ++index_; }

  // Takes one level of the nesting budget for a record or list whose opening
  // bracket is the next byte, and consumes the bracket.
  bool enter_nested();
  void leave_nested() { ++remaining_depth_; }

  // Value readers. Each skips leading white space.
  bool read_text(std::string& out);
  bool read_optional_text(std::string& out, bool& present);
  bool read_bool(bool& out);
  bool read_u16(std::uint16_t& out);
  bool read_u64(std::uint64_t& out);
  // Skips one well-formed value of any type and depth, without using the
  // nesting budget.
  bool skip_value();

  // Object keys. Requires: the next byte is the key's opening quote. The
  // decoded key stays valid until the next string is read.
  bool read_key(std::string_view& key);
  // Requires ":" after white space.
  bool read_colon();
  // Reads the literal null when it is the next value. Returns false with no
  // error when the next value is not null.
  bool read_null_if_present(bool& was_null);
  // Fails with "invalid type" for the next value, described as found.
  bool fail_invalid_type(std::string_view expected);

  // Steps of an object or array being read into a record or list.
  // `first` is updated; `has_next` tells whether a member/element follows.
  bool next_object_key(bool& first, bool& has_next);
  bool next_array_element(bool& first, bool& has_next);
  // Closing steps; they run even after a failure, for its position.
  bool end_object();
  bool end_array();
  // After the top-level value: only white space may follow.
  bool end_of_input();

  // Error reporting.
  bool fail_here(std::string message);
  bool fail_after_peek(std::string message);
  bool fail_unplaced(std::string message);
  // Gives an unplaced error its point: the current index.
  void place_error();
  Error take_error() { return std::move(error_); }

 private:
  bool parse_string(std::string* out, std::string_view& view, bool check_utf8);
  bool parse_escape(std::string* out);
  bool parse_hex4(std::uint16_t& value);
  bool parse_ident(std::string_view rest);
  // Consumes the literal null, true or false that starts with `first`.
  bool parse_literal(char first);
  bool parse_number(Number& number);
  bool parse_float_tail(std::size_t start, Number& number);
  bool skip_number();
  bool read_unsigned(std::uint64_t& out, std::uint64_t max, std::string_view expected);
  bool fail_at(std::size_t index, std::string message);

  std::string_view input_;
  std::size_t index_ = 0;
  std::string scratch_;
  int remaining_depth_ = 128;
  bool check_utf8_;
  bool failed_ = false;
  Error error_;
};

// The description of a value in an error: "string \"...\"" with the content
// escaped for display, and "floating point `...`" in the shortest form that
// reads back to the same double.
std::string describe_string(std::string_view decoded);
std::string format_float(double value);

}  // namespace zelvorin::json

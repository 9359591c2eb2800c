/*
 * Implements the one-pass reader behind record.h: white-space skipping, literals, strings,
 * numbers, the steps that check object and array punctuation, the skipping of unwanted values, and
 * the descriptions used in error messages. Each step peeks with peek_after_white_space and then
 * consumes. Every failure goes through fail_at, which keeps only the first error and turns its
 * byte index into a line and column. The shared state is index_, the nesting budget, the failure
 * flag with its Error, and scratch_. scratch_ holds decoded strings and, during skip_value, the
 * bracket stack, so a view into it is overwritten by the next string read or skip.
 */
#include "zelvorin/json/reader.h"

#include <locale.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>

#include "zelvorin/platform/text.h"

namespace zelvorin::json {
namespace {

// Messages used at several points, so the same condition reads the same wherever the reader finds
// it.
constexpr const char* kEofValue = "EOF while parsing a value";
constexpr const char* kEofList = "EOF while parsing a list";
constexpr const char* kEofObject = "EOF while parsing an object";
constexpr const char* kEofString = "EOF while parsing a string";
constexpr const char* kTrailingComma = "trailing comma";
constexpr const char* kTrailingCharacters = "trailing characters";
constexpr const char* kInvalidNumber = "invalid number";

// Takes an int so that the -1 returned by peek_after_white_space at the end simply tests false.
bool is_digit(int c) { return c >= '0' && c <= '9'; }

// True when one of the eight bytes of `word` is a quote, a backslash or a
// control character: the bytes that end a plain run inside a string.
bool has_string_special(std::uint64_t word) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
  const std::uint64_t quote = word ^ (kOnes * '"');
  const std::uint64_t backslash = word ^ (kOnes * '\\');
  // A byte of `quote` or `backslash` is zero exactly where `word` held that character; (x - 0x01…)
  // & ~x sets a byte's high bit when that byte was zero. Borrows can mark extra bytes only above a
  // byte that is truly zero, so the any-byte answer stays exact.
  const std::uint64_t zero_quote = (quote - kOnes) & ~quote;
  const std::uint64_t zero_backslash = (backslash - kOnes) & ~backslash;
  // Per byte, subtracting 0x20 leaves the high bit set only for bytes below 0x20, and & ~word
  // clears it for bytes of 0x80 and up, so UTF-8 bytes never end a run. For example, 0x0A gives
  // 0xEA & 0xF5, whose high bit is set; 0x41 gives 0x21 & 0xBE, whose high bit is not.
  const std::uint64_t below_space = (word - kOnes * 0x20) & ~word;
  return ((zero_quote | zero_backslash | below_space) & kHigh) != 0;
}

// The byte-at-a-time form of the same test, used to find the exact stopping byte and for a tail
// shorter than eight bytes.
bool is_string_special(unsigned char c) { return c == '"' || c == '\\' || c < 0x20; }

// Encodes one code point as one to four UTF-8 bytes. For example, U+00E9 gives 0xC0|0x03 and
// 0x80|0x29, which are 0xC3 0xA9.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

// Returns -1 for a byte that is not a hex digit; parse_hex4 masks the result and tracks validity
// separately.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Characters that a string description writes as \u{h}: controls, format
// characters that print nothing, and combining marks, which would otherwise
// attach to the character before them.
bool needs_unicode_escape(char32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0xAD || (c >= 0x300 && c <= 0x36F) ||
         (c >= 0x483 && c <= 0x489) || (c >= 0x591 && c <= 0x5BD) || (c >= 0x610 && c <= 0x61A) ||
         (c >= 0x64B && c <= 0x65F) || (c >= 0x1AB0 && c <= 0x1AFF) ||
         (c >= 0x1DC0 && c <= 0x1DFF) || (c >= 0x200B && c <= 0x200F) ||
         (c >= 0x2028 && c <= 0x202E) || (c >= 0x2060 && c <= 0x2064) ||
         (c >= 0x20D0 && c <= 0x20FF) || (c >= 0xFE00 && c <= 0xFE0F) ||
         (c >= 0xFE20 && c <= 0xFE2F) || c == 0xFEFF || (c >= 0xFFF9 && c <= 0xFFFB) ||
         (c >= 0xE0000 && c <= 0xE0FFF);
}

// The wording of a number in "invalid type" and "invalid value" messages, for example "integer
// `-5`"; floats go through format_float.
std::string describe_number(const Number& number) {
  switch (number.kind) {
    case Number::Kind::kUnsigned:
      return "integer `" + std::to_string(number.unsigned_value) + "`";
    case Number::Kind::kNegative:
      return "integer `" + std::to_string(number.negative_value) + "`";
    case Number::Kind::kFloat:
      break;
  }
  return "floating point `" + format_float(number.float_value) + "`";
}

// The "C" locale, made once for the whole process and never freed, so that
// the decimal point is "." whatever locale the program runs under. Making it
// can only fail when memory runs out or the C library is broken; a reader
// that cannot read numbers correctly must not go on, so the process ends.
locale_t c_locale() {
  // A function-local static, so creation happens once, even when several threads read numbers at
  // the same time.
  static const locale_t locale = [] {
    const locale_t made = newlocale(LC_ALL_MASK, "C", nullptr);
    if (made == locale_t{}) {
      std::fputs("zelvorin: cannot create the C locale for reading JSON numbers\n", stderr);
      std::terminate();
    }
    return made;
  }();
  return locale;
}

// Parses a number already checked against the JSON grammar. strtod is
// correctly rounded.
double parse_double(std::string_view text) {
  // strtod_l needs a NUL-terminated string, but the view ends inside the input, so it is copied
  // first.
  const std::string copy(text);
  return strtod_l(copy.c_str(), nullptr, c_locale());
}

}  // namespace

std::string Error::text() const {
  return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

bool Reader::fail_at(std::size_t index, std::string message) {
  // The first error of a read wins; the closing steps that run after it only
  // move the position of an error that has none yet.
  if (failed_) return false;
  failed_ = true;
  error_.message = std::move(message);
  const std::string_view before = input_.substr(0, index);
  error_.line = 1 + static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
  const std::size_t last_line_feed = before.rfind('\n');
  error_.column = last_line_feed == std::string_view::npos ? index : index - last_line_feed - 1;
  return false;
}

bool Reader::fail_here(std::string message) { return fail_at(index_, std::move(message)); }

// At the end of the input the point is clamped to the input size rather than one past it.
bool Reader::fail_after_peek(std::string message) {
  return fail_at(std::min(input_.size(), index_ + 1), std::move(message));
}

bool Reader::fail_unplaced(std::string message) {
  if (failed_) return false;
  failed_ = true;
  error_.message = std::move(message);
  error_.line = 0;
  return false;
}

// An error that already has a point is left alone. For an unplaced one, failed_ is cleared just
// long enough for fail_here to record the same message at the current index.
void Reader::place_error() {
  if (!failed_ || error_.line != 0) return;
  std::string message = std::move(error_.message);
  failed_ = false;
  fail_here(std::move(message));
}

// Returns the byte as unsigned char, so bytes of 0x80 and above stay non-negative and never
// collide with the -1 of the end.
int Reader::peek_after_white_space() {
  while (index_ < input_.size()) {
    const char c = input_[index_];
    if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return static_cast<unsigned char>(c);
    ++index_;
  }
  return -1;
}

// The budget starts at 128 and the entry that brings it to 0 fails, so at most 127 brackets are
// open at once. On failure the bracket is not consumed and the point is placed just after it.
bool Reader::enter_nested() {
  if (--remaining_depth_ == 0) return fail_after_peek("recursion limit exceeded");
  ++index_;
  return true;
}

// Each byte is consumed before it is compared, so a wrong byte is placed just after itself. For
// example, "nulx" fails with "expected ident" after the x, and "nu" at the end fails with an EOF
// error.
bool Reader::parse_ident(std::string_view rest) {
  for (const char expected : rest) {
    if (index_ >= input_.size()) return fail_here(kEofValue);
    if (input_[index_++] != expected) return fail_here("expected ident");
  }
  return true;
}

// The first byte was already peeked by the caller; only n, t and f are passed in.
bool Reader::parse_literal(char first) {
  ++index_;
  return parse_ident(first == 'n' ? "ull" : first == 't' ? "rue" : "alse");
}

bool Reader::parse_hex4(std::uint16_t& value) {
  // With fewer than four bytes left, the index jumps to the end so that the EOF error stands
  // there.
  if (input_.size() - index_ < 4) {
    index_ = input_.size();
    return fail_here(kEofString);
  }
  value = 0;
  bool valid = true;
  // All four bytes are consumed before validity is judged, so "invalid escape" is placed after the
  // fourth one.
  for (int k = 0; k < 4; ++k) {
    const int digit = hex_value(input_[index_ + k]);
    valid = valid && digit >= 0;
    value = static_cast<std::uint16_t>((value << 4) | (digit & 0xF));
  }
  index_ += 4;
  return valid || fail_here("invalid escape");
}

// With `out` null the escape is only checked, not decoded; skip_value uses this mode.
bool Reader::parse_escape(std::string* out) {
  if (index_ >= input_.size()) return fail_here(kEofString);
  char decoded;
  switch (input_[index_++]) {
    case '"':
      decoded = '"';
      break;
    case '\\':
      decoded = '\\';
      break;
    case '/':
      decoded = '/';
      break;
    case 'b':
      decoded = '\b';
      break;
    case 'f':
      decoded = '\f';
      break;
    case 'n':
      decoded = '\n';
      break;
    case 'r':
      decoded = '\r';
      break;
    case 't':
      decoded = '\t';
      break;
    case 'u': {
      std::uint16_t first;
      if (!parse_hex4(first)) return false;
      // A trailing surrogate with no leading one before it is refused here.
      if (first >= 0xDC00 && first <= 0xDFFF)
        return fail_here("lone leading surrogate in hex escape");
      char32_t c = first;
      if (first >= 0xD800 && first <= 0xDBFF) {
        // A leading surrogate must be followed at once by \u and a trailing one.
        for (const char expected : {'\\', 'u'}) {
          // Each of the two bytes is consumed before it is checked, so a wrong byte is placed just
          // after itself.
          if (index_ >= input_.size()) return fail_here(kEofString);
          if (input_[index_++] != expected) return fail_here("unexpected end of hex escape");
        }
        std::uint16_t second;
        if (!parse_hex4(second)) return false;
        if (second < 0xDC00 || second > 0xDFFF) {
          return fail_here("lone leading surrogate in hex escape");
        }
        c = 0x10000 + ((static_cast<char32_t>(first - 0xD800) << 10) | (second - 0xDC00));
      }
      if (out) append_utf8(*out, c);
      return true;
    }
    default:
      return fail_here("invalid escape");
  }
  if (out) out->push_back(decoded);
  return true;
}

// Requires the opening quote to be consumed already. `view` is set only when `out` is given; in
// that case it points into either input_ or *out.
bool Reader::parse_string(std::string* out, std::string_view& view, bool check_utf8) {
  // Plain runs are scanned eight bytes at a time. Without escapes the result
  // is a view of the input; with escapes it is decoded into `out`.
  std::size_t run_start = index_;
  bool decoded = false;
  if (out) out->clear();
  const std::size_t size = input_.size();
  for (;;) {
    while (size - index_ >= 8) {
      std::uint64_t word;
      std::memcpy(&word, input_.data() + index_, 8);
      if (has_string_special(word)) break;
      index_ += 8;
    }
    while (index_ < size && !is_string_special(static_cast<unsigned char>(input_[index_]))) {
      ++index_;
    }
    // No closing quote before the end: the point is the end of the input.
    if (index_ == size) return fail_here(kEofString);
    const char c = input_[index_];
    if (c == '"') {
      const std::string_view run = input_.substr(run_start, index_ - run_start);
      ++index_;
      if (out == nullptr) return true;
      if (decoded) {
        out->append(run);
        view = *out;
      } else {
        view = run;
      }
      // Only the complete decoded text is checked, so escapes that produce UTF-8 are covered as
      // well.
      if (check_utf8 && !platform::is_valid_utf8(view))
        return fail_here("invalid unicode code point");
      return true;
    }
    if (c != '\\') {
      // The control byte is consumed first, so the error stands just after it.
      ++index_;
      return fail_here("control character (\\u0000-\\u001F) found while parsing a string");
    }
    // The plain run before the backslash goes into `out` first. From then on the result must come
    // from `out` rather than a view of the input.
    if (out) out->append(input_.substr(run_start, index_ - run_start));
    decoded = true;
    ++index_;
    if (!parse_escape(out)) return false;
    run_start = index_;
  }
}

bool Reader::parse_number(Number& number) {
  const std::size_t start = index_;
  // Requires the current byte to be '-' or a digit; callers peek before calling.
  const bool positive = input_[index_] != '-';
  if (!positive) ++index_;
  if (index_ >= input_.size()) return fail_here(kEofValue);
  const char first = input_[index_++];
  std::uint64_t significand = 0;
  if (first == '0') {
    // A leading zero followed by a digit, as in "01", is placed after the peeked second digit.
    if (index_ < input_.size() && is_digit(input_[index_])) return fail_after_peek(kInvalidNumber);
  } else if (first >= '1' && first <= '9') {
    significand = static_cast<std::uint64_t>(first - '0');
    while (index_ < input_.size() && is_digit(input_[index_])) {
      const auto digit = static_cast<std::uint64_t>(input_[index_] - '0');
      // This is the exact test for significand * 10 + digit <= UINT64_MAX. For example,
      // 18446744073709551615 still fits, and one more makes the value a float.
      if (significand > (UINT64_MAX - digit) / 10) {
        // Too large for 64 bits: the rest is read as a floating-point value.
        while (index_ < input_.size() && is_digit(input_[index_])) ++index_;
        return parse_float_tail(start, number);
      }
      significand = significand * 10 + digit;
      ++index_;
    }
  } else {
    // The byte after '-' is consumed, so "-x" is placed after the x.
    return fail_here(kInvalidNumber);
  }
  if (index_ < input_.size() &&
      (input_[index_] == '.' || input_[index_] == 'e' || input_[index_] == 'E')) {
    return parse_float_tail(start, number);
  }
  if (positive) {
    number.kind = Number::Kind::kUnsigned;
    number.unsigned_value = significand;
  } else if (significand != 0 && significand <= (std::uint64_t{1} << 63)) {
    number.kind = Number::Kind::kNegative;
    number.negative_value = static_cast<std::int64_t>(0 - significand);
  } else {
    // "-0" and integers below the 64-bit signed range are floating point.
    number.kind = Number::Kind::kFloat;
    number.float_value = -static_cast<double>(significand);
  }
  return true;
}

// Whatever route led here, the whole text from `start`, sign included, is passed to strtod, so the
// value is rounded once.
bool Reader::parse_float_tail(std::size_t start, Number& number) {
  if (index_ < input_.size() && input_[index_] == '.') {
    ++index_;
    const std::size_t digits_start = index_;
    while (index_ < input_.size() && is_digit(input_[index_])) ++index_;
    if (index_ == digits_start) {
      // A '.' with no digit after it is an EOF error at the end, or "invalid number" just after
      // the byte that stands there.
      return fail_after_peek(index_ < input_.size() ? kInvalidNumber : kEofValue);
    }
  }
  if (index_ < input_.size() && (input_[index_] == 'e' || input_[index_] == 'E')) {
    ++index_;
    if (index_ < input_.size() && (input_[index_] == '+' || input_[index_] == '-')) ++index_;
    if (index_ >= input_.size()) return fail_here(kEofValue);
    // The byte after 'e' and an optional sign is consumed, so a non-digit is placed just after
    // itself.
    if (!is_digit(input_[index_++])) return fail_here(kInvalidNumber);
    while (index_ < input_.size() && is_digit(input_[index_])) ++index_;
  }
  const double value = parse_double(input_.substr(start, index_ - start));
  // Only overflow is refused; a value too small to represent reads as zero or a subnormal. For
  // example, "1e400" fails with its point at the end of the number.
  if (std::isinf(value)) return fail_here("number out of range");
  number.kind = Number::Kind::kFloat;
  number.float_value = value;
  return true;
}

// Called with any '-' already consumed by skip_value. Here a lone "-" at the end reads as "invalid
// number" at the end, where parse_number reports an EOF error.
bool Reader::skip_number() {
  // Grammar only: a skipped number's magnitude is never looked at.
  const char first = index_ < input_.size() ? input_[index_++] : '\0';
  if (first == '0') {
    if (index_ < input_.size() && is_digit(input_[index_])) return fail_after_peek(kInvalidNumber);
  } else if (first >= '1' && first <= '9') {
    while (index_ < input_.size() && is_digit(input_[index_])) ++index_;
  } else {
    return fail_here(kInvalidNumber);
  }
  if (index_ < input_.size() && input_[index_] == '.') {
    ++index_;
    const std::size_t digits_start = index_;
    while (index_ < input_.size() && is_digit(input_[index_])) ++index_;
    if (index_ == digits_start) return fail_after_peek(kInvalidNumber);
  }
  if (index_ < input_.size() && (input_[index_] == 'e' || input_[index_] == 'E')) {
    ++index_;
    if (index_ < input_.size() && (input_[index_] == '+' || input_[index_] == '-')) ++index_;
    const char digit = index_ < input_.size() ? input_[index_++] : '\0';
    if (!is_digit(digit)) return fail_here(kInvalidNumber);
    while (index_ < input_.size() && is_digit(input_[index_])) ++index_;
  }
  return true;
}

// The offending value is read in full so that the point falls just after it. For example, 42 where
// a string is expected gives "invalid type: integer `42`, expected a string". Any error inside
// that value is reported instead.
bool Reader::fail_invalid_type(std::string_view expected) {
  const int c = peek_after_white_space();
  std::string found;
  switch (c) {
    case -1:
      return fail_after_peek(kEofValue);
    case 'n':
    case 't':
    case 'f':
      if (!parse_literal(static_cast<char>(c))) return false;
      found = c == 'n' ? "null" : c == 't' ? "boolean `true`" : "boolean `false`";
      break;
    case '"': {
      ++index_;
      std::string_view text;
      // When reading from bytes, a string that is not valid UTF-8 fails here with "invalid unicode
      // code point" rather than with the type error.
      if (!parse_string(&scratch_, text, check_utf8_)) return false;
      found = describe_string(text);
      break;
    }
    case '[':
      // The bracket is not consumed, so fail_here places the error at the bracket itself.
      found = "sequence";  // Not entered: the error stands before the bracket.
      break;
    case '{':
      found = "map";
      break;
    default: {
      // A byte that can start no JSON value.
      if (c != '-' && !is_digit(c)) return fail_after_peek("expected value");
      Number number;
      if (!parse_number(number)) return false;
      found = describe_number(number);
      break;
    }
  }
  std::string message = "invalid type: ";
  message += found;
  message += ", expected ";
  message += expected;
  return fail_here(std::move(message));
}

bool Reader::read_text(std::string& out) {
  const int c = peek_after_white_space();
  if (c < 0) return fail_after_peek(kEofValue);
  if (c != '"') return fail_invalid_type("a string");
  ++index_;
  std::string_view text;
  if (!parse_string(&scratch_, text, check_utf8_)) return false;
  // Copied because `text` points into the input or into scratch_, which the next string read
  // overwrites.
  out.assign(text);
  return true;
}

bool Reader::read_null_if_present(bool& was_null) {
  // Only the first byte is peeked. When it is not 'n', true is returned with was_null false and
  // nothing consumed; any other word starting with n fails in parse_literal.
  was_null = peek_after_white_space() == 'n';
  return !was_null || parse_literal('n');
}

bool Reader::read_optional_text(std::string& out, bool& present) {
  bool was_null;
  if (!read_null_if_present(was_null)) return false;
  present = !was_null;
  // For null, `out` is left untouched and only `present` reports the absence.
  return was_null || read_text(out);
}

bool Reader::read_bool(bool& out) {
  const int c = peek_after_white_space();
  if (c < 0) return fail_after_peek(kEofValue);
  if (c != 't' && c != 'f') return fail_invalid_type("a boolean");
  // `out` is set from the first byte before the rest of the literal is checked.
  out = c == 't';
  return parse_literal(static_cast<char>(c));
}

bool Reader::read_unsigned(std::uint64_t& out, std::uint64_t max, std::string_view expected) {
  const int c = peek_after_white_space();
  if (c < 0) return fail_after_peek(kEofValue);
  // A '-' is accepted so that a negative number can be described in the error rather than reported
  // as the wrong type.
  if (c != '-' && !is_digit(c)) return fail_invalid_type(expected);
  Number number;
  if (!parse_number(number)) return false;
  if (number.kind == Number::Kind::kUnsigned && number.unsigned_value <= max) {
    out = number.unsigned_value;
    return true;
  }
  // Negative or too-large integers are the right type with the wrong value; floats are the wrong
  // type. For example, read_u16 on 70000 gives "invalid value: integer `70000`, expected u16", and
  // 1.5 gives "invalid type: floating point `1.5`, expected u16".
  const char* kind = number.kind == Number::Kind::kFloat ? "invalid type: " : "invalid value: ";
  std::string message = kind + describe_number(number);
  message += ", expected ";
  message += expected;
  return fail_here(std::move(message));
}

bool Reader::read_u16(std::uint16_t& out) {
  std::uint64_t value;
  if (!read_unsigned(value, UINT16_MAX, "u16")) return false;
  // read_unsigned has already checked the value against UINT16_MAX, so the cast keeps it whole.
  out = static_cast<std::uint16_t>(value);
  return true;
}

bool Reader::read_u64(std::uint64_t& out) { return read_unsigned(out, UINT64_MAX, "u64"); }

bool Reader::read_key(std::string_view& key) {
  // Consumes the opening quote. The key may point into scratch_, which the next string read or
  // skip_value replaces.
  ++index_;
  return parse_string(&scratch_, key, check_utf8_);
}

bool Reader::read_colon() {
  const int c = peek_after_white_space();
  if (c == ':') {
    ++index_;
    return true;
  }
  // The point is after the peeked byte; at the end it is "EOF while parsing an object".
  return fail_after_peek(c < 0 ? kEofObject : "expected `:`");
}

bool Reader::next_object_key(bool& first, bool& has_next) {
  int c = peek_after_white_space();
  // A closing brace is seen before any comma, so "{}" and the end after a member close normally.
  // The brace itself is left for end_object.
  if (c == '}') {
    has_next = false;
    return true;
  }
  if (c < 0) return fail_after_peek(kEofObject);
  // The first member needs no comma, and `first` is cleared as soon as one begins. After a comma,
  // a '}' is a trailing comma. For example, "{," fails with "key must be a string".
  if (c == ',' && !first) {
    ++index_;
    c = peek_after_white_space();
  } else if (first) {
    first = false;
  } else {
    return fail_after_peek("expected `,` or `}`");
  }
  // The key's quote is not consumed here; read_key does that.
  if (c == '"') {
    has_next = true;
    return true;
  }
  if (c == '}') return fail_after_peek(kTrailingComma);
  return fail_after_peek(c < 0 ? kEofValue : "key must be a string");
}

bool Reader::next_array_element(bool& first, bool& has_next) {
  int c = peek_after_white_space();
  if (c < 0) return fail_after_peek(kEofList);
  // Neither the ']' nor the first element is consumed; end_array and the value reader do that.
  has_next = c != ']';
  if (!has_next) return true;
  if (first) {
    first = false;
    return true;
  }
  if (c != ',') return fail_after_peek("expected `,` or `]`");
  ++index_;
  c = peek_after_white_space();
  // After a comma, "]" is a trailing comma; for example, "[1,]" is placed just after the bracket.
  if (c == ']') return fail_after_peek(kTrailingComma);
  if (c < 0) return fail_after_peek(kEofValue);
  return true;
}

bool Reader::end_object() {
  const int c = peek_after_white_space();
  // The brace is consumed even after an earlier failure, so place_error then puts an unplaced
  // error just after it.
  if (c == '}') {
    ++index_;
    return true;
  }
  if (c == ',') return fail_after_peek(kTrailingComma);
  return fail_after_peek(c < 0 ? kEofObject : kTrailingCharacters);
}

bool Reader::end_array() {
  const int c = peek_after_white_space();
  if (c == ']') {
    ++index_;
    return true;
  }
  // The comma is consumed and the next byte decides the message. For example, "[1,2,]" read as a
  // two-field record is a trailing comma placed after the ']', and "[1,2,3]" gives trailing
  // characters after the '3'.
  if (c == ',') {
    ++index_;
    return fail_after_peek(peek_after_white_space() == ']' ? kTrailingComma : kTrailingCharacters);
  }
  return fail_after_peek(c < 0 ? kEofList : kTrailingCharacters);
}

bool Reader::end_of_input() {
  return peek_after_white_space() < 0 || fail_after_peek(kTrailingCharacters);
}

bool Reader::skip_value() {
  // The brackets of the value being skipped are kept on a stack of bytes, so
  // depth costs memory, not recursion. `enclosing` is the innermost open
  // bracket once a member or element of it is under way.
  std::string& stack = scratch_;
  stack.clear();
  // -1 stands for no bracket.
  int enclosing = -1;
  for (;;) {
    const int c = peek_after_white_space();
    // Set only when this step opened a bracket.
    int frame = -1;
    switch (c) {
      case -1:
        return fail_after_peek(kEofValue);
      case 'n':
      case 't':
      case 'f':
        if (!parse_literal(static_cast<char>(c))) return false;
        break;
      case '-':
        ++index_;
        if (!skip_number()) return false;
        break;
      case '"': {
        ++index_;
        std::string_view unused;
        // Skipped strings are checked only against the grammar; their content is neither decoded
        // nor checked as UTF-8.
        if (!parse_string(nullptr, unused, false)) return false;
        break;
      }
      case '[':
      case '{':
        // The bracket whose member is under way is pushed, so the new one can become the
        // innermost.
        if (enclosing >= 0) stack.push_back(static_cast<char>(enclosing));
        enclosing = -1;
        ++index_;
        frame = c;
        break;
      default:
        if (!is_digit(c)) return fail_after_peek("expected value");
        if (!skip_number()) return false;
        break;
    }
    bool accept_comma;
    // A bracket just opened may close at once but takes no comma. After a scalar, the innermost
    // bracket decides what may follow, and with no bracket at all the scalar was the whole value.
    if (frame >= 0) {
      accept_comma = false;
    } else if (enclosing >= 0) {
      frame = enclosing;
      enclosing = -1;
      accept_comma = true;
    } else if (!stack.empty()) {
      frame = static_cast<unsigned char>(stack.back());
      stack.pop_back();
      accept_comma = true;
    } else {
      return true;
    }
    // Close as many brackets as stand here, then expect the next member.
    for (;;) {
      const int d = peek_after_white_space();
      if (d == ',' && accept_comma) {
        ++index_;
        break;
      }
      const bool closes = (d == ']' && frame == '[') || (d == '}' && frame == '{');
      if (!closes) {
        if (d < 0) return fail_after_peek(frame == '[' ? kEofList : kEofObject);
        if (accept_comma) {
          return fail_after_peek(frame == '[' ? "expected `,` or `]`" : "expected `,` or `}`");
        }
        // Neither a comma nor a closing bracket: a freshly opened container has a first member
        // here, which the next round reads.
        break;
      }
      ++index_;
      if (stack.empty()) return true;
      frame = static_cast<unsigned char>(stack.back());
      stack.pop_back();
      accept_comma = true;
    }
    // Each object member, whether after '{' or after a comma, must start with a key and a colon;
    // they are checked here, so the next round reads only its value.
    if (frame == '{') {
      const int d = peek_after_white_space();
      if (d != '"') return fail_after_peek(d < 0 ? kEofObject : "key must be a string");
      ++index_;
      std::string_view unused;
      if (!parse_string(nullptr, unused, false)) return false;
      if (!read_colon()) return false;
    }
    if (enclosing >= 0) stack.push_back(static_cast<char>(enclosing));
    enclosing = frame;
  }
}

std::string describe_string(std::string_view decoded) {
  std::string out = "string \"";
  // The text is taken code point by code point, and each branch appends its own form and moves on.
  for (std::size_t i = 0; i < decoded.size();) {
    const char32_t c = platform::next_code_point(decoded, i);
    switch (c) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\0':
        out += "\\0";
        continue;
      default:
        break;
    }
    if (needs_unicode_escape(c)) {
      char hex[16];
      const auto result = std::to_chars(hex, hex + sizeof hex, static_cast<std::uint32_t>(c), 16);
      out += "\\u{";
      out.append(hex, result.ptr);
      out += '}';
    } else {
      append_utf8(out, c);
    }
  }
  out += '"';
  return out;
}

std::string format_float(double value) {
  // Zero is handled here, keeping its sign, so the digit logic below never sees it.
  if (value == 0) return std::signbit(value) ? "-0.0" : "0.0";
  // The shortest digits that read back to the same double, as d.ddde±x.
  std::array<char, 64> buffer;
  // Scientific format with no precision gives the shortest digits that read back to the same
  // double, for example "1.5e+00".
  const auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value,
                                    std::chars_format::scientific);
  std::string_view text(buffer.data(), static_cast<std::size_t>(result.ptr - buffer.data()));
  std::string out;
  if (text.front() == '-') {
    out += '-';
    text.remove_prefix(1);
  }
  const std::size_t e = text.find('e');
  std::string digits(text.substr(0, e));
  std::erase(digits, '.');
  int exponent = 0;
  // std::from_chars takes no leading '+', so it is skipped; the scientific form always has an 'e'.
  std::from_chars(text.data() + e + 1 + (text[e + 1] == '+'), text.data() + text.size(), exponent);

  const double magnitude = std::fabs(value);
  // Between 1e-5 and 1e16 the plain decimal form is used. For example, "1e+02" becomes "100.0",
  // "1.5e+00" becomes "1.5", and "1e-03" becomes "0.001".
  if (magnitude >= 1e-5 && magnitude < 1e16) {
    if (exponent >= 0) {
      const auto integer_digits = static_cast<std::size_t>(exponent) + 1;
      if (digits.size() <= integer_digits) {
        out += digits;
        out.append(integer_digits - digits.size(), '0');
        out += ".0";
      } else {
        out += digits.substr(0, integer_digits);
        out += '.';
        out += digits.substr(integer_digits);
      }
    } else {
      out += "0.";
      out.append(static_cast<std::size_t>(-exponent - 1), '0');
      out += digits;
    }
    return out;
  }
  // Outside that range it is d.ddd with a signed exponent and no leading zeros. For example, 1e20
  // gives "1e+20" and 1.5e-7 gives "1.5e-7".
  out += digits[0];
  if (digits.size() > 1) {
    out += '.';
    out += digits.substr(1);
  }
  out += exponent < 0 ? "e-" : "e+";
  out += std::to_string(exponent < 0 ? -exponent : exponent);
  return out;
}

}  // namespace zelvorin::json

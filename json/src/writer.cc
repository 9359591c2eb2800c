/*
 * Writes JSON text: append_quoted escapes a string, and Writer builds objects and arrays in out_,
 * keeping depth_ for pretty indentation and first_, one flag per open container, so a comma goes
 * before every member but the first. Calls must nest: key or element only inside a begun
 * container, each end matching its begin.
 */
#include "zelvorin/json/writer.h"

#include <charconv>

#include "zelvorin/platform/text.h"

namespace zelvorin::json {

void append_quoted(std::string& out, std::string_view text) {
  out += '"';
  std::size_t run_start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    // Bytes from 0x20 up other than quote and backslash, UTF-8 bytes included, are copied later as
    // one run.
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text, run_start, i - run_start);
    run_start = i + 1;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += "\\u00";
        platform::append_hex(out, c);
    }
  }
  out.append(text, run_start, text.size() - run_start);
  out += '"';
}

void Writer::new_line() {
  out_ += '\n';
  out_.append(static_cast<std::size_t>(depth_) * 2, ' ');
}

void Writer::member_separator() {
  // Needs an open container: back() on an empty first_ is undefined.
  if (!first_.back()) out_ += ',';
  first_.back() = false;
  if (pretty_) new_line();
}

void Writer::begin_object() {
  out_ += '{';
  ++depth_;
  first_.push_back(true);
}

void Writer::key(std::string_view key) {
  member_separator();
  append_quoted(out_, key);
  out_ += pretty_ ? ": " : ":";
}

void Writer::end_object(bool empty) {
  // Depth drops before new_line, so the closing brace lines up with its opening line; `empty`
  // keeps "{}" together.
  --depth_;
  first_.pop_back();
  if (pretty_ && !empty) new_line();
  out_ += '}';
}

void Writer::begin_array() {
  out_ += '[';
  ++depth_;
  first_.push_back(true);
}

void Writer::element() { member_separator(); }

void Writer::end_array(bool empty) {
  --depth_;
  first_.pop_back();
  if (pretty_ && !empty) new_line();
  out_ += ']';
}

void Writer::number(std::uint64_t value) {
  char buffer[24];
  // 24 bytes hold the 20 digits of the largest uint64, so to_chars cannot run out of room.
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  out_.append(buffer, result.ptr);
}

}  // namespace zelvorin::json

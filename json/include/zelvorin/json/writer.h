// The JSON writer behind the compact and pretty record forms.
//
// Memory output cannot fail and every value the records hold has a JSON form,
// so writing never fails. Texts are written as their UTF-8 bytes with only the
// escapes JSON requires.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zelvorin::json {

// Appends `text` as a JSON string: a quote and a backslash get a backslash,
// 0x08, 0x09, 0x0A, 0x0C and 0x0D become \b \t \n \f \r, other bytes below
// 0x20 become \u00xx with lower-case digits; everything else is unchanged.
void append_quoted(std::string& out, std::string_view text);

class Writer {
 public:
  enum class Style { kCompact, kPretty };

  explicit Writer(Style style) : pretty_(style == Style::kPretty) {}

  void begin_object();
  void key(std::string_view key);
  void end_object(bool empty);
  void begin_array();
  void element();
  void end_array(bool empty);

  void text(std::string_view text) { append_quoted(out_, text); }
  void number(std::uint64_t value);
  void boolean(bool value) { out_ += value ? "true" : "false"; }
  void null() { out_ += "null"; }

  std::string take() { return std::move(out_); }

 private:
  void member_separator();
  void new_line();

  std::string out_;
  bool pretty_;
  int depth_ = 0;
  std::vector<bool> first_;  // Per open container: no member written yet.
};

}  // namespace zelvorin::json

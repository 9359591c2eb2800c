#include "zelvorin/client/console_logger.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <exception>

#include "zelvorin/platform/file_system.h"
#include "zelvorin/platform/text.h"

namespace zelvorin::client {
namespace {

constexpr std::string_view kReset = "\x1b[0m";
constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kItalic = "\x1b[3m";

// The level's five-column text and its colour, for the levels that pass the
// filter (INFO and above, in Level's order); no other level is formatted.
struct LevelStyle {
  std::string_view text;
  std::string_view colour;
};
constexpr LevelStyle kLevelStyles[] = {
    {" INFO", "\x1b[32m"},
    {" WARN", "\x1b[33m"},
    {"ERROR", "\x1b[31m"},
};

// Requires: passes_filter(level).
const LevelStyle& style_of(Level level) {
  return kLevelStyles[static_cast<int>(level) - static_cast<int>(Level::kInfo)];
}

void append_padded(std::string& out, long long value, int width) {
  char digits[24];
  const int length = std::snprintf(digits, sizeof digits, "%0*lld", width, value);
  out.append(digits, static_cast<std::size_t>(length));
}

// "YYYY-MM-DDTHH:MM:SS.ffffffZ" in UTC, microseconds truncated.
void append_timestamp(std::string& out, std::chrono::system_clock::time_point timestamp) {
  using namespace std::chrono;
  // floor, not a cast: a cast truncates towards zero, which would be wrong for
  // a time before 1970.
  const sys_days day = floor<days>(timestamp);
  const year_month_day date(day);
  const hh_mm_ss time(floor<microseconds>(timestamp - day));
  append_padded(out, static_cast<int>(date.year()), 4);
  out += '-';
  append_padded(out, static_cast<unsigned>(date.month()), 2);
  out += '-';
  append_padded(out, static_cast<unsigned>(date.day()), 2);
  out += 'T';
  append_padded(out, time.hours().count(), 2);
  out += ':';
  append_padded(out, time.minutes().count(), 2);
  out += ':';
  append_padded(out, time.seconds().count(), 2);
  out += '.';
  append_padded(out, time.subseconds().count(), 6);
  out += 'Z';
}

void append_wrapped(std::string& out, std::string_view before, std::string_view text, bool colour) {
  if (colour) out += before;
  out += text;
  if (colour) out += kReset;
}

}  // namespace

bool colour_wanted(const char* no_color_value) {
  if (no_color_value == nullptr || *no_color_value == '\0') return true;
  // A value that is not valid Unicode does not count as set.
  return !platform::is_valid_utf8(no_color_value);
}

bool passes_filter(Level level) { return level >= Level::kInfo; }

std::string format_log_line(std::chrono::system_clock::time_point timestamp, Level level,
                            std::string_view message, std::span<const Field> fields, bool colour) {
  if (!passes_filter(level)) std::terminate();  // Filtered levels have no style.
  std::string line;
  line.reserve(64 + message.size());
  if (colour) line += kDim;
  append_timestamp(line, timestamp);
  if (colour) line += kReset;
  line += ' ';
  append_wrapped(line, style_of(level).colour, style_of(level).text, colour);
  line += ' ';
  line += message;
  for (const Field& field : fields) {
    // Fields named "log." describe where a record was made (its file, its
    // target), which is noise on the console.
    if (field.name.starts_with("log.")) continue;
    line += ' ';
    append_wrapped(line, kItalic, field.name, colour);
    append_wrapped(line, kDim, "=", colour);
    if (const bool* truth = std::get_if<bool>(&field.value)) {
      line += *truth ? "true" : "false";
    } else {
      line += std::get<std::string>(field.value);
    }
  }
  line += '\n';
  return line;
}

void ConsoleLogger::log(Level level, std::string_view message, std::span<const Field> fields) {
  if (!passes_filter(level)) return;
  std::lock_guard lock(write_mutex_);
  const std::string line =
      format_log_line(std::chrono::system_clock::now(), level, message, fields, colour_);
  Status written = platform::write_all_to_fd(fd_, line);
  if (!written) {
    // Logging never fails the work that logs: the line is lost, the user is
    // told once for this line, and the program goes on, to end with a
    // failure once its work is done.
    lost_a_line_.store(true, std::memory_order_release);
    std::string report = "zelvorin-client-gui: failed to write a log line to standard output: ";
    report += written.error().display();
    report += '\n';
    (void)platform::write_all_to_fd(STDERR_FILENO, report);
  }
}

void ConsoleLogger::log(Level level, std::string_view /*target: not shown on the console*/,
                        std::string_view message, std::span<const Field> fields) {
  log(level, message, fields);
}

void ConsoleLogger::close_for_exit() { write_mutex_.lock(); }

void install_console_logger() {
  // Never freed: other threads may log until the very end of the process.
  static auto* logger = new ConsoleLogger(STDOUT_FILENO, colour_wanted(std::getenv("NO_COLOR")));
  platform::install_log_sink(*logger);
}

void log_info(std::string_view message, std::initializer_list<Field> fields) {
  platform::log_event(Level::kInfo, kClientLogTarget, message, fields);
}

}  // namespace zelvorin::client

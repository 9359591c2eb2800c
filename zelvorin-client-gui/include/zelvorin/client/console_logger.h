// The process-wide console log: structured events (a level, a target, a
// message and named fields) become one formatted line each on standard output.
//
// install_console_logger() runs once, first thing in main. From then on any
// thread may emit events. Only INFO, WARN and ERROR pass; the filter is fixed
// and nothing in the environment changes it. The only setting read from
// outside is NO_COLOR, once, at installation.
#pragma once

#include <chrono>
#include <initializer_list>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace zelvorin::client {

// From the most verbose to the most severe; the order is what the filter uses.
enum class Level { kTrace, kDebug, kInfo, kWarn, kError };

// One named field of an event: a truth value or a text. A field keeps its own
// copies, so a list of fields may be built ahead and outlive the texts it was
// made from.
struct Field {
  Field(std::string_view name, bool value) : name(name), value(value) {}
  Field(std::string_view name, std::string_view value) : name(name), value(std::string(value)) {}
  // Without this, a string literal would pick the bool constructor.
  Field(std::string_view name, const char* value) : name(name), value(std::string(value)) {}

  std::string name;
  std::variant<bool, std::string> value;
};

// The target of every event of the program's own.
inline constexpr std::string_view kClientLogTarget = "zelvorin_client_gui";

// Installs the console logger for the whole process. A second call is a
// programming fault and ends the process through std::terminate.
//
// It also sets SIGPIPE to be ignored: a closed standard output must turn into
// a failed write that the logger reports, not into the end of the process.
void install_console_logger();

// Emits one event. Before install_console_logger() events go nowhere. The
// target names the emitting module; the console line does not show it.
void log_event(Level level, std::string_view target, std::string_view message,
               std::initializer_list<Field> fields = {});

// An INFO event of the program's own (target kClientLogTarget).
void log_info(std::string_view message, std::initializer_list<Field> fields = {});

// Logs a record made by another module under that module's target: the
// level maps one to one, records below INFO are dropped before any
// formatting, and the line shows the level and message only. It is meant for
// the records of the platform's HTTPS and TLS code, but nothing routes any
// records here yet.
void forward_platform_record(Level level, std::string_view target, std::string_view message);

// True when colour escapes are wanted, given the value of NO_COLOR (nullptr
// when the variable is absent): only a non-empty, valid UTF-8 value turns
// colour off.
bool colour_wanted(const char* no_color_value);

// True for the levels that the fixed "info" filter lets through.
bool passes_filter(Level level);

// The complete console line of one event, final line feed included: the UTC
// time stamp with microseconds (truncated), the level in five columns, the
// message, then " name=value" for each field whose name does not begin with
// "log.". With `colour`, the time stamp, the level, each field name and each
// "=" are wrapped in their SGR escape sequences. Requires: passes_filter(level);
// events below INFO are dropped before formatting, so formatting one is a
// programming fault and ends the process through std::terminate.
std::string format_log_line(std::chrono::system_clock::time_point timestamp, Level level,
                            std::string_view message, std::span<const Field> fields, bool colour);

// Writes formatted lines to one descriptor. The process-wide logger is one of
// these on standard output; tests make their own on a file.
class ConsoleLogger {
 public:
  ConsoleLogger(int fd, bool colour) : fd_(fd), colour_(colour) {}
  ConsoleLogger(const ConsoleLogger&) = delete;
  ConsoleLogger& operator=(const ConsoleLogger&) = delete;

  // Formats the event (if it passes the filter) and writes it with one write
  // call while holding the lock, so lines of different threads never mix. A
  // failed write loses the line and is reported on standard error.
  void log(Level level, std::string_view message, std::span<const Field> fields);

 private:
  const int fd_;
  const bool colour_;
  std::mutex write_mutex_;
};

}  // namespace zelvorin::client

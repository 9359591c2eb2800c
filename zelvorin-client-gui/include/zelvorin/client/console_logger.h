// The process-wide console log: structured events (a level, a target, a
// message and named fields) become one formatted line each on standard output.
//
// install_console_logger() runs once, first thing in main. From then on any
// thread may emit events. Only INFO, WARN and ERROR pass; the filter is fixed
// and nothing in the environment changes it. The only setting read from
// outside is NO_COLOR, once, at installation.
#pragma once

#include <atomic>
#include <chrono>
#include <initializer_list>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "zelvorin/platform/log.h"

namespace zelvorin::client {

using Level = platform::LogLevel;
using Field = platform::LogField;

// The target of every event of the program's own.
inline constexpr std::string_view kClientLogTarget = platform::kProgramLogTarget;

// Installs the console logger as the process's log sink, so that events of
// every layer become lines on standard output. A second call is a
// programming fault and ends the process through std::terminate.
//
// Requires: SIGPIPE is ignored (main does it first), so that a standard
// output whose reader is gone turns into a failed write that the logger
// reports rather than the end of the process.
void install_console_logger();

// Events of any layer, the platform's own included, are emitted with
// platform::log_event; before install_console_logger() they go nowhere. The
// target names the emitting module; the console line does not show it, and a
// record below INFO is dropped before it is formatted.

// An INFO event of the program's own (target kClientLogTarget).
void log_info(std::string_view message, std::initializer_list<Field> fields = {});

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
class ConsoleLogger : public platform::LogSink {
 public:
  ConsoleLogger(int fd, bool colour) : fd_(fd), colour_(colour) {}
  ConsoleLogger(const ConsoleLogger&) = delete;
  ConsoleLogger& operator=(const ConsoleLogger&) = delete;

  // Formats the event (if it passes the filter) and writes it with one write
  // call. The time stamp is taken and the line written under one lock, so
  // lines of different threads never mix and never appear out of time order.
  // A failed write loses the line, is reported on standard error and is
  // remembered (lost_a_line), so that the program ends with a failure once
  // its work is done.
  void log(Level level, std::string_view message, std::span<const Field> fields);
  void log(Level level, std::string_view target, std::string_view message,
           std::span<const Field> fields) override;
  // Lines go straight to the descriptor, so there is nothing to flush: the
  // lock is taken and kept, so that no line is cut by the end of the process.
  void close_for_exit() override;
  bool lost_a_line() const override { return lost_a_line_.load(std::memory_order_acquire); }

 private:
  const int fd_;
  const bool colour_;
  std::mutex write_mutex_;
  std::atomic<bool> lost_a_line_ = false;
};

}  // namespace zelvorin::client

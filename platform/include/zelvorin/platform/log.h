// The process-wide logging seam: structured events (a level, a target, a
// message and named fields) handed to the one sink that the program installs.
//
// Every layer logs through here, the program itself and the code below it
// (the update pass), so none of them needs to know the console logger that
// turns events into lines. The HTTPS client logs nothing of its own: libcurl's
// debug output stays off. Before a sink is installed events go nowhere.
//
// Logging never stops the work that logs: a line that cannot be written is
// lost and the work goes on. The loss shows at the end instead, in the exit
// code (exit_code_after_log), so that a script never takes a run whose output
// went missing for a success.
#pragma once

#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace zelvorin::platform {

// From the most verbose to the most severe.
enum class LogLevel { kTrace, kDebug, kInfo, kWarn, kError };

// One named field of an event: a truth value or a text. A field keeps its own
// copies, so a list of fields may be built ahead and outlive the texts it was
// made from.
struct LogField {
  LogField(std::string_view name, bool value) : name(name), value(value) {}
  LogField(std::string_view name, std::string_view value) : name(name), value(std::string(value)) {}
  // Without this, a string literal would pick the bool constructor.
  LogField(std::string_view name, const char* value) : name(name), value(std::string(value)) {}

  std::string name;
  std::variant<bool, std::string> value;
};

// The target of every event of the program's own, whichever layer emits it.
inline constexpr std::string_view kProgramLogTarget = "zelvorin_client_gui";

class LogSink {
 public:
  virtual ~LogSink() = default;
  // Called from any thread; the sink does its own locking.
  virtual void log(LogLevel level, std::string_view target, std::string_view message,
                   std::span<const LogField> fields) = 0;
  // Waits until no line is being written and lets no other line start, for
  // good: the process is about to end.
  virtual void close_for_exit() = 0;
  // True once a line could not be written whole. Called from any thread,
  // also while close_for_exit holds the sink, so it takes no lock of the
  // sink's.
  virtual bool lost_a_line() const = 0;
};

// Installs the sink for the whole process. It must live until the process
// ends (other threads may log to the very end) and is never replaced: a
// second installation is a programming fault and ends the process.
void install_log_sink(LogSink& sink);

// Hands one event to the installed sink, if any.
void log_event(LogLevel level, std::string_view target, std::string_view message,
               std::initializer_list<LogField> fields = {});

// The exit code to end with, given the one the work chose: `code`, or 1 in
// place of 0 once the installed sink has lost a line. A failure's own code
// stays as it is.
int exit_code_after_log(int code);

// Ends the process with exit_code_after_log(code) once every log line begun
// is whole on standard output (or lost, and counted). It ends at once,
// without the exit-time teardown (static destructors, atexit handlers of the
// libraries): another thread may still be inside a TLS handshake or a
// transfer, and tearing the libraries down under it would crash it or report
// false leaks.
[[noreturn]] void flush_log_and_exit(int code);

}  // namespace zelvorin::platform

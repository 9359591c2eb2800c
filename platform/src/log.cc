#include "zelvorin/platform/log.h"

#include <unistd.h>

#include <atomic>
#include <exception>

namespace zelvorin::platform {
namespace {

std::atomic<LogSink*> g_sink = nullptr;

}  // namespace

void install_log_sink(LogSink& sink) {
  LogSink* expected = nullptr;
  if (!g_sink.compare_exchange_strong(expected, &sink, std::memory_order_acq_rel)) {
    std::terminate();  // Installing twice is a bug.
  }
}

void log_event(LogLevel level, std::string_view target, std::string_view message,
               std::initializer_list<LogField> fields) {
  if (LogSink* sink = g_sink.load(std::memory_order_acquire)) {
    sink->log(level, target, message, std::span<const LogField>(fields.begin(), fields.size()));
  }
}

int exit_code_after_log(int code) {
  LogSink* sink = g_sink.load(std::memory_order_acquire);
  return code == 0 && sink != nullptr && sink->lost_a_line() ? 1 : code;
}

void flush_log_and_exit(int code) {
  // Closed first, so that a line being written when the end came counts.
  if (LogSink* sink = g_sink.load(std::memory_order_acquire)) sink->close_for_exit();
  ::_exit(exit_code_after_log(code));
}

}  // namespace zelvorin::platform

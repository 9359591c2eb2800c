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

void flush_log_and_exit(int code) {
  if (LogSink* sink = g_sink.load(std::memory_order_acquire)) sink->close_for_exit();
  ::_exit(code);
}

}  // namespace zelvorin::platform

// A real local execution service on the loopback address, for tests and for
// trying the client by hand.
//
// It speaks the service's side of the protocol over real TCP: one connection
// per request, a request line ended by a line feed, an answer. What it answers
// is set by the test, including the ways a broken service misbehaves, so the
// client's error paths meet the same kernel behaviour they meet in use.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "zelvorin/chained_error.h"
#include "zelvorin/platform/unique_fd.h"

namespace zelvorin::client::testing {

// What the service does with a connection.
class ServiceAction {
 public:
  // Reads the request line, sends `bytes` exactly as given, then closes.
  static ServiceAction answer(std::string bytes);
  // Closes at once without reading or answering. The close is orderly (the
  // client sees the end of the stream, never a reset), whether or not the
  // request has already arrived.
  static ServiceAction close_at_once();
  // Reads the request line, then sends nothing and holds the connection
  // until the client closes it or the service stops.
  static ServiceAction never_answer();
  // Reads the request line, then sends bytes without any line feed until the
  // client closes the connection or the service stops.
  static ServiceAction endless_answer();
  // Reads the request line, then resets the connection (SO_LINGER 0), so the
  // client's read fails with ECONNRESET.
  static ServiceAction reset();

  enum class Kind { kAnswer, kCloseAtOnce, kNeverAnswer, kEndlessAnswer, kReset };
  Kind kind() const { return kind_; }
  const std::string& answer_bytes() const { return answer_; }

 private:
  explicit ServiceAction(Kind kind, std::string answer = {})
      : kind_(kind), answer_(std::move(answer)) {}

  Kind kind_;
  std::string answer_;
};

class ExecutionServiceFixture {
 public:
  struct Options {
    // 0 takes an ephemeral port; port() tells which.
    std::uint16_t port = 0;
    // Called on the service's thread with each request line as soon as it
    // has been read, before the service acts on it.
    std::function<void(std::string_view)> on_request;
  };

  // Listens on 127.0.0.1 and serves connections one at a time on a thread of
  // its own, acting on each by `action` until set_action changes it.
  [[nodiscard]] static Result<std::unique_ptr<ExecutionServiceFixture>> start(ServiceAction action,
                                                                              Options options);
  [[nodiscard]] static Result<std::unique_ptr<ExecutionServiceFixture>> start(
      ServiceAction action) {
    return start(std::move(action), Options{});
  }

  // Stops promptly, whatever a connection is doing, and joins the thread;
  // every descriptor is closed.
  ~ExecutionServiceFixture();
  ExecutionServiceFixture(const ExecutionServiceFixture&) = delete;
  ExecutionServiceFixture& operator=(const ExecutionServiceFixture&) = delete;

  std::uint16_t port() const { return port_; }
  // "127.0.0.1:<port>", the text the client connects to.
  std::string address() const;

  // Applies to connections accepted from now on.
  void set_action(ServiceAction action);

  // The request bytes of every connection that was read, in order: up to and
  // including the first line feed, or what came before the client closed or
  // the read limits were reached.
  std::vector<std::string> requests() const;

  // Waits until the service has closed `count` connections since it started,
  // or until `timeout` has passed; true in the first case. A client has its
  // answer before the service closes its end of the connection, so a test
  // that counts this process's descriptors waits for the close first.
  [[nodiscard]] bool wait_for_closed_connections(std::size_t count,
                                                 std::chrono::milliseconds timeout) const;

 private:
  using Fd = platform::UniqueFd;

  ExecutionServiceFixture(Fd listener, Fd stop_event, std::uint16_t port, ServiceAction action,
                          Options options);

  void serve();
  void handle(Fd connection);
  std::string read_request(int connection);
  bool send_all(int connection, std::string_view bytes,
                std::chrono::steady_clock::time_point deadline);
  void wait_for_close(int connection);

  Fd listener_;
  Fd stop_event_;  // An eventfd; becomes readable when the service stops.
  std::uint16_t port_;
  std::function<void(std::string_view)> on_request_;

  mutable std::mutex mutex_;
  mutable std::condition_variable connection_closed_;
  ServiceAction action_;                // Guarded by mutex_.
  std::vector<std::string> requests_;   // Guarded by mutex_.
  std::size_t closed_connections_ = 0;  // Guarded by mutex_.

  std::thread thread_;  // Last, so it starts after everything it uses.
};

}  // namespace zelvorin::client::testing

#include "testing/execution_service_fixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <utility>

namespace zelvorin::client::testing {
namespace {

using Clock = std::chrono::steady_clock;

// A request line longer than this, or slower than this, is taken as it
// stands: the service serves one connection at a time and must never be held
// by a client that misbehaves.
constexpr std::size_t kMaxRequestBytes = 1 << 20;
constexpr auto kRequestTimeLimit = std::chrono::seconds(10);
// How long an answer may take to leave when the client does not read it.
constexpr auto kAnswerTimeLimit = std::chrono::seconds(10);

enum class Wake { kReady, kStop, kTimeOut };

// Waits for `events` on `fd`, for the stop event, or for `deadline`. Errors
// and hang-ups of `fd` count as ready: the next call on it reports them.
Wake wait(int fd, short events, int stop_event, Clock::time_point deadline) {
  for (;;) {
    int timeout = -1;
    if (deadline != Clock::time_point::max()) {
      const Clock::time_point now = Clock::now();
      if (now >= deadline) return Wake::kTimeOut;
      timeout = static_cast<int>(std::min<long long>(
          std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count(), INT_MAX));
    }
    pollfd entries[2] = {{.fd = fd, .events = events, .revents = 0},
                         {.fd = stop_event, .events = POLLIN, .revents = 0}};
    const int ready = ::poll(entries, 2, timeout);
    if (ready < 0 && errno != EINTR) return Wake::kStop;  // Cannot wait: give up on it.
    if (ready <= 0) continue;
    if (entries[1].revents != 0) return Wake::kStop;
    return Wake::kReady;
  }
}

}  // namespace

ServiceAction ServiceAction::answer(std::string bytes) {
  return ServiceAction(Kind::kAnswer, std::move(bytes));
}
ServiceAction ServiceAction::close_at_once() { return ServiceAction(Kind::kCloseAtOnce); }
ServiceAction ServiceAction::never_answer() { return ServiceAction(Kind::kNeverAnswer); }
ServiceAction ServiceAction::endless_answer() { return ServiceAction(Kind::kEndlessAnswer); }
ServiceAction ServiceAction::reset() { return ServiceAction(Kind::kReset); }

Result<std::unique_ptr<ExecutionServiceFixture>> ExecutionServiceFixture::start(
    ServiceAction action, Options options) {
  const std::string where = "cannot listen on 127.0.0.1:" + std::to_string(options.port);
  Fd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (listener.get() < 0) return fail(ChainedError::last_os_error().context(where));
  // Lets the hand-started service come back on its fixed port at once,
  // while connections of its previous run still wait out TIME_WAIT.
  const int on = 1;
  ::setsockopt(listener.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);

  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(options.port);
  socklen_t length = sizeof address;
  if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), length) != 0 ||
      ::listen(listener.get(), 16) != 0 ||
      ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return fail(ChainedError::last_os_error().context(where));
  }

  Fd stop_event(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (stop_event.get() < 0) return fail(ChainedError::last_os_error().context(where));

  return std::unique_ptr<ExecutionServiceFixture>(
      new ExecutionServiceFixture(std::move(listener), std::move(stop_event),
                                  ntohs(address.sin_port), std::move(action), std::move(options)));
}

ExecutionServiceFixture::ExecutionServiceFixture(Fd listener, Fd stop_event, std::uint16_t port,
                                                 ServiceAction action, Options options)
    : listener_(std::move(listener)),
      stop_event_(std::move(stop_event)),
      port_(port),
      on_request_(std::move(options.on_request)),
      action_(std::move(action)) {
  thread_ = std::thread([this] { serve(); });
}

ExecutionServiceFixture::~ExecutionServiceFixture() {
  const std::uint64_t one = 1;
  // Every wait of the service thread includes the stop event, so this ends
  // whatever it is doing.
  [[maybe_unused]] const ssize_t written = ::write(stop_event_.get(), &one, sizeof one);
  thread_.join();
}

std::string ExecutionServiceFixture::address() const {
  return "127.0.0.1:" + std::to_string(port_);
}

void ExecutionServiceFixture::set_action(ServiceAction action) {
  std::lock_guard lock(mutex_);
  action_ = std::move(action);
}

std::vector<std::string> ExecutionServiceFixture::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

bool ExecutionServiceFixture::wait_for_closed_connections(std::size_t count,
                                                          std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return connection_closed_.wait_for(lock, timeout, [&] { return closed_connections_ >= count; });
}

void ExecutionServiceFixture::serve() {
  for (;;) {
    if (wait(listener_.get(), POLLIN, stop_event_.get(), Clock::time_point::max()) == Wake::kStop) {
      return;
    }
    Fd connection(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (connection.get() >= 0) {
      handle(std::move(connection));  // Closes the connection on its way out.
      {
        std::lock_guard lock(mutex_);
        ++closed_connections_;
      }
      connection_closed_.notify_all();
      continue;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED) {
      continue;
    }
    // Out of descriptors or memory: pause instead of spinning on the
    // connection that keeps the listener readable.
    if (wait(stop_event_.get(), POLLIN, stop_event_.get(),
             Clock::now() + std::chrono::milliseconds(10)) == Wake::kStop) {
      return;
    }
  }
}

void ExecutionServiceFixture::handle(Fd connection) {
  ServiceAction action = [this] {
    std::lock_guard lock(mutex_);
    return action_;
  }();

  if (action.kind() == ServiceAction::Kind::kCloseAtOnce) {
    // The end of stream goes out first. A plain close with the request still
    // unread would send a reset instead, and the client would see a reset or
    // an end of stream depending on timing.
    ::shutdown(connection.get(), SHUT_WR);
    return;
  }

  std::string request = read_request(connection.get());
  {
    std::lock_guard lock(mutex_);
    requests_.push_back(request);
  }
  if (on_request_) on_request_(request);

  switch (action.kind()) {
    case ServiceAction::Kind::kAnswer:
      send_all(connection.get(), action.answer_bytes(), Clock::now() + kAnswerTimeLimit);
      break;
    case ServiceAction::Kind::kNeverAnswer:
      wait_for_close(connection.get());
      break;
    case ServiceAction::Kind::kEndlessAnswer: {
      const std::string chunk(4096, 'x');
      while (send_all(connection.get(), chunk, Clock::time_point::max())) {
      }
      break;
    }
    case ServiceAction::Kind::kReset: {
      const linger abort_on_close{.l_onoff = 1, .l_linger = 0};
      ::setsockopt(connection.get(), SOL_SOCKET, SO_LINGER, &abort_on_close, sizeof abort_on_close);
      break;
    }
    case ServiceAction::Kind::kCloseAtOnce:
      break;
  }
}

std::string ExecutionServiceFixture::read_request(int connection) {
  const Clock::time_point deadline = Clock::now() + kRequestTimeLimit;
  std::string request;
  char chunk[4096];
  while (request.size() < kMaxRequestBytes) {
    if (wait(connection, POLLIN, stop_event_.get(), deadline) != Wake::kReady) break;
    const ssize_t received = ::recv(connection, chunk, sizeof chunk, 0);
    if (received < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (received <= 0) break;
    const std::size_t old_size = request.size();
    request.append(chunk, static_cast<std::size_t>(received));
    if (const std::size_t feed = request.find('\n', old_size); feed != std::string::npos) {
      request.resize(feed + 1);
      break;
    }
  }
  return request;
}

bool ExecutionServiceFixture::send_all(int connection, std::string_view bytes,
                                       Clock::time_point deadline) {
  while (!bytes.empty()) {
    const ssize_t sent = ::send(connection, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent >= 0) {
      bytes.remove_prefix(static_cast<std::size_t>(sent));
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (wait(connection, POLLOUT, stop_event_.get(), deadline) != Wake::kReady) return false;
    } else if (errno != EINTR) {
      return false;  // The client has gone.
    }
  }
  return true;
}

void ExecutionServiceFixture::wait_for_close(int connection) {
  char scratch[4096];
  while (wait(connection, POLLIN, stop_event_.get(), Clock::time_point::max()) == Wake::kReady) {
    const ssize_t received = ::recv(connection, scratch, sizeof scratch, 0);
    if (received == 0) return;
    if (received < 0 && errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) return;
  }
}

}  // namespace zelvorin::client::testing

#include "zelvorin/platform/tcp_stream.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdint>
#include <cstring>
#include <optional>
#include <utility>

#include "zelvorin/platform/text.h"

namespace zelvorin::platform {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kReadBufferSize = 8192;

// A point in time after which an operation gives up. Built once per call so
// that a sequence of waits shares one budget instead of restarting it.
class Deadline {
 public:
  explicit Deadline(std::chrono::milliseconds timeout) {
    const Clock::time_point now = Clock::now();
    // Saturate instead of overflowing when a caller passes a huge limit.
    if (timeout >
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - now)) {
      at_ = Clock::time_point::max();
    } else {
      at_ = now + timeout;
    }
  }

  bool expired() const { return Clock::now() >= at_; }

  // Milliseconds left, rounded up so that a wait never ends just before the
  // deadline and spins; capped to what poll accepts.
  int poll_timeout() const {
    const Clock::time_point now = Clock::now();
    if (now >= at_) return 0;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(at_ - now).count();
    return static_cast<int>(std::min<decltype(left)>(left, INT_MAX));
  }

 private:
  Clock::time_point at_;
};

// Waits until `fd` reports one of `events` (or an error or hang-up, which the
// next system call on the socket turns into its errno).
[[nodiscard]] Status wait_for(int fd, short events, const Deadline& deadline) {
  for (;;) {
    const int timeout = deadline.poll_timeout();
    if (timeout == 0) return fail(ChainedError::os(ETIMEDOUT));
    pollfd entry{.fd = fd, .events = events, .revents = 0};
    const int ready = ::poll(&entry, 1, timeout);
    if (ready > 0) return {};
    if (ready < 0 && errno != EINTR) return fail(ChainedError::last_os_error());
    // Time-out of this wait (it may have been capped) or a signal: recompute.
  }
}

// Parses "a.b.c.d:port". inet_pton accepts only the four-part dotted decimal
// form without leading zeros, so "127.1" or "0x7f.0.0.1" cannot slip through.
std::optional<sockaddr_in> parse_ipv4_socket_address(std::string_view text) {
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string host(text.substr(0, colon));
  const std::string_view port_text = text.substr(colon + 1);

  sockaddr_in address{};
  address.sin_family = AF_INET;
  if (::inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1) return std::nullopt;

  std::uint16_t port = 0;
  const char* first = port_text.data();
  const char* last = first + port_text.size();
  // from_chars takes neither a sign nor white space, and reports a value
  // above 65535 as out of range.
  const auto [end, error] = std::from_chars(first, last, port);
  if (port_text.empty() || error != std::errc() || end != last) return std::nullopt;
  address.sin_port = htons(port);
  return address;
}

}  // namespace

Result<TcpStream> TcpStream::connect(std::string_view address, std::chrono::milliseconds timeout) {
  const std::optional<sockaddr_in> target = parse_ipv4_socket_address(address);
  if (!target) return fail(ChainedError::message("invalid socket address syntax"));
  const Deadline deadline(timeout);

  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return fail(ChainedError::last_os_error());
  TcpStream stream(fd);  // Closes the socket on every failure below.

  if (::connect(fd, reinterpret_cast<const sockaddr*>(&*target), sizeof *target) == 0) {
    return stream;
  }
  // A non-blocking connect interrupted by a signal keeps going in the
  // background, exactly like one in progress.
  if (errno != EINPROGRESS && errno != EINTR) return fail(ChainedError::last_os_error());

  if (Status ready = wait_for(fd, POLLOUT, deadline); !ready) return fail(std::move(ready.error()));
  int error = 0;
  socklen_t length = sizeof error;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) {
    return fail(ChainedError::last_os_error());
  }
  if (error != 0) return fail(ChainedError::os(error));
  return stream;
}

Status TcpStream::write_all(std::string_view bytes, std::chrono::milliseconds timeout) {
  const Deadline deadline(timeout);
  while (!bytes.empty()) {
    // MSG_NOSIGNAL: a peer that has closed gives EPIPE here instead of a
    // SIGPIPE that would end the whole process.
    const ssize_t sent = ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent >= 0) {
      bytes.remove_prefix(static_cast<std::size_t>(sent));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return fail(ChainedError::last_os_error());
    if (Status ready = wait_for(fd_.get(), POLLOUT, deadline); !ready) return ready;
  }
  return {};
}

LineReader::LineReader(TcpStream& stream) : stream_(stream), buffer_(kReadBufferSize) {}

Result<std::string> LineReader::read_line(std::size_t max_bytes,
                                          std::chrono::milliseconds timeout) {
  const Deadline deadline(timeout);
  std::string line;  // Holds no line feed until the last append.
  for (;;) {
    if (begin_ < end_) {
      const char* start = buffer_.data() + begin_;
      const std::size_t available = end_ - begin_;
      const char* feed = static_cast<const char*>(std::memchr(start, '\n', available));
      const std::size_t take =
          feed != nullptr ? static_cast<std::size_t>(feed - start) + 1 : available;
      const std::size_t before_feed = feed != nullptr ? take - 1 : take;
      // Refuse as soon as the limit is passed rather than after reading on.
      if (before_feed > max_bytes - line.size()) return fail(ChainedError::os(EMSGSIZE));
      line.append(start, take);
      begin_ += take;
      if (feed != nullptr) break;
    }
    if (end_of_stream_) break;
    // Checked before every further read, not only before waits: a peer that
    // streams without pause would otherwise never meet the deadline.
    if (deadline.expired()) return fail(ChainedError::os(ETIMEDOUT));

    const ssize_t received = ::recv(stream_.fd_.get(), buffer_.data(), buffer_.size(), 0);
    if (received > 0) {
      begin_ = 0;
      end_ = static_cast<std::size_t>(received);
    } else if (received == 0) {
      end_of_stream_ = true;
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (Status ready = wait_for(stream_.fd_.get(), POLLIN, deadline); !ready) {
        return fail(std::move(ready.error()));
      }
    } else if (errno != EINTR) {
      return fail(ChainedError::last_os_error());
    }
  }
  // Validated once the line is whole: a character may be split between two
  // reads, so a partial line can look malformed when it is not.
  if (!is_valid_utf8(line))
    return fail(ChainedError::message("stream did not contain valid UTF-8"));
  return line;
}

}  // namespace zelvorin::platform

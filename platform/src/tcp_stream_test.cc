#include "zelvorin/platform/tcp_stream.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "zelvorin/platform/unique_fd.h"

namespace zelvorin::platform {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Long enough never to fire on a healthy loopback exchange, even under the
// sanitizers; the time-out tests use their own short limits and give them
// this long to fire.
constexpr auto kGenerous = 5s;
constexpr std::size_t kNoLimit = 1 << 20;

using Fd = UniqueFd;

// A loopback listener on an ephemeral port. The kernel completes a
// connection before accept is called, so a test can connect and then accept
// on the same thread.
class Listener {
 public:
  explicit Listener(int backlog = 16) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd_.get() < 0 || ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(fd_.get(), backlog) != 0 ||
        ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      ADD_FAILURE() << "cannot set up a loopback listener: errno " << errno;
      return;
    }
    port_ = ntohs(address.sin_port);
  }

  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  std::uint16_t port() const { return port_; }

  // The peer of a connection the client has already made.
  Fd accept() {
    pollfd entry{.fd = fd_.get(), .events = POLLIN, .revents = 0};
    if (::poll(&entry, 1, 5000) != 1) {
      ADD_FAILURE() << "no connection to accept";
      return Fd();
    }
    return Fd(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
  }

 private:
  Fd fd_;
  std::uint16_t port_ = 0;
};

void send_raw(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    ASSERT_GT(sent, 0) << "errno " << errno;
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
}

// The client's stream with the accepted peer of the same connection.
struct Connection {
  Listener listener;
  TcpStream client;
  Fd peer;
};

// Empty only when the loopback itself fails, which the caller asserts.
std::optional<Connection> connect_pair() {
  Listener listener;
  Result<TcpStream> client = TcpStream::connect(listener.address(), kGenerous);
  if (!client) {
    ADD_FAILURE() << client.error().display();
    return std::nullopt;
  }
  Fd peer = listener.accept();
  return Connection{std::move(listener), std::move(*client), std::move(peer)};
}

std::size_t open_descriptor_count() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    ++count;
  }
  return count;
}

TEST(TcpConnectTest, RefusesAddressTextsThatDoNotParse) {
  const char* const texts[] = {
      "",
      "127.0.0.1",
      "127.0.0.1:",
      ":18444",
      "localhost:18444",
      "127.1:18444",
      "127.0.0.01:18444",
      "256.0.0.1:18444",
      "127.0.0.1:65536",
      "127.0.0.1:-1",
      "127.0.0.1:+80",
      "127.0.0.1:80 ",
      " 127.0.0.1:80",
      "127.0.0.1:8o",
      "127.0.0.1:80:80",
      "[::1]:18444",
  };
  for (const char* text : texts) {
    Result<TcpStream> stream = TcpStream::connect(text, kGenerous);
    ASSERT_FALSE(stream) << text;
    EXPECT_EQ(stream.error().display(), "invalid socket address syntax") << text;
    EXPECT_EQ(stream.error().os_error(), std::nullopt) << text;
  }
}

TEST(TcpConnectTest, ReportsRefusalWhenNothingListens) {
  std::string address;
  {
    Listener listener;  // Takes a free port, then gives it back on close.
    address = listener.address();
  }
  Result<TcpStream> stream = TcpStream::connect(address, kGenerous);
  ASSERT_FALSE(stream);
  EXPECT_EQ(stream.error().display(), "Connection refused (os error 111)");
  EXPECT_EQ(stream.error().os_error(), ECONNREFUSED);
}

TEST(TcpConnectTest, PortZeroFailsWithAnOsError) {
  Result<TcpStream> stream = TcpStream::connect("127.0.0.1:0", kGenerous);
  ASSERT_FALSE(stream);
  EXPECT_TRUE(stream.error().os_error().has_value()) << stream.error().display();
}

TEST(TcpConnectTest, TimesOutWhenTheListenerQueueIsFull) {
  // With a backlog of 0 and nobody accepting, Linux drops further SYNs once
  // its accept queue is full, so a connect gets no answer at all. The number
  // of connections that still fit differs between kernels; fill up to a
  // bound and expect the queue to be full well before it.
  Listener listener(/*backlog=*/0);
  std::vector<TcpStream> queued;
  for (int attempt = 0; attempt < 16; ++attempt) {
    const Clock::time_point start = Clock::now();
    Result<TcpStream> stream = TcpStream::connect(listener.address(), 200ms);
    if (stream) {
      queued.push_back(std::move(*stream));
      continue;
    }
    const auto elapsed = Clock::now() - start;
    EXPECT_EQ(stream.error().os_error(), ETIMEDOUT) << stream.error().display();
    EXPECT_GE(elapsed, 200ms);
    EXPECT_LT(elapsed, kGenerous);
    EXPECT_GE(queued.size(), 1u);
    return;
  }
  FAIL() << "the listener's queue never filled";
}

TEST(TcpWriteAllTest, DeliversEveryByteOfALargeBuffer) {
  // Far more than the socket buffers hold, so the send is partial many times
  // and must wait for the reader in between.
  std::string payload(8 << 20, '\0');
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 7 + i / 4099);

  std::optional<Connection> pair = connect_pair();
  ASSERT_TRUE(pair);
  Connection& connection = *pair;
  std::string received;
  std::thread reader([&] {
    std::vector<char> chunk(65536);
    for (;;) {
      const ssize_t n = ::recv(connection.peer.get(), chunk.data(), chunk.size(), 0);
      if (n <= 0) break;
      received.append(chunk.data(), static_cast<std::size_t>(n));
    }
  });
  const Status written = connection.client.write_all(payload, kGenerous);
  { TcpStream closing = std::move(connection.client); }  // The reader sees the end.
  reader.join();

  ASSERT_TRUE(written) << written.error().display();
  EXPECT_EQ(received.size(), payload.size());
  EXPECT_TRUE(received == payload);
}

TEST(TcpWriteAllTest, FailsWithoutSigpipeWhenThePeerHasClosed) {
  // The default action of SIGPIPE ends the process, so a send without
  // MSG_NOSIGNAL would end this test binary instead of returning an error.
  struct sigaction previous {};
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  ::sigaction(SIGPIPE, &default_action, &previous);

  std::optional<Connection> pair = connect_pair();
  ASSERT_TRUE(pair);
  Connection& connection = *pair;
  connection.peer.reset();
  const std::string chunk(64 * 1024, 'x');
  Status written;
  // The first sends may still be accepted locally; the peer's reset makes a
  // later one fail.
  for (int i = 0; i < 1000 && written; ++i) written = connection.client.write_all(chunk, kGenerous);
  ::sigaction(SIGPIPE, &previous, nullptr);

  ASSERT_FALSE(written);
  const int code = written.error().os_error().value_or(0);
  EXPECT_TRUE(code == EPIPE || code == ECONNRESET) << written.error().display();
}

TEST(TcpWriteAllTest, TimesOutWhenThePeerDoesNotRead) {
  std::optional<Connection> pair = connect_pair();
  ASSERT_TRUE(pair);
  Connection& connection = *pair;
  const std::string payload(64 << 20, 'x');  // More than both socket buffers.
  const Clock::time_point start = Clock::now();
  const Status written = connection.client.write_all(payload, 200ms);
  const auto elapsed = Clock::now() - start;

  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().os_error(), ETIMEDOUT);
  EXPECT_GE(elapsed, 200ms);
  EXPECT_LT(elapsed, kGenerous);
}

TEST(LineReaderTest, ReadsUpToAndIncludingTheFirstLineFeed) {
  struct Case {
    std::string sent;
    bool peer_closes;  // Otherwise the peer stays silent after sending.
    std::string line;
  };
  const Case cases[] = {
      {"{\"allowed\":true}\n", false, "{\"allowed\":true}\n"},
      {"{\"allowed\":true}\r\n", false, "{\"allowed\":true}\r\n"},
      {"no line feed", true, "no line feed"},
      {"", true, ""},
      {"first\nsecond\n", false, "first\n"},
      {"\n{\"allowed\":true}\n", false, "\n"},
      {"ok\n\xFF\xFE", false, "ok\n"},  // Bytes after the line are never looked at.
      {"r\xC3\xA8gim \xE2\x82\xAC\n", false, "r\xC3\xA8gim \xE2\x82\xAC\n"},
  };
  for (const Case& c : cases) {
    std::optional<Connection> pair = connect_pair();
    ASSERT_TRUE(pair);
    Connection& connection = *pair;
    send_raw(connection.peer.get(), c.sent);
    if (c.peer_closes) connection.peer.reset();
    LineReader reader(connection.client);
    Result<std::string> line = reader.read_line(kNoLimit, kGenerous);
    ASSERT_TRUE(line) << c.sent << ": " << line.error().display();
    EXPECT_EQ(*line, c.line) << c.sent;
  }
}

TEST(LineReaderTest, AssemblesALineSentInManySmallPieces) {
  // A two-byte and a three-byte character are cut between writes; the line
  // is only judged as UTF-8 once it is whole.
  const std::string line = "{\"allowed\":false,\"reason\":\"no perm\xC3\xA8s \xE2\x82\xAC\"}\n";
  std::optional<Connection> pair = connect_pair();
  ASSERT_TRUE(pair);
  Connection& connection = *pair;
  std::thread writer([&] {
    for (char byte : line) {
      send_raw(connection.peer.get(), std::string_view(&byte, 1));
      std::this_thread::sleep_for(1ms);
    }
  });
  LineReader reader(connection.client);
  Result<std::string> got = reader.read_line(kNoLimit, kGenerous);
  writer.join();
  ASSERT_TRUE(got) << got.error().display();
  EXPECT_EQ(*got, line);
}

TEST(LineReaderTest, EnforcesTheLengthLimitAcrossBufferRefills) {
  constexpr std::size_t kLimit = 20000;  // Well past one 8192-byte buffer.
  struct Case {
    std::size_t length;  // Bytes before the line feed (or the end).
    bool line_feed;
    bool peer_closes;
    bool fits;
  };
  const Case cases[] = {
      {8191, true, false, true},  // The line feed is the buffer's last byte.
      {8192, true, false, true},  // The line feed arrives in the second fill.
      {kLimit, true, false, true},
      {kLimit, false, true, true},
      {kLimit + 1, true, false, false},
      // The peer stays open: the limit must fail the read, not a time-out.
      {kLimit + 1, false, false, false},
      {3 * kLimit, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << c.length << (c.line_feed ? " + LF" : "") << (c.peer_closes ? ", closed" : ""));
    std::string sent(c.length, 'a');
    for (std::size_t i = 0; i < sent.size(); i += 97) sent[i] = static_cast<char>('b' + i % 20);
    if (c.line_feed) sent += '\n';
    std::optional<Connection> pair = connect_pair();
    ASSERT_TRUE(pair);
    Connection& connection = *pair;
    std::thread writer([&] {
      // Stops quietly once the client, having refused the line, goes away.
      std::string_view rest = sent;
      while (!rest.empty()) {
        const ssize_t n = ::send(connection.peer.get(), rest.data(), rest.size(), MSG_NOSIGNAL);
        if (n <= 0) return;
        rest.remove_prefix(static_cast<std::size_t>(n));
      }
      if (c.peer_closes) ::shutdown(connection.peer.get(), SHUT_WR);
    });
    Result<std::string> line = LineReader(connection.client).read_line(kLimit, kGenerous);
    { TcpStream closing = std::move(connection.client); }
    writer.join();
    if (c.fits) {
      ASSERT_TRUE(line) << line.error().display();
      EXPECT_TRUE(*line == sent);
    } else {
      ASSERT_FALSE(line);
      EXPECT_EQ(line.error().os_error(), EMSGSIZE) << line.error().display();
    }
  }
}

TEST(LineReaderTest, RefusesALineThatIsNotUtf8) {
  struct Case {
    std::string sent;
    bool peer_closes;
  };
  const Case cases[] = {
      {"{\"reason\":\"\xFF\"}\n", false},
      {"abc\xC3\n", false},       // A character cut short by the line feed.
      {"abc\xE2\x82", true},      // Cut short by the end of the stream.
      {"\xED\xA0\x80\n", false},  // An encoded surrogate.
  };
  for (const Case& c : cases) {
    std::optional<Connection> pair = connect_pair();
    ASSERT_TRUE(pair);
    Connection& connection = *pair;
    send_raw(connection.peer.get(), c.sent);
    if (c.peer_closes) connection.peer.reset();
    LineReader reader(connection.client);
    Result<std::string> line = reader.read_line(kNoLimit, kGenerous);
    ASSERT_FALSE(line) << c.sent;
    EXPECT_EQ(line.error().display(), "stream did not contain valid UTF-8");
    EXPECT_EQ(line.error().os_error(), std::nullopt);
  }
}

TEST(LineReaderTest, TimesOutOnASilentPeer) {
  std::optional<Connection> pair = connect_pair();
  ASSERT_TRUE(pair);
  Connection& connection = *pair;
  send_raw(connection.peer.get(), "{\"allowed\":");  // A start, then silence.
  LineReader reader(connection.client);
  const Clock::time_point start = Clock::now();
  Result<std::string> line = reader.read_line(kNoLimit, 200ms);
  const auto elapsed = Clock::now() - start;

  ASSERT_FALSE(line);
  EXPECT_EQ(line.error().os_error(), ETIMEDOUT);
  EXPECT_GE(elapsed, 200ms);
  EXPECT_LT(elapsed, kGenerous);
}

TEST(LineReaderTest, APeerThatDripsBytesCannotStretchTheLimit) {
  std::optional<Connection> pair = connect_pair();
  ASSERT_TRUE(pair);
  Connection& connection = *pair;
  std::atomic<bool> done{false};
  std::thread dripper([&] {
    // Bounded: at most 10 s of drips, however the reader behaves; a reader
    // whose limit restarted with each byte would read well past kGenerous.
    for (int i = 0; i < 200 && !done; ++i) {
      if (::send(connection.peer.get(), "a", 1, MSG_NOSIGNAL) != 1) break;
      std::this_thread::sleep_for(50ms);
    }
  });
  LineReader reader(connection.client);
  const Clock::time_point start = Clock::now();
  Result<std::string> line = reader.read_line(kNoLimit, 300ms);
  const auto elapsed = Clock::now() - start;
  done = true;
  dripper.join();

  ASSERT_FALSE(line);
  EXPECT_EQ(line.error().os_error(), ETIMEDOUT);
  EXPECT_LT(elapsed, kGenerous);
}

TEST(LineReaderTest, ReportsAResetByThePeer) {
  std::optional<Connection> pair = connect_pair();
  ASSERT_TRUE(pair);
  Connection& connection = *pair;
  // A zero linger time makes close send a reset instead of an orderly end.
  const linger abort_on_close{.l_onoff = 1, .l_linger = 0};
  ASSERT_EQ(::setsockopt(connection.peer.get(), SOL_SOCKET, SO_LINGER, &abort_on_close,
                         sizeof abort_on_close),
            0);
  connection.peer.reset();
  LineReader reader(connection.client);
  Result<std::string> line = reader.read_line(kNoLimit, kGenerous);
  ASSERT_FALSE(line);
  EXPECT_EQ(line.error().display(), "Connection reset by peer (os error 104)");
}

TEST(TcpStreamTest, LeaksNoDescriptorOnAnyPath) {
  Listener listener;
  std::string refused_address;
  {
    Listener closed;
    refused_address = closed.address();
  }
  const std::size_t before = open_descriptor_count();
  for (int i = 0; i < 300; ++i) {
    Result<TcpStream> client = TcpStream::connect(listener.address(), kGenerous);
    ASSERT_TRUE(client) << client.error().display();
    Fd peer = listener.accept();
    TcpStream stream = std::move(*client);
    switch (i % 3) {
      case 0: {  // A whole exchange.
        ASSERT_TRUE(stream.write_all("{}\n", kGenerous));
        send_raw(peer.get(), "{\"allowed\":true}\n");
        LineReader reader(stream);
        ASSERT_TRUE(reader.read_line(kNoLimit, kGenerous));
        break;
      }
      case 1: {  // A read that times out, then a move over a live stream.
        LineReader reader(stream);
        ASSERT_FALSE(reader.read_line(kNoLimit, 1ms));
        Result<TcpStream> other = TcpStream::connect(listener.address(), kGenerous);
        ASSERT_TRUE(other);
        Fd other_peer = listener.accept();
        stream = std::move(*other);
        break;
      }
      case 2: {  // Failed connects.
        ASSERT_FALSE(TcpStream::connect(refused_address, kGenerous));
        ASSERT_FALSE(TcpStream::connect("127.0.0.1:99999", kGenerous));
        break;
      }
    }
  }
  EXPECT_EQ(open_descriptor_count(), before);
}

}  // namespace
}  // namespace zelvorin::platform

// TCP client connections to the local execution service.
//
// The service lives on the same machine and answers one line per request, so
// the client needs only a connect, a write of the whole request and a
// buffered read of one line. Every wait is bounded by a caller's time limit:
// a service that accepts and then stays silent must not hold the client
// forever.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "zelvorin/chained_error.h"
#include "zelvorin/platform/unique_fd.h"

namespace zelvorin::platform {

// Owns one connected TCP socket; the socket is closed when the object dies,
// on every path. Move-only: a copy would close the socket twice.
class TcpStream {
 public:
  // Connects to `address`, the text "a.b.c.d:port" (an IPv4 literal and a
  // decimal port). The text is parsed directly: no name lookup, exactly one
  // address tried. Errors: "invalid socket address syntax" for a text that
  // does not parse; the operating-system error ETIMEDOUT when the connection
  // is not made within `timeout`; any other connect error as the
  // operating-system error.
  [[nodiscard]] static Result<TcpStream> connect(std::string_view address,
                                                 std::chrono::milliseconds timeout);

  TcpStream(TcpStream&& other) noexcept = default;
  TcpStream& operator=(TcpStream&& other) noexcept = default;

  // Sends every byte of `bytes`, continuing after partial sends. A peer that
  // has gone away gives an error, never SIGPIPE. Errors: ETIMEDOUT when the
  // bytes cannot all be handed to the system within `timeout`; any other
  // send error as the operating-system error.
  [[nodiscard]] Status write_all(std::string_view bytes, std::chrono::milliseconds timeout);

 private:
  friend class LineReader;

  explicit TcpStream(int fd) : fd_(fd) {}

  UniqueFd fd_;  // Non-blocking; every wait goes through poll with a deadline.
};

// Reads lines from a TcpStream through a buffer of 8192 bytes.
// Requires: the stream outlives the reader and is not moved while it is used.
class LineReader {
 public:
  explicit LineReader(TcpStream& stream);
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  // Reads up to and including the first line feed, or every byte up to the
  // end of the stream when no line feed comes; the end of the stream before
  // any byte gives "". Bytes after the line feed stay in the buffer.
  // Errors: "stream did not contain valid UTF-8" when the line is not valid
  // UTF-8; EMSGSIZE when more than `max_bytes` bytes arrive without a line
  // feed; ETIMEDOUT when the whole line has not arrived within `timeout`
  // (a total limit, so a peer that sends a byte now and then cannot stretch
  // it); any other receive error as the operating-system error. After an
  // error the reader's position in the stream is unspecified.
  [[nodiscard]] Result<std::string> read_line(std::size_t max_bytes,
                                              std::chrono::milliseconds timeout);

 private:
  TcpStream& stream_;
  std::vector<char> buffer_;
  std::size_t begin_ = 0;  // Unread bytes are buffer_[begin_, end_).
  std::size_t end_ = 0;
  bool end_of_stream_ = false;
};

}  // namespace zelvorin::platform

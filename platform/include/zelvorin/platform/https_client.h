// The HTTPS client: one GET request per call, over a fresh connection.
//
// This is the system seam for HTTPS; the self-update fetches its manifest
// and its packages through it. Every call makes a new connection (nothing is
// pooled or reused between calls) and sends exactly the request the update
// host expects:
//
//   GET <path> HTTP/1.1
//   Host: <host>[:<port> when not 443]
//   User-Agent: zelvorin-client-gui/<version>
//   Accept: */*
//   accept-encoding: gzip
//   Authorization: Basic <base64 of user:password>   (only when the address
//                                                     carries user information)
//
// Only https addresses are fetched: the address passed in and every redirect
// target are checked, and any other scheme (plain http included) fails the
// request before a connection is made to that address. The self-update
// fetches nothing but its manifest, which names the packages and their
// digests, and the packages, which the updater runs: neither should be open
// to reading or changing on the way.
//
// No proxy is used, whatever the environment says, and no cookies are kept.
// TLS 1.3 or 1.2 only, with a fixed list of suites and groups, trusting only
// the root certificates compiled into the program (never the operating
// system's store). TLS sessions are cached for the life of the process and
// shared by every call. Nothing the TLS libraries would take from the
// environment changes that: OpenSSL's configuration file (OPENSSL_CONF) is
// never loaded (init_openssl_without_config) and the TLS secrets are never
// written to the key log file that libcurl opens for SSLKEYLOGFILE.
//
// Redirects 301, 302, 303, 307 and 308 that carry a Location are followed,
// four in a row at most; a status of 400 or above is a failure whose body is
// never read. A body whose content-encoding is exactly "gzip" or "x-gzip" is
// decoded; any other coding is delivered as sent.
//
// libcurl does the protocol work. It is loaded on the first call (the
// program's frequent actions never use the network and do not pay for its
// start-up); a libcurl that cannot be loaded fails that call.
//
// Every call blocks the calling thread until the answer has been read or the
// request has failed. Calls may be made from several threads at once.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "zelvorin/chained_error.h"

namespace zelvorin::platform {

// Time limits of one request. The defaults are the production values; tests
// shorten them.
struct HttpLimits {
  // Establishing each connection: TCP connect and the TLS handshake. Name
  // resolution falls under it as well (libcurl counts it as part of
  // connecting).
  std::chrono::milliseconds connect_timeout{30'000};
  // The throughput floor: the request fails as soon as fewer than
  // min_bytes_per_second times min_speed_window body bytes arrived over the
  // last min_speed_window, while waiting for the answer or reading its body;
  // the first window runs from the start of the connection. Silence fails the
  // same way. 1 KiB/s is far below any real link, yet a peer can no longer
  // hold a request for ever by dripping a byte, or a burst, now and then.
  // Window in whole seconds, at least one; floor at least one byte per
  // second.
  long min_bytes_per_second = 1024;
  std::chrono::seconds min_speed_window{60};
};

struct HttpRequestOptions {
  HttpLimits limits{};
};

// Receives the one accepted answer of a request: the answer after redirects,
// with a status below 400.
class HttpBodySink {
 public:
  virtual ~HttpBodySink() = default;
  // Called once, when the answer's head has been read and accepted, before
  // any byte of its body. An error stops the request; the body is not read.
  [[nodiscard]] virtual Status on_answer() = 0;
  // Called with the decoded body in order, in pieces of 1 to 8192 bytes; each
  // piece is handed over whole before the next is read. An error stops the
  // request.
  [[nodiscard]] virtual Status on_body(std::string_view piece) = 0;
  // Called instead of on_body with the consecutive pieces, each of 1 to 8192
  // bytes, that one read from the connection gave, so that a sink can store
  // them with one system call: a file written in 8192-byte calls at the
  // offsets a TLS record leaves costs the kernel twice as much as one written
  // a record at a time. The sink must be done with every piece when it
  // returns. The default hands them to on_body one by one, stopping at the
  // first error.
  [[nodiscard]] virtual Status on_body_pieces(std::span<const std::string_view> pieces) {
    for (const std::string_view piece : pieces) {
      if (Status taken = on_body(piece); !taken) return taken;
    }
    return {};
  }
};

struct HttpError {
  enum class Stage {
    // Anything before the answer is accepted: an unusable address, a scheme
    // other than https (passed in or redirected to), name resolution,
    // connecting, TLS and certificate checks, an answer that cannot be
    // parsed, too many redirects, a redirect location that cannot be
    // resolved, a status of 400 or above, a time limit or the throughput
    // floor. The sink has not been called.
    kRequest,
    // Reading the accepted answer's body: the connection failing or closing
    // early, a malformed chunk, a corrupt gzip stream, the throughput floor.
    kBody,
    // The sink's own error, passed back unchanged.
    kSink,
  };
  Stage stage;
  ChainedError error;
};

// Sends a GET request for `url` and hands the accepted answer to `sink`. The
// texts of the client's own errors are meant for logs and tests, under a
// caller's context message.
[[nodiscard]] std::expected<void, HttpError> https_get(std::string_view url, HttpBodySink& sink,
                                                       const HttpRequestOptions& options = {});

// The most bytes that https_get_text accepts: 10 MiB.
inline constexpr std::size_t kHttpTextLimit = 10 * 1024 * 1024;

// Sends a GET request for `url` and reads the whole body as UTF-8 text: at
// most kHttpTextLimit bytes (one more is a kBody failure of the client's own),
// each maximal ill-formed stretch replaced by one U+FFFD (to_utf8_lossy). Any
// charset parameter of the answer is ignored: the body is always UTF-8.
[[nodiscard]] std::expected<std::string, HttpError> https_get_text(
    std::string_view url, const HttpRequestOptions& options = {});

}  // namespace zelvorin::platform

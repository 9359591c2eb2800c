// A small HTTPS (or plain HTTP) server on the loopback address, for tests of
// code that makes HTTP requests. Test code only.
//
// It speaks real TLS (OpenSSL) with the certificate, key and protocol
// versions a test gives, records each request head byte for byte and counts
// connections and handshakes. The answer is entirely the test's: a handler
// writes raw bytes, so it can send malformed heads, cut a body short, stall
// or reset the connection, which a ready-made HTTP server cannot.
//
//   auto server = HttpsTestServer::start(options, [](HttpsTestConnection& c) {
//     c.write(http_response(200, "hello"));
//   });
//   https_get_text((*server)->url("/update.json"));
//
// One thread accepts connections; each connection runs on a thread of its
// own (handshake, reading the request head, the handler), so a stalled
// connection holds up nothing else. stop() (or destruction) wakes every
// wait at once and joins every thread.
#pragma once

#include <atomic>
#include <chrono>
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

namespace zelvorin::testing {

enum class TlsVersion { k1_1, k1_2, k1_3 };

struct HttpsTestServerOptions {
  // False: plain HTTP, no TLS.
  bool tls = true;
  // PEM: the server's certificate (then any intermediates) and its key.
  std::string certificate_pem;
  std::string private_key_pem;
  // The versions the server accepts. A range that includes TLS 1.1 lowers
  // OpenSSL's security level to 0, which TLS 1.1 needs on OpenSSL 3.
  TlsVersion min_tls = TlsVersion::k1_2;
  TlsVersion max_tls = TlsVersion::k1_3;
  // 0: an ephemeral port.
  std::uint16_t port = 0;
  // False: listen but never accept. The kernel still completes the TCP
  // handshake, so a client connects and then waits for a TLS handshake that
  // never comes.
  bool accept_connections = true;
};

// One accepted connection, as its handler sees it. Every call returns
// promptly once the server stops.
class HttpsTestConnection {
 public:
  ~HttpsTestConnection();
  HttpsTestConnection(const HttpsTestConnection&) = delete;
  HttpsTestConnection& operator=(const HttpsTestConnection&) = delete;

  // The request head as received: the request line, the header lines and
  // the empty line that ends them.
  const std::string& request() const { return request_; }
  // The request target of the request line, such as "/a/b?c".
  std::string target() const;

  // Sends `bytes`; false when the peer has gone or the server is stopping.
  bool write(std::string_view bytes);
  // Ends the connection in order (TLS close_notify, then FIN). The server
  // does this itself when the handler returns.
  void close();
  // Ends the connection with a TCP reset.
  void reset();
  // Keeps the connection open and silent until the server stops.
  void stall();
  // Waits for `duration`; false when the server stops first.
  bool pause(std::chrono::milliseconds duration);

 private:
  friend class HttpsTestServer;
  struct Tls;
  HttpsTestConnection(platform::UniqueFd fd, int stop_fd, std::unique_ptr<Tls> tls);

  // Waits until the socket is ready for `events`; false once the server
  // stops.
  bool wait(short events) const;
  bool handshake();
  bool read_request_head();

  platform::UniqueFd fd_;  // Non-blocking; every wait also watches stop_fd_.
  int stop_fd_;
  std::unique_ptr<Tls> tls_;  // Null for plain HTTP.
  std::string request_;
};

using HttpsTestHandler = std::function<void(HttpsTestConnection&)>;

class HttpsTestServer {
 public:
  // Listens on 127.0.0.1 and starts accepting. Errors: a listener that
  // cannot be set up (the operating-system error, such as EADDRINUSE or
  // EACCES for a given port), or a certificate or key OpenSSL refuses.
  static Result<std::unique_ptr<HttpsTestServer>> start(HttpsTestServerOptions options,
                                                        HttpsTestHandler handler);

  ~HttpsTestServer();
  HttpsTestServer(const HttpsTestServer&) = delete;
  HttpsTestServer& operator=(const HttpsTestServer&) = delete;

  std::uint16_t port() const { return port_; }
  // "https://127.0.0.1:<port>" followed by `path` ("http://..." for a plain
  // server).
  std::string url(std::string_view path = "/") const;

  // Connections accepted, TLS handshakes completed, and of those the ones
  // that resumed an earlier session.
  int connections() const { return connections_; }
  int handshakes() const { return handshakes_; }
  int resumed_handshakes() const { return resumed_handshakes_; }
  // Handshakes in which the client offered ALPN protocols.
  int alpn_offers() const { return alpn_offers_; }
  // Every complete request head received, in the order received.
  std::vector<std::string> requests() const;

  // Stops accepting, wakes every connection (a stalled handler included),
  // and joins all threads. Idempotent; the destructor calls it.
  void stop();

 private:
  struct Context;
  HttpsTestServer(HttpsTestServerOptions options, HttpsTestHandler handler);

  void accept_loop();
  void serve(platform::UniqueFd fd);

  HttpsTestServerOptions options_;
  HttpsTestHandler handler_;
  std::unique_ptr<Context> context_;  // OpenSSL's server context.
  platform::UniqueFd listener_;
  platform::UniqueFd stop_fd_;  // An eventfd, readable once stop() is called.
  std::uint16_t port_ = 0;
  std::atomic<int> connections_ = 0;
  std::atomic<int> handshakes_ = 0;
  std::atomic<int> resumed_handshakes_ = 0;
  std::atomic<int> alpn_offers_ = 0;

  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
  // Each connection's thread, and whether it has finished: finished ones are
  // joined as new connections come, so a long-running server keeps none.
  struct ConnectionThread {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> finished;
  };
  std::vector<ConnectionThread> connection_threads_;
  std::thread accept_thread_;
  bool stopped_ = false;
};

// --- Answers ------------------------------------------------------------------

// "HTTP/1.1 <status> <reason>", the `headers` lines ("Name: value" each),
// "Content-Length", the empty line and `body`.
std::string http_response(int status, std::string_view body,
                          const std::vector<std::string>& headers = {});
// The same head without Content-Length and with "Transfer-Encoding:
// chunked", then each of `chunks` as one chunk and the last, empty chunk.
std::string chunked_response(int status, const std::vector<std::string>& chunks,
                             const std::vector<std::string>& headers = {});
// One chunk of a chunked body: its size in hexadecimal, CRLF, the bytes, CRLF.
std::string chunk(std::string_view bytes);
// `bytes` compressed as one gzip member.
std::string gzip(std::string_view bytes);

// --- Clients --------------------------------------------------------------------

// A blocking TCP connection to 127.0.0.1:`port`, for tests that speak to a
// server byte by byte; an invalid descriptor when it cannot be made.
platform::UniqueFd connect_to_loopback(std::uint16_t port);

}  // namespace zelvorin::testing

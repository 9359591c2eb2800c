/*
 * Runs a loopback HTTP or HTTPS server for tests. start builds the TLS context from the PEM
 * options, binds and listens, creates an eventfd used as the stop signal and, if asked, starts
 * accept_loop, which gives each accepted socket its own thread running serve: handshake, read the
 * request head, record it, hand the connection to the test's handler, then close. Every blocking
 * wait of a connection also polls the eventfd, so stop can wake and join all threads. The free
 * functions at the end build response texts and a plain client socket for the tests.
 */
#include "testing/https_test_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstdio>
#include <utility>

namespace zelvorin::testing {
namespace {

// read_request_head fails once more than this many bytes have arrived without the blank line that
// ends a head.
constexpr std::size_t kMaxRequestHead = 64 * 1024;

// Falls through to 0 only for a value outside the enum; OpenSSL's min and max setters take 0 as
// "no bound".
int openssl_version(TlsVersion version) {
  switch (version) {
    case TlsVersion::k1_1:
      return TLS1_1_VERSION;
    case TlsVersion::k1_2:
      return TLS1_2_VERSION;
    case TlsVersion::k1_3:
      return TLS1_3_VERSION;
  }
  return 0;
}

// OpenSSL's queued errors as one text, emptying the queue.
std::string openssl_errors() {
  std::string text;
  // ERR_get_error returns 0 once the queue is empty, which ends the loop.
  while (const unsigned long code = ERR_get_error()) {
    char buffer[256];
    ERR_error_string_n(code, buffer, sizeof buffer);
    if (!text.empty()) text += "; ";
    text += buffer;
  }
  return text.empty() ? "unknown OpenSSL error" : text;
}

// OpenSSL writes to the socket with write(), which raises SIGPIPE when the
// client has gone. Blocked in the server's own threads, the signal stays
// pending there and the write fails with EPIPE instead of ending the test
// process, whatever the process does with SIGPIPE.
void block_sigpipe() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  // Changes only the calling thread's mask, so each server thread calls it for itself.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

struct BioDeleter {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
struct X509Deleter {
  void operator()(X509* certificate) const { X509_free(certificate); }
};
struct KeyDeleter {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};

// The BIO reads straight from the string's bytes, so the string must outlive it; start passes
// strings owned by the server's options.
std::unique_ptr<BIO, BioDeleter> memory_bio(const std::string& pem) {
  return std::unique_ptr<BIO, BioDeleter>(
      BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
}

// Codes not listed get the placeholder phrase "Status"; clients are expected to read only the
// number.
std::string_view reason_phrase(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 200:
      return "OK";
    case 204:
      return "No Content";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 404:
      return "Not Found";
    case 500:
      return "Internal Server Error";
    default:
      return "Status";
  }
}

// Gives the status line and the caller's headers, each ended by CRLF, but not the blank line:
// callers add a framing header and it. For example head(404, {"X: y"}) is "HTTP/1.1 404 Not
// Found\r\nX: y\r\n".
std::string head(int status, const std::vector<std::string>& headers) {
  std::string text = "HTTP/1.1 " + std::to_string(status) + " ";
  text += reason_phrase(status);
  text += "\r\n";
  for (const std::string& line : headers) text += line + "\r\n";
  return text;
}

}  // namespace

// --- Connection ------------------------------------------------------------------

struct HttpsTestConnection::Tls {
  // Sole owner of the SSL object, freed with the connection; not copyable so it cannot be freed
  // twice.
  explicit Tls(SSL* s) : ssl(s) {}
  ~Tls() { SSL_free(ssl); }
  Tls(const Tls&) = delete;
  Tls& operator=(const Tls&) = delete;
  SSL* ssl;
};

// stop_fd is the server's eventfd, borrowed and not closed here.
HttpsTestConnection::HttpsTestConnection(platform::UniqueFd fd, int stop_fd,
                                         std::unique_ptr<Tls> tls)
    : fd_(std::move(fd)), stop_fd_(stop_fd), tls_(std::move(tls)) {}

HttpsTestConnection::~HttpsTestConnection() = default;

// The text between the first and second space of the recorded head, e.g. "/a?b" from "GET /a?b
// HTTP/1.1"; the rest of the text if there is no second space, and empty if there is no space.
std::string HttpsTestConnection::target() const {
  const std::size_t begin = request_.find(' ');
  if (begin == std::string::npos) return "";
  const std::size_t end = request_.find(' ', begin + 1);
  return request_.substr(begin + 1, end == std::string::npos ? std::string::npos : end - begin - 1);
}

// Blocks without a time limit. Returns false once the socket is closed, poll fails, or the stop
// signal is readable, even if the socket is ready too. An error or hang-up on the socket still
// returns true, so the next read or write reports it.
bool HttpsTestConnection::wait(short events) const {
  if (fd_.get() < 0) return false;
  pollfd entries[] = {{.fd = fd_.get(), .events = events, .revents = 0},
                      {.fd = stop_fd_, .events = POLLIN, .revents = 0}};
  for (;;) {
    if (::poll(entries, 2, -1) >= 0) break;
    if (errno != EINTR) return false;
  }
  return entries[1].revents == 0;
}

// The socket is non-blocking, so SSL_accept keeps asking to read or write until the handshake
// completes.
bool HttpsTestConnection::handshake() {
  for (;;) {
    const int result = SSL_accept(tls_->ssl);
    if (result == 1) return true;
    const int error = SSL_get_error(tls_->ssl, result);
    if (error == SSL_ERROR_WANT_READ) {
      if (!wait(POLLIN)) return false;
    } else if (error == SSL_ERROR_WANT_WRITE) {
      if (!wait(POLLOUT)) return false;
    } else {
      ERR_clear_error();  // A client that refuses us is an expected outcome.
      return false;
    }
  }
}

// Keeps only the head through its final CRLFCRLF in request_; any body bytes that arrived in the
// same reads are dropped.
bool HttpsTestConnection::read_request_head() {
  std::string received;
  char buffer[4096];
  for (;;) {
    std::size_t count = 0;
    if (tls_) {
      const int result = SSL_read_ex(tls_->ssl, buffer, sizeof buffer, &count);
      if (result != 1) {
        const int error = SSL_get_error(tls_->ssl, result);
        ERR_clear_error();
        if (error == SSL_ERROR_WANT_READ && wait(POLLIN)) continue;
        if (error == SSL_ERROR_WANT_WRITE && wait(POLLOUT)) continue;
        return false;
      }
    } else {
      const ssize_t got = ::recv(fd_.get(), buffer, sizeof buffer, 0);
      if (got < 0 && (errno == EAGAIN || errno == EINTR)) {
        if (wait(POLLIN)) continue;
        return false;
      }
      // Zero is the client's orderly end before a whole head arrived.
      if (got <= 0) return false;
      count = static_cast<std::size_t>(got);
    }
    received.append(buffer, count);
    if (const std::size_t end = received.find("\r\n\r\n"); end != std::string::npos) {
      request_ = received.substr(0, end + 4);
      return true;
    }
    // Checked after each append, so the text may pass the limit by up to one buffer before
    // failing.
    if (received.size() > kMaxRequestHead) return false;
  }
}

// The descriptor is checked on every round because a handler may have closed or reset the
// connection.
bool HttpsTestConnection::write(std::string_view bytes) {
  while (!bytes.empty()) {
    if (fd_.get() < 0) return false;
    std::size_t sent = 0;
    if (tls_) {
      const int result = SSL_write_ex(tls_->ssl, bytes.data(), bytes.size(), &sent);
      if (result != 1) {
        const int error = SSL_get_error(tls_->ssl, result);
        ERR_clear_error();
        if (error == SSL_ERROR_WANT_WRITE && wait(POLLOUT)) continue;
        if (error == SSL_ERROR_WANT_READ && wait(POLLIN)) continue;
        return false;
      }
    } else {
      const ssize_t count = ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (count < 0 && (errno == EAGAIN || errno == EINTR)) {
        if (wait(POLLOUT)) continue;
        return false;
      }
      if (count < 0) return false;
      sent = static_cast<std::size_t>(count);
    }
    bytes.remove_prefix(sent);
  }
  return true;
}

// Safe to call again: serve calls it after the handler, and it does nothing if the handler already
// closed or reset.
void HttpsTestConnection::close() {
  if (fd_.get() < 0) return;
  if (tls_) {
    // One close_notify, without waiting for the client's.
    SSL_shutdown(tls_->ssl);
    ERR_clear_error();
  }
  ::shutdown(fd_.get(), SHUT_WR);
  fd_.reset();
}

// A zero linger time makes the close send a reset, with no close_notify, so the client sees the
// connection reset.
void HttpsTestConnection::reset() {
  if (fd_.get() < 0) return;
  const linger abort{.l_onoff = 1, .l_linger = 0};
  ::setsockopt(fd_.get(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  fd_.reset();
}

// Sends nothing and returns only once the server stops, for tests of client time-outs.
void HttpsTestConnection::stall() {
  pollfd entry{.fd = stop_fd_, .events = POLLIN, .revents = 0};
  while (::poll(&entry, 1, -1) < 0 && errno == EINTR) {
  }
}

// True when the whole duration passed; false if the server is stopping or poll fails, so a handler
// can give up early. Rounding up avoids a zero-length poll that would spin just before the end.
bool HttpsTestConnection::pause(std::chrono::milliseconds duration) {
  const auto until = std::chrono::steady_clock::now() + duration;
  pollfd entry{.fd = stop_fd_, .events = POLLIN, .revents = 0};
  for (;;) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return true;
    const int ready = ::poll(&entry, 1, static_cast<int>(left.count()));
    if (ready > 0) return false;
    if (ready < 0 && errno != EINTR) return false;
  }
}

// --- Server ------------------------------------------------------------------------

struct HttpsTestServer::Context {
  // ctx stays null for a plain HTTP server; SSL_CTX_free does nothing with null.
  ~Context() { SSL_CTX_free(ctx); }
  SSL_CTX* ctx = nullptr;
};

HttpsTestServer::HttpsTestServer(HttpsTestServerOptions options, HttpsTestHandler handler)
    : options_(std::move(options)),
      handler_(std::move(handler)),
      context_(std::make_unique<Context>()) {}

Result<std::unique_ptr<HttpsTestServer>> HttpsTestServer::start(HttpsTestServerOptions options,
                                                                HttpsTestHandler handler) {
  // On any failure below the server is destroyed; its destructor calls stop, which finds no thread
  // to join.
  std::unique_ptr<HttpsTestServer> server(
      new HttpsTestServer(std::move(options), std::move(handler)));
  const HttpsTestServerOptions& o = server->options_;

  if (o.tls) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    // Stored before it is checked, so Context frees it on every failure path.
    server->context_->ctx = ctx;
    if (ctx == nullptr || SSL_CTX_set_min_proto_version(ctx, openssl_version(o.min_tls)) != 1 ||
        SSL_CTX_set_max_proto_version(ctx, openssl_version(o.max_tls)) != 1) {
      return fail(ChainedError::message("cannot set up TLS: " + openssl_errors()));
    }
    // Lowering the level is needed only when TLS 1.1 is to be allowed.
    if (o.min_tls == TlsVersion::k1_1) {
      // OpenSSL 3 refuses TLS 1.1 (and its SHA-1 signatures) above level 0.
      SSL_CTX_set_security_level(ctx, 0);
      if (SSL_CTX_set_cipher_list(ctx, "DEFAULT:@SECLEVEL=0") != 1) {
        return fail(ChainedError::message("cannot set up TLS 1.1: " + openssl_errors()));
      }
    }
    // The certificate first, then any intermediates.
    auto certificates = memory_bio(o.certificate_pem);
    std::unique_ptr<X509, X509Deleter> leaf(
        PEM_read_bio_X509(certificates.get(), nullptr, nullptr, nullptr));
    if (!leaf || SSL_CTX_use_certificate(ctx, leaf.get()) != 1) {
      return fail(ChainedError::message("unusable server certificate: " + openssl_errors()));
    }
    while (X509* intermediate = PEM_read_bio_X509(certificates.get(), nullptr, nullptr, nullptr)) {
      // add0 takes ownership only on success, hence the free on failure alone.
      if (SSL_CTX_add0_chain_cert(ctx, intermediate) != 1) {
        X509_free(intermediate);
        return fail(ChainedError::message("unusable chain certificate: " + openssl_errors()));
      }
    }
    // Reading past the last certificate leaves a "no start line" error that would otherwise show
    // up in later openssl_errors texts.
    ERR_clear_error();  // The end of the PEM text reads as an error.
    auto key_text = memory_bio(o.private_key_pem);
    std::unique_ptr<EVP_PKEY, KeyDeleter> key(
        PEM_read_bio_PrivateKey(key_text.get(), nullptr, nullptr, nullptr));
    // The check confirms the key belongs to the certificate loaded above.
    if (!key || SSL_CTX_use_PrivateKey(ctx, key.get()) != 1 ||
        SSL_CTX_check_private_key(ctx) != 1) {
      return fail(ChainedError::message("unusable server key: " + openssl_errors()));
    }
    // OpenSSL calls this only when a client offers ALPN; counting lets tests see whether the
    // client did. NOACK lets the handshake go on with no protocol chosen. self stays valid because
    // the server owns the context.
    SSL_CTX_set_alpn_select_cb(
        ctx,
        [](SSL*, const unsigned char**, unsigned char*, const unsigned char*, unsigned,
           void* self) {
          ++static_cast<HttpsTestServer*>(self)->alpn_offers_;
          return SSL_TLSEXT_ERR_NOACK;  // Offered, but nothing chosen.
        },
        server.get());
  }

  // Non-blocking, so an accept4 after poll cannot hang if the pending connection is gone.
  server->listener_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (server->listener_.get() < 0) return fail(ChainedError::last_os_error());
  const int on = 1;
  // A given port may still have connections of an earlier test in TIME_WAIT.
  ::setsockopt(server->listener_.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose; getsockname then reads back the port it chose.
  address.sin_port = htons(o.port);
  socklen_t length = sizeof address;
  if (::bind(server->listener_.get(), reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      ::listen(server->listener_.get(), 64) != 0 ||
      ::getsockname(server->listener_.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return fail(ChainedError::last_os_error());
  }
  server->port_ = ntohs(address.sin_port);

  server->stop_fd_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (server->stop_fd_.get() < 0) return fail(ChainedError::last_os_error());

  // Without the accept thread the kernel still completes connections into the backlog, but none is
  // ever served.
  if (o.accept_connections)
    server->accept_thread_ = std::thread(&HttpsTestServer::accept_loop, server.get());
  return server;
}

HttpsTestServer::~HttpsTestServer() { stop(); }

std::string HttpsTestServer::url(std::string_view path) const {
  return (options_.tls ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(port_) +
         std::string(path);
}

std::vector<std::string> HttpsTestServer::requests() const {
  const std::lock_guard lock(mutex_);
  return requests_;
}

// The flag makes stop run once; the destructor calls it again. The eventfd write wakes the accept
// loop and any connection waiting in wait, stall or pause; threads are joined afterwards, so a
// handler that never waits holds stop up.
void HttpsTestServer::stop() {
  {
    const std::lock_guard lock(mutex_);
    if (stopped_) return;
    stopped_ = true;
  }
  if (stop_fd_.get() >= 0) {
    const std::uint64_t one = 1;
    // The counter stays non-zero, so every poll on it wakes at once.
    if (::write(stop_fd_.get(), &one, sizeof one) != sizeof one) std::perror("eventfd write");
  }
  if (accept_thread_.joinable()) accept_thread_.join();
  // The accept thread has ended, so no thread is added from here on.
  for (ConnectionThread& connection : connection_threads_) connection.thread.join();
  connection_threads_.clear();
  listener_.reset();
}

void HttpsTestServer::accept_loop() {
  block_sigpipe();
  pollfd entries[] = {{.fd = listener_.get(), .events = POLLIN, .revents = 0},
                      {.fd = stop_fd_.get(), .events = POLLIN, .revents = 0}};
  for (;;) {
    if (::poll(entries, 2, -1) < 0 && errno != EINTR) return;
    // The stop signal is checked before accepting, so queued connections are left unserved.
    if (entries[1].revents != 0) return;
    if (entries[0].revents == 0) continue;
    platform::UniqueFd fd(
        ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    // A failed accept, e.g. a connection already reset, is skipped.
    if (fd.get() < 0) continue;
    ++connections_;
    const std::lock_guard lock(mutex_);
    // Joining threads whose flag is set, at each accept, keeps the list from growing with finished
    // connections; the flag is shared so it outlives whichever side ends first.
    std::erase_if(connection_threads_, [](ConnectionThread& connection) {
      if (!*connection.finished) return false;
      connection.thread.join();
      return true;
    });
    auto finished = std::make_shared<std::atomic<bool>>(false);
    // mutable lets the lambda move the captured descriptor into serve.
    connection_threads_.push_back({std::thread([this, fd = std::move(fd), finished]() mutable {
                                     serve(std::move(fd));
                                     *finished = true;
                                   }),
                                   finished});
  }
}

void HttpsTestServer::serve(platform::UniqueFd fd) {
  block_sigpipe();
  std::unique_ptr<HttpsTestConnection::Tls> tls;
  if (options_.tls) {
    SSL* ssl = SSL_new(context_->ctx);
    if (ssl == nullptr) return;
    tls = std::make_unique<HttpsTestConnection::Tls>(ssl);
    // On this and the early return above, the descriptor and SSL object are released by their
    // owners when serve returns.
    if (SSL_set_fd(ssl, fd.get()) != 1) return;
  }
  HttpsTestConnection connection(std::move(fd), stop_fd_.get(), std::move(tls));
  if (connection.tls_) {
    if (!connection.handshake()) return;
    // Counted only for completed handshakes, and only then checked for session resumption.
    ++handshakes_;
    if (SSL_session_reused(connection.tls_->ssl) == 1) ++resumed_handshakes_;
  }
  if (!connection.read_request_head()) return;
  {
    const std::lock_guard lock(mutex_);
    // Recorded before the handler runs, so requests() can list a request whose answer is still
    // being written.
    requests_.push_back(connection.request_);
  }
  handler_(connection);
  connection.close();
}

// --- Answers ---------------------------------------------------------------------

std::string http_response(int status, std::string_view body,
                          const std::vector<std::string>& headers) {
  // For example, body "hi" ends the text with "Content-Length: 2\r\n\r\nhi".
  return head(status, headers) + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
         std::string(body);
}

std::string chunked_response(int status, const std::vector<std::string>& chunks,
                             const std::vector<std::string>& headers) {
  std::string text = head(status, headers) + "Transfer-Encoding: chunked\r\n\r\n";
  for (const std::string& bytes : chunks) text += chunk(bytes);
  // The zero-size chunk ends the body, with no trailers.
  return text + "0\r\n\r\n";
}

std::string chunk(std::string_view bytes) {
  char size[32];
  // The size is in hex, e.g. 26 bytes give "1a\r\n"; an empty input gives the same text as the
  // final chunk.
  std::snprintf(size, sizeof size, "%zx\r\n", bytes.size());
  return size + std::string(bytes) + "\r\n";
}

std::string gzip(std::string_view bytes) {
  z_stream stream{};
  // A window value of 15 + 16 selects the gzip wrapper with a 32 KiB window; setup failure yields
  // an empty string.
  if (deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) !=
      Z_OK) {
    return "";
  }
  // deflateBound sizes the output for the worst case, so one Z_FINISH call should finish;
  // otherwise the result is emptied.
  std::string out(deflateBound(&stream, bytes.size()), '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  stream.avail_in = static_cast<uInt>(bytes.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  const int result = deflate(&stream, Z_FINISH);
  out.resize(result == Z_STREAM_END ? stream.total_out : 0);
  deflateEnd(&stream);
  return out;
}

// A blocking connect; returns an empty descriptor on any failure.
platform::UniqueFd connect_to_loopback(std::uint16_t port) {
  platform::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  if (fd.get() < 0 ||
      ::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    return platform::UniqueFd();
  }
  return fd;
}

}  // namespace zelvorin::testing

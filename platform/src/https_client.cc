#include "zelvorin/platform/https_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <utility>

#include "curl_library.h"
#include "gzip_decoder.h"
#include "root_certificates.h"
#include "zelvorin/platform/base64.h"
#include "zelvorin/platform/text.h"

namespace zelvorin::platform {
namespace {

// The product token names the program, not this layer: the update host sees
// the client's name and version.
constexpr char kUserAgent[] = "zelvorin-client-gui/" ZELVORIN_CLIENT_VERSION;

constexpr std::size_t kPieceSize = 8192;
static_assert(GzipDecoder::kPieceSize == kPieceSize);
// The most pieces of a plain body handed to the sink at once.
constexpr std::size_t kPiecesPerBatch = 4;

// A redirect answer fails the request instead of being followed when the
// redirects already followed, plus this one, reach the limit: four in a row
// are followed, the fifth fails.
constexpr int kRedirectLimit = 5;

// An answer head with more header lines than this cannot be parsed.
constexpr int kMaxHeaderLines = 100;

// The TLS set-up: TLS 1.3 and 1.2 only, these suites in this order of
// preference, these key-exchange groups.
constexpr char kTls13Suites[] =
    "TLS_AES_256_GCM_SHA384:TLS_AES_128_GCM_SHA256:TLS_CHACHA20_POLY1305_SHA256";
constexpr char kTls12Suites[] =
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-CHACHA20-POLY1305:"
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-CHACHA20-POLY1305";
constexpr char kGroups[] = "X25519:P-256:P-384";

using Stage = HttpError::Stage;

std::unexpected<HttpError> failure(Stage stage, std::string text) {
  return std::unexpected(HttpError{stage, ChainedError::message(std::move(text))});
}

std::unexpected<HttpError> request_failure(std::string text) {
  return failure(Stage::kRequest, std::move(text));
}

// Drops the white space around a header value, line end included.
std::string_view trim_field(std::string_view value) {
  constexpr std::string_view kWhiteSpace = " \t\r\n";
  const std::size_t begin = value.find_first_not_of(kWhiteSpace);
  if (begin == std::string_view::npos) return {};
  return value.substr(begin, value.find_last_not_of(kWhiteSpace) - begin + 1);
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Reads "HTTP/d.d nnn" followed by a space or the line end; libcurl is more
// lenient (a status of other than three digits, "ICY" and others pass it).
std::optional<int> parse_status_line(std::string_view line) {
  if (line.size() < 12 || !line.starts_with("HTTP/") || !is_digit(line[5]) || line[6] != '.' ||
      !is_digit(line[7]) || line[8] != ' ' || !is_digit(line[9]) || !is_digit(line[10]) ||
      !is_digit(line[11])) {
    return std::nullopt;
  }
  if (line.size() > 12 && line[12] != ' ' && line[12] != '\r' && line[12] != '\n') {
    return std::nullopt;
  }
  return (line[9] - '0') * 100 + (line[10] - '0') * 10 + (line[11] - '0');
}

bool is_followed_redirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// --- Addresses ---------------------------------------------------------------

Result<std::string> url_part(const CurlLibrary& curl, CURLU* url, CURLUPart part,
                             unsigned flags = 0) {
  char* text = nullptr;
  if (const CURLUcode code = curl.url_get(url, part, &text, flags); code != CURLUE_OK) {
    return fail(ChainedError::message(curl.url_strerror(code)));
  }
  const CurlText owned(text, {&curl});
  return std::string(text);
}

std::expected<CurlUrl, HttpError> parse_url(const CurlLibrary& curl, std::string_view text) {
  // curl reads C strings: a NUL byte would silently cut the address short.
  if (text.find('\0') != std::string_view::npos) {
    return request_failure("invalid address: it contains a NUL byte");
  }
  CurlUrl url(curl.url_new(), {&curl});
  if (!url) return request_failure("cannot allocate a URL");
  if (const CURLUcode code = curl.url_set(url.get(), CURLUPART_URL, std::string(text).c_str(), 0);
      code != CURLUE_OK) {
    return request_failure(std::string("invalid address: ") + curl.url_strerror(code));
  }
  return url;
}

// Resolves a redirect's location against the address that answered with
// it, as a browser would: a relative location keeps what it does not name
// (user information included); an absolute one replaces everything.
std::expected<CurlUrl, HttpError> resolve_location(const CurlLibrary& curl, CURLU* base,
                                                   const std::string& location) {
  CurlUrl url(curl.url_dup(base), {&curl});
  if (!url) return request_failure("cannot allocate a URL");
  if (location.find('\0') != std::string::npos) {
    return request_failure("cannot resolve a redirect location that contains a NUL byte");
  }
  if (const CURLUcode code = curl.url_set(url.get(), CURLUPART_URL, location.c_str(), 0);
      code != CURLUE_OK) {
    return request_failure("cannot resolve the redirect location \"" + location +
                           "\": " + curl.url_strerror(code));
  }
  return url;
}

// What one connection asks for: the address as curl gets it, without user
// information, and the Authorization header line made from that information.
// The header is built here rather than by curl, which would place it before
// User-Agent.
struct Target {
  std::string url;
  std::optional<std::string> authorization;
};

// The percent-decoded user name or password of `address`; nothing when the
// address has none.
std::expected<std::optional<std::string>, HttpError> user_information(const CurlLibrary& curl,
                                                                      CURLU* address,
                                                                      CURLUPart part) {
  char* text = nullptr;
  const CURLUcode code = curl.url_get(address, part, &text, CURLU_URLDECODE);
  const CurlText owned(text, {&curl});
  if (code == CURLUE_NO_USER || code == CURLUE_NO_PASSWORD) return std::nullopt;
  if (code != CURLUE_OK) {
    return request_failure(std::string("invalid user information in the address: ") +
                           curl.url_strerror(code));
  }
  return std::string(text);
}

// Every address comes through here before its connection, the one passed in
// and each redirect target alike: this is where any scheme but https is
// refused.
std::expected<Target, HttpError> target_for(const CurlLibrary& curl, CURLU* address) {
  const Result<std::string> scheme = url_part(curl, address, CURLUPART_SCHEME);
  if (!scheme || *scheme != "https") {
    return request_failure("only https addresses are fetched, not " +
                           (scheme ? *scheme : std::string("one without a scheme")));
  }
  const auto user = user_information(curl, address, CURLUPART_USER);
  if (!user) return std::unexpected(user.error());
  const auto password = user_information(curl, address, CURLUPART_PASSWORD);
  if (!password) return std::unexpected(password.error());

  Target target;
  CurlUrl stripped(curl.url_dup(address), {&curl});
  if (!stripped) return request_failure("cannot allocate a URL");
  if (*user || *password) {
    target.authorization =
        "Authorization: Basic " + base64_encode(user->value_or("") + ":" + password->value_or(""));
    if (curl.url_set(stripped.get(), CURLUPART_USER, nullptr, 0) != CURLUE_OK ||
        curl.url_set(stripped.get(), CURLUPART_PASSWORD, nullptr, 0) != CURLUE_OK) {
      return request_failure("cannot remove the user information from the address");
    }
  }
  Result<std::string> url = url_part(curl, stripped.get(), CURLUPART_URL);
  if (!url) return request_failure("invalid address: " + url.error().display());
  target.url = std::move(*url);
  return target;
}

// --- One exchange --------------------------------------------------------------

// libcurl puts a key-log callback on each connection's SSL_CTX when
// SSLKEYLOGFILE is set, and the callback writes the connection's secrets to
// that file. The client takes no setting from the environment, so the
// callback comes off again before the handshake. (libcurl has opened the
// file, creating it when missing, when it was initialised; nothing is
// written to it.)
CURLcode drop_key_log(CURL*, void* ssl_ctx, void* library) {
  static_cast<const CurlLibrary*>(library)->ssl_ctx_set_keylog_callback(
      static_cast<SSL_CTX*>(ssl_ctx), nullptr);
  return CURLE_OK;
}

// Sets the options of one easy handle, keeping the first failure. Values are
// limited to long and pointers, the types curl_easy_setopt's variadic
// argument expects (an int would be undefined behaviour).
class Options {
 public:
  Options(const CurlLibrary& curl, CURL* handle) : curl_(curl), handle_(handle) {}

  template <class T>
  void set(CURLoption option, T value) {
    static_assert(std::is_same_v<T, long> || std::is_pointer_v<T>);
    if (failed_ != CURLE_OK) return;
    failed_ = curl_.easy_setopt(handle_, option, value);
    failed_option_ = option;
  }

  Status status() const {
    if (failed_ == CURLE_OK) return {};
    return fail(ChainedError::message("cannot set curl option " + std::to_string(failed_option_) +
                                      ": " + curl_.easy_strerror(failed_)));
  }

 private:
  const CurlLibrary& curl_;
  CURL* handle_;
  CURLcode failed_ = CURLE_OK;
  int failed_option_ = 0;
};

// The throughput floor of one connection, judged by us: libcurl's own
// low-speed check averages over its last few seconds and starts its window
// again whenever that average reaches the floor, so a peer sending a short
// burst once a minute would hold a request for ever. Here the floor holds
// while at least `bytes_per_second` times the window arrived over the last
// window; the first window runs from the start of the request, connecting
// included. Only body bytes count, so a head that never ends fails as well.
class ThroughputFloor {
 public:
  using Clock = std::chrono::steady_clock;

  explicit ThroughputFloor(const HttpLimits& limits)
      : window_(std::max(limits.min_speed_window, std::chrono::seconds(1))),
        least_bytes_(std::max<curl_off_t>(1, limits.min_bytes_per_second) *
                     static_cast<curl_off_t>(window_.count())) {}

  // Takes the count of bytes received so far at `now`; false once the last
  // window brought fewer than the floor.
  bool holds(Clock::time_point now, curl_off_t received) {
    // One sample per tenth of a second bounds the memory to some hundreds.
    if (samples_.empty() || now - samples_.back().time >= kSampleSpacing) {
      samples_.push_back({now, received});
    }
    const Clock::time_point window_start = now - window_;
    if (samples_.front().time > window_start) return true;  // No whole window yet.
    // The newest sample at or before the window's start is its baseline.
    while (samples_.size() > 1 && samples_[1].time <= window_start) samples_.pop_front();
    return received - samples_.front().received >= least_bytes_;
  }

  std::string description() const {
    return "fewer than " + std::to_string(least_bytes_) + " bytes arrived in " +
           std::to_string(window_.count()) + " s";
  }

 private:
  static constexpr std::chrono::milliseconds kSampleSpacing{100};
  struct Sample {
    Clock::time_point time;
    curl_off_t received;
  };
  const std::chrono::seconds window_;
  const curl_off_t least_bytes_;
  std::deque<Sample> samples_;
};

// One request over one connection: reads the answer's head, decides whether
// it is a redirect, a failure or the answer, and streams the answer's body
// to the sink. libcurl calls back into it from curl_easy_perform.
class Exchange {
 public:
  Exchange(HttpBodySink& sink, const HttpLimits& limits) : sink_(sink), floor_(limits) {}

  static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* self) {
    return static_cast<Exchange*>(self)->header_line(std::string_view(data, size * count));
  }
  static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* self) {
    return static_cast<Exchange*>(self)->body_bytes(std::string_view(data, size * count));
  }
  // libcurl calls it at least once a second, and whenever data moves.
  static int on_progress(void* self, curl_off_t, curl_off_t received, curl_off_t, curl_off_t) {
    return static_cast<Exchange*>(self)->check_floor(received);
  }

  // What the exchange ends with, given curl_easy_perform's result: the
  // location to follow, nothing for a delivered answer, or the failure.
  std::expected<std::optional<std::string>, HttpError> outcome(const CurlLibrary& curl,
                                                               CURLcode code,
                                                               const char* curl_error) {
    // A stop of our own makes curl report a write error; ours says why.
    if (failure_) return std::unexpected(std::move(*failure_));
    if (redirect_) return std::move(redirect_);
    const Stage stage = state_ == State::kBody ? Stage::kBody : Stage::kRequest;
    if (code != CURLE_OK) {
      std::string text = curl.easy_strerror(code);
      if (curl_error[0] != '\0') text += std::string(": ") + curl_error;
      return failure(stage, std::move(text));
    }
    if (state_ != State::kBody) return request_failure("the server sent no complete answer");
    if (gzip_) {
      if (Status complete = gzip_->finish(); !complete) {
        return std::unexpected(HttpError{Stage::kBody, std::move(complete.error())});
      }
    }
    return std::nullopt;
  }

 private:
  enum class State { kHead, kBody };

  // Stops the transfer: curl ends it when a callback returns 0.
  std::size_t stop(HttpError error) {
    failure_ = std::move(error);
    return 0;
  }
  std::size_t stop_request(std::string text) {
    return stop({Stage::kRequest, ChainedError::message(std::move(text))});
  }

  int check_floor(curl_off_t received) {
    if (floor_.holds(ThroughputFloor::Clock::now(), received)) return 0;
    stop({state_ == State::kBody ? Stage::kBody : Stage::kRequest,
          ChainedError::message("transfer too slow: " + floor_.description())});
    return 1;  // Any value but 0 (or CURL_PROGRESSFUNC_CONTINUE) aborts.
  }

  std::size_t header_line(std::string_view line) {
    // Lines after the accepted head are the trailers of a chunked body.
    if (state_ == State::kBody) return line.size();
    if (line.starts_with("HTTP/")) {
      // A new head: the first, or the one after an interim 1xx answer.
      const std::optional<int> status = parse_status_line(line);
      if (!status) {
        return stop_request("invalid status line \"" + std::string(trim_field(line)) + "\"");
      }
      status_ = *status;
      header_lines_ = 0;
      location_.reset();
      content_encoding_.clear();
      content_encodings_ = 0;
      return line.size();
    }
    if (status_ == 0) return stop_request("the answer does not begin with a status line");
    if (trim_field(line).empty()) {
      if (status_ < 200) {
        status_ = 0;  // An interim answer: the real one follows.
        return line.size();
      }
      return end_of_head() ? line.size() : 0;
    }
    if (++header_lines_ > kMaxHeaderLines) {
      return stop_request("more than " + std::to_string(kMaxHeaderLines) + " header lines");
    }
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return line.size();  // Left to curl's judgement.
    const std::string_view name = line.substr(0, colon);
    const std::string_view value = trim_field(line.substr(colon + 1));
    if (equal_ignoring_ascii_case(name, "location")) {
      if (!location_) location_ = std::string(value);
    } else if (equal_ignoring_ascii_case(name, "content-encoding")) {
      // Repeated fields combine into one list, which is then no longer
      // exactly "gzip".
      if (content_encodings_++ > 0) content_encoding_ += ", ";
      content_encoding_ += value;
    }
    return line.size();
  }

  // The end of the final head: redirect, failure, or the accepted answer.
  bool end_of_head() {
    if (is_followed_redirect(status_) && location_) {
      // Its body is never read: the connection is dropped here.
      redirect_ = std::move(location_);
      return false;
    }
    if (status_ >= 400) {
      stop_request("http status " + std::to_string(status_));
      return false;
    }
    state_ = State::kBody;
    // The coding names are compared byte for byte: "GZIP" is not decoded.
    const bool bodyless = status_ == 204 || status_ == 304;
    if (!bodyless && (content_encoding_ == "gzip" || content_encoding_ == "x-gzip")) {
      gzip_.emplace();
    }
    if (Status accepted = sink_.on_answer(); !accepted) {
      stop({Stage::kSink, std::move(accepted.error())});
      return false;
    }
    return true;
  }

  std::size_t body_bytes(std::string_view bytes) {
    const std::size_t size = bytes.size();
    if (state_ != State::kBody) return stop_request("body bytes before a complete answer head");
    if (!gzip_) {
      // libcurl hands over at most one read's worth (16 KiB by default), so
      // one batch nearly always holds all of it.
      std::array<std::string_view, kPiecesPerBatch> pieces;
      while (!bytes.empty()) {
        std::size_t count = 0;
        for (; count < pieces.size() && !bytes.empty(); ++count) {
          pieces[count] = bytes.substr(0, std::min(bytes.size(), kPieceSize));
          bytes.remove_prefix(pieces[count].size());
        }
        if (!give(std::span(pieces.data(), count))) return 0;
      }
      return size;
    }
    gzip_->feed(bytes);
    for (;;) {
      Result<std::string_view> piece = gzip_->next();
      if (!piece) return stop({Stage::kBody, std::move(piece.error())});
      if (piece->empty()) return size;
      if (!give(*piece)) return 0;
    }
  }

  bool give(std::string_view piece) { return give(std::span(&piece, 1)); }
  bool give(std::span<const std::string_view> pieces) {
    if (Status taken = sink_.on_body_pieces(pieces); !taken) {
      stop({Stage::kSink, std::move(taken.error())});
      return false;
    }
    return true;
  }

  HttpBodySink& sink_;
  ThroughputFloor floor_;
  State state_ = State::kHead;
  int status_ = 0;  // Of the head being read; 0 before its status line.
  int header_lines_ = 0;
  std::optional<std::string> location_;  // The first Location field.
  std::string content_encoding_;
  int content_encodings_ = 0;
  std::optional<GzipDecoder> gzip_;
  std::optional<std::string> redirect_;
  std::optional<HttpError> failure_;
};

// Makes one request to `target` over a new connection with a new handle.
std::expected<std::optional<std::string>, HttpError> exchange(const CurlLibrary& curl,
                                                              const Target& target,
                                                              HttpBodySink& sink,
                                                              const HttpLimits& limits) {
  // Sent after the headers curl writes itself (Host, User-Agent, Accept), in
  // this order.
  CurlList headers(nullptr, {&curl});
  const auto append = [&](const char* line) {
    curl_slist* longer = curl.slist_append(headers.get(), line);
    if (longer == nullptr) return false;
    (void)headers.release();  // Now part of `longer`.
    headers.reset(longer);
    return true;
  };
  if (!append("accept-encoding: gzip") ||
      (target.authorization && !append(target.authorization->c_str()))) {
    return request_failure("cannot allocate the request headers");
  }

  Exchange answer(sink, limits);
  char curl_error[CURL_ERROR_SIZE] = "";
  curl_blob roots{.data = const_cast<char*>(compiled_root_certificates().data()),
                  .len = compiled_root_certificates().size(),
                  .flags = CURL_BLOB_NOCOPY};
  // Declared after everything it is given (the header list, the callback
  // data, the error buffer), so that it is cleaned up first: libcurl may
  // still write to the error buffer and call back while the cleanup closes
  // the connection.
  const CurlEasy handle(curl.easy_init(), {&curl});
  if (!handle) return request_failure("cannot create a curl handle");

  Options options(curl, handle.get());
  options.set(CURLOPT_ERRORBUFFER, curl_error);
  options.set(CURLOPT_URL, target.url.c_str());
  // target_for has refused every other scheme already.
  options.set(CURLOPT_PROTOCOLS_STR, "https");
  options.set(CURLOPT_HTTPGET, 1L);
  options.set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  options.set(CURLOPT_USERAGENT, kUserAgent);
  options.set(CURLOPT_HTTPHEADER, headers.get());
  // Redirects are followed by https_get, which decides which ones.
  options.set(CURLOPT_FOLLOWLOCATION, 0L);
  // Bodies are decoded here, so that only the exact coding names count.
  options.set(CURLOPT_HTTP_CONTENT_DECODING, 0L);
  // An empty proxy turns proxies off, including the environment's.
  options.set(CURLOPT_PROXY, "");
  options.set(CURLOPT_NOSIGNAL, 1L);
  options.set(CURLOPT_VERBOSE, 0L);
  options.set(CURLOPT_FRESH_CONNECT, 1L);
  options.set(CURLOPT_FORBID_REUSE, 1L);
  options.set(CURLOPT_TCP_NODELAY, 1L);
  // libcurl's connect phase covers the TLS handshake as well.
  options.set(CURLOPT_CONNECTTIMEOUT_MS, std::max<long>(1, limits.connect_timeout.count()));
  options.set(CURLOPT_NOPROGRESS, 0L);
  options.set(CURLOPT_XFERINFOFUNCTION, &Exchange::on_progress);
  options.set(CURLOPT_XFERINFODATA, static_cast<void*>(&answer));
  options.set(CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2) |
                                      static_cast<long>(CURL_SSLVERSION_MAX_TLSv1_3));
  options.set(CURLOPT_TLS13_CIPHERS, kTls13Suites);
  options.set(CURLOPT_SSL_CIPHER_LIST, kTls12Suites);
  options.set(CURLOPT_SSL_EC_CURVES, kGroups);
  options.set(CURLOPT_SSL_ENABLE_ALPN, 0L);
  options.set(CURLOPT_SSL_VERIFYPEER, 1L);
  options.set(CURLOPT_SSL_VERIFYHOST, 2L);
  // Only the compiled-in roots: libcurl's default file and folder (the
  // system store) are cleared, or OpenSSL would consult them as well.
  options.set(CURLOPT_CAINFO, static_cast<char*>(nullptr));
  options.set(CURLOPT_CAPATH, static_cast<char*>(nullptr));
  options.set(CURLOPT_CAINFO_BLOB, &roots);
  options.set(CURLOPT_SHARE, curl.tls_sessions);
  options.set(CURLOPT_SSL_CTX_FUNCTION, &drop_key_log);
  options.set(CURLOPT_SSL_CTX_DATA, static_cast<void*>(const_cast<CurlLibrary*>(&curl)));
  options.set(CURLOPT_HEADERFUNCTION, &Exchange::on_header);
  options.set(CURLOPT_HEADERDATA, static_cast<void*>(&answer));
  options.set(CURLOPT_WRITEFUNCTION, &Exchange::on_body);
  options.set(CURLOPT_WRITEDATA, static_cast<void*>(&answer));
  if (Status configured = options.status(); !configured) {
    return std::unexpected(HttpError{Stage::kRequest, std::move(configured.error())});
  }

  const CURLcode code = curl.easy_perform(handle.get());
  return answer.outcome(curl, code, curl_error);
}

// Collects a body as text, up to the limit.
class TextSink final : public HttpBodySink {
 public:
  Status on_answer() override { return {}; }
  Status on_body(std::string_view piece) override {
    if (piece.size() > kHttpTextLimit - text_.size()) {
      return fail(ChainedError::message("answer body longer than " +
                                        std::to_string(kHttpTextLimit) + " bytes"));
    }
    text_.append(piece);
    return {};
  }
  std::string take() { return std::move(text_); }

 private:
  std::string text_;
};

}  // namespace

std::expected<void, HttpError> https_get(std::string_view url, HttpBodySink& sink,
                                         const HttpRequestOptions& options) {
  const Result<const CurlLibrary*> loaded = curl_library();
  if (!loaded) return std::unexpected(HttpError{Stage::kRequest, loaded.error()});
  const CurlLibrary& curl = **loaded;

  std::expected<CurlUrl, HttpError> address = parse_url(curl, url);
  if (!address) return std::unexpected(std::move(address.error()));
  std::optional<std::string> redirected_to;  // The location that led here, if any.
  for (int followed = 0;; ++followed) {
    std::expected<Target, HttpError> target = target_for(curl, address->get());
    if (!target) {
      if (redirected_to) {
        target.error().error = std::move(target.error().error)
                                   .context("cannot follow the redirect to " + *redirected_to);
      }
      return std::unexpected(std::move(target.error()));
    }
    std::expected<std::optional<std::string>, HttpError> outcome =
        exchange(curl, *target, sink, options.limits);
    if (!outcome) return std::unexpected(std::move(outcome.error()));
    if (!*outcome) return {};

    if (followed + 1 >= kRedirectLimit) {
      return request_failure("too many redirects: " + std::to_string(kRedirectLimit) +
                             " redirect answers in a row");
    }
    std::expected<CurlUrl, HttpError> next = resolve_location(curl, address->get(), **outcome);
    if (!next) return std::unexpected(std::move(next.error()));
    address = std::move(next);
    redirected_to = std::move(**outcome);
  }
}

std::expected<std::string, HttpError> https_get_text(std::string_view url,
                                                     const HttpRequestOptions& options) {
  TextSink sink;
  std::expected<void, HttpError> got = https_get(url, sink, options);
  if (!got) {
    // The only sink error here is the length limit, a read failure of the
    // client's own.
    if (got.error().stage == Stage::kSink) got.error().stage = Stage::kBody;
    return std::unexpected(std::move(got.error()));
  }
  return to_utf8_lossy(sink.take());
}

}  // namespace zelvorin::platform

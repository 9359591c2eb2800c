// The HTTPS client against a real TLS server on the loopback address.
#include "zelvorin/platform/https_client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "testing/broken_openssl_config.h"
#include "testing/https_test_server.h"
#include "testing/scratch_directory.h"
#include "testing/test_certificates.h"
#include "zelvorin/platform/unique_fd.h"

// Drives the HTTPS client's two entry points, https_get with a body sink and https_get_text,
// against test servers that each test starts on the loopback address. It checks both what the
// client returns and what the server recorded: request heads, connections, handshakes and
// resumptions. Each server's handler writes raw response bytes, so malformed, slow, redirecting or
// interim answers can be staged byte for byte. The recording sinks capture the order of answer and
// body calls and can be told to fail, which lets the tests check error stages and what was
// delivered before a failure. The last tests run a separate probe program with a chosen
// environment, passed on from the environ declared here, so proxy and OpenSSL variables can be set
// without changing this process.
extern char** environ;

namespace zelvorin::platform {
namespace {

using namespace std::chrono_literals;
using Stage = HttpError::Stage;
using testing::chunk;
using testing::chunked_response;
using testing::gzip;
using testing::http_response;
using testing::HttpsTestConnection;
using testing::HttpsTestHandler;
using testing::HttpsTestServer;
using testing::HttpsTestServerOptions;
using testing::TlsVersion;

// As the program does before it starts any thread: a peer that has gone away
// gives a write error, never SIGPIPE.
[[maybe_unused]] const bool kSigpipeIgnored = std::signal(SIGPIPE, SIG_IGN) != SIG_ERR;

// The exact header line every request must carry, built at compile time from the version macro;
// request_head splices it in between Host and Accept, so any change in the client's header wording
// or order fails the exact-request comparisons.
const std::string kUserAgent = "User-Agent: zelvorin-client-gui/" ZELVORIN_CLIENT_VERSION "\r\n";

// A certificate for 127.0.0.1 from the build's test authority, which the
// client of a test build trusts.
HttpsTestServerOptions trusted_server() {
  // Issued once per process and reused by every server that takes the default options, so the
  // certificate work is not repeated per test; tests that need other options copy the returned
  // value and change fields of the copy.
  static const testing::TestCredentials credentials =
      testing::issue_server_certificate(testing::build_test_authority());
  return {.certificate_pem = credentials.certificate_pem,
          .private_key_pem = credentials.private_key_pem};
}

// Turns a failed start into an exception that names the server's own error, so a test without its
// server fails at once rather than reading an empty result; the default options give the trusted
// certificate.
std::unique_ptr<HttpsTestServer> serve(HttpsTestHandler handler,
                                       HttpsTestServerOptions options = trusted_server()) {
  auto server = HttpsTestServer::start(std::move(options), std::move(handler));
  if (!server) throw std::runtime_error("test server: " + server.error().display());
  return std::move(*server);
}

// Answers each request target with its raw response; 404 for the others.
HttpsTestHandler answers(std::map<std::string, std::string> responses) {
  // The map is moved into the handler, so the handler owns its answers for as long as the server
  // may call it. Targets match exactly, query included: "/a/next?x=1" finds only that key.
  return [responses = std::move(responses)](HttpsTestConnection& connection) {
    const auto found = responses.find(connection.target());
    connection.write(found != responses.end() ? found->second : http_response(404, "no such path"));
  };
}

// Writes the same bytes on every connection whatever the target, for cases where the target does
// not matter.
HttpsTestHandler answer(std::string response) {
  return [response = std::move(response)](HttpsTestConnection& connection) {
    connection.write(response);
  };
}

// Keeps everything the client hands over; fails where told to.
class RecordingSink : public HttpBodySink {
 public:
  // Counts the call before failing, so a test can tell that on_answer was reached even when it
  // refused.
  Status on_answer() override {
    ++answers;
    if (answer_error) return fail(*answer_error);
    return {};
  }
  // The client must report the answer exactly once before any body byte, and must never hand over
  // an empty piece; either fault fails the test that is running.
  Status on_body(std::string_view piece) override {
    EXPECT_EQ(answers, 1) << "body before the answer";
    EXPECT_FALSE(piece.empty());
    body += piece;
    // Kept so tests can check that no single piece exceeds 8192 bytes.
    largest_piece = std::max(largest_piece, piece.size());
    // The piece is appended before failing, so body holds everything up to and including the
    // refused piece.
    if (body_error) return fail(*body_error);
    return {};
  }

  int answers = 0;
  std::string body;
  std::size_t largest_piece = 0;
  // When set, the matching hook returns this error instead of success; the client must hand it
  // back unchanged under Stage::kSink.
  std::optional<ChainedError> answer_error;
  std::optional<ChainedError> body_error;
};

// Takes the pieces of one read together, as the package file does.
class BatchRecordingSink : public HttpBodySink {
 public:
  Status on_answer() override { return {}; }
  // Any call here means a piece came outside the batched path, which this sink counts as a
  // failure.
  Status on_body(std::string_view) override {
    ADD_FAILURE() << "a piece bypassed on_body_pieces";
    return {};
  }
  // Every piece must be non-empty and at most 8192 bytes; largest_batch records the most pieces
  // seen together, which PiecesOfOneReadComeTogether compares against 1 or 2.
  Status on_body_pieces(std::span<const std::string_view> pieces) override {
    EXPECT_FALSE(pieces.empty());
    ++batches;
    largest_batch = std::max(largest_batch, pieces.size());
    for (const std::string_view piece : pieces) {
      EXPECT_FALSE(piece.empty());
      EXPECT_LE(piece.size(), 8192u);
      body += piece;
    }
    // Fails only after storing the whole batch and counting it, so a refused first batch leaves
    // batches at 1.
    if (body_error) return fail(*body_error);
    return {};
  }

  int batches = 0;
  std::size_t largest_batch = 0;
  std::string body;
  std::optional<ChainedError> body_error;
};

// Flattens an HttpError into one line: the stage name, then each message of the chain after ": ".
// A body-stage error whose chain is "A" then "B" gives "body: A: B". Any stage other than request
// or body prints as "sink".
std::string describe(const HttpError& error) {
  std::string text = error.stage == Stage::kRequest ? "request"
                     : error.stage == Stage::kBody  ? "body"
                                                    : "sink";
  for (const std::string& message : error.error.chain()) text += ": " + message;
  return text;
}

// Limits short enough that a failing test ends soon, long enough never to
// fire on a healthy loopback exchange under the sanitizers.
HttpRequestOptions quick() { return {.limits = {.connect_timeout = 10s, .min_speed_window = 10s}}; }

std::string request_head(const std::string& target, const std::string& host,
                         const std::string& authorization = "") {
  return "GET " + target + " HTTP/1.1\r\nHost: " + host + "\r\n" + kUserAgent +
         "Accept: */*\r\naccept-encoding: gzip\r\n" + authorization + "\r\n";
}

TEST(HttpsClientTest, FetchesTextWithTheExactRequest) {
  const std::string manifest = R"({"apiVersion":"1.0","components":[]})";
  auto server = serve(answers({{"/update/update.json", http_response(200, manifest)}}));

  const auto text = https_get_text(server->url("/update/update.json"), quick());

  ASSERT_TRUE(text) << describe(text.error());
  EXPECT_EQ(*text, manifest);
  // The Host value carries the port, because this server does not listen on the default one.
  const std::string host = "127.0.0.1:" + std::to_string(server->port());
  EXPECT_EQ(server->requests(),
            std::vector<std::string>{request_head("/update/update.json", host)});
  // The server counted no ALPN offer, so the client negotiated no protocol in the handshake.
  EXPECT_EQ(server->alpn_offers(), 0);
}

TEST(HttpsClientTest, HostNamesNoPortForTheDefaultOne) {
  // Port 443 may be taken by another program, or need privileges.
  HttpsTestServerOptions options = trusted_server();
  // On 443 the client's address needs no port, and the Host line must then be the bare address.
  options.port = 443;
  auto server = HttpsTestServer::start(options, answer(http_response(200, "ok")));
  if (!server) GTEST_SKIP() << "cannot listen on port 443: " << server.error().display();

  const auto text = https_get_text("https://127.0.0.1/a?b=c", quick());

  ASSERT_TRUE(text) << describe(text.error());
  // The query stays part of the request target, and Host has no ":443".
  EXPECT_EQ((*server)->requests(), std::vector<std::string>{request_head("/a?b=c", "127.0.0.1")});
}

TEST(HttpsClientTest, AuthorizationComesFromTheAddressItself) {
  auto server = serve([](HttpsTestConnection& connection) {
    const std::string target = connection.target();
    if (target == "/to-absolute") {
      // The same server, named without user information.
      const std::size_t host = connection.request().find("Host: ") + 6;
      const std::string origin =
          connection.request().substr(host, connection.request().find('\r', host) - host);
      connection.write(http_response(
          302, "", {"Location: https://" + origin + "/end", "Set-Cookie: session=1"}));
    } else if (target == "/to-relative") {
      // No cookie is kept, so none is sent on to the new address.
      connection.write(http_response(302, "", {"Location: /end", "Set-Cookie: session=1"}));
    } else {
      connection.write(http_response(200, "ok"));
    }
  });
  const std::string origin = "127.0.0.1:" + std::to_string(server->port());

  struct Case {
    std::string user_information, path;
    std::vector<std::string> authorizations;  // One per request, "" for none.
  };
  const std::string user_and_password = "Authorization: Basic dXNlcjpwQHNz\r\n";  // user:p@ss
  const Case cases[] = {
      {"user:p%40ss@", "/plain", {user_and_password}},
      {"user@", "/plain", {"Authorization: Basic dXNlcjo=\r\n"}},  // user:
      {"", "/plain", {""}},
      // The new address has no user information: nothing is carried over.
      {"user:p%40ss@", "/to-absolute", {user_and_password, ""}},
      // A relative location keeps the rest of the address, user included.
      {"user:p%40ss@", "/to-relative", {user_and_password, user_and_password}},
  };
  // The server keeps every request across all cases, so seen marks where this case's requests
  // begin in that shared list.
  std::size_t seen = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.user_information + c.path);
    const auto text = https_get_text("https://" + c.user_information + origin + c.path, quick());
    ASSERT_TRUE(text) << describe(text.error());

    const std::vector<std::string> requests = server->requests();
    // Exactly one request per expected authorization: a followed redirect adds one, and nothing
    // else may be sent.
    ASSERT_EQ(requests.size(), seen + c.authorizations.size());
    for (std::size_t i = 0; i < c.authorizations.size(); ++i) {
      // Only the first request goes to the case's path; any second one is the redirect to /end.
      const std::string target = i == 0 ? c.path : "/end";
      EXPECT_EQ(requests[seen + i], request_head(target, origin, c.authorizations[i]));
    }
    seen = requests.size();
  }
}

TEST(HttpsClientTest, FollowsRedirectsUpToFourInARow) {
  // Each redirect carries a body of its own, so a client that returned a redirect's body instead
  // of following it would show the wrong text.
  const auto redirect = [](int status, std::string location) {
    return http_response(status, "a redirect's own body", {"Location: " + location});
  };
  struct Case {
    std::string name;
    std::map<std::string, std::string> responses;
    std::optional<std::string> text;  // Nothing: a request failure.
    std::vector<std::string> targets;
  };
  // Four redirects in a row are followed and a fifth is not: in "five in a row" the client reads
  // /5's answer and /end is never asked for. A 300, a redirect without Location, and the first of
  // two Location lines show which answers count as redirects.
  const Case cases[] = {
      {"relative location",
       {{"/a/start", redirect(302, "next?x=1")}, {"/a/next?x=1", http_response(200, "done")}},
       "done",
       {"/a/start", "/a/next?x=1"}},
      {"four in a row",
       {{"/1", redirect(301, "/2")},
        {"/2", redirect(302, "/3")},
        {"/3", redirect(307, "/4")},
        {"/4", redirect(308, "/end")},
        {"/end", http_response(200, "done")}},
       "done",
       {"/1", "/2", "/3", "/4", "/end"}},
      {"five in a row",
       {{"/1", redirect(301, "/2")},
        {"/2", redirect(302, "/3")},
        {"/3", redirect(303, "/4")},
        {"/4", redirect(307, "/5")},
        {"/5", redirect(308, "/end")},
        {"/end", http_response(200, "done")}},
       std::nullopt,
       {"/1", "/2", "/3", "/4", "/5"}},
      {"303",
       {{"/1", redirect(303, "/end")}, {"/end", http_response(200, "done")}},
       "done",
       {"/1", "/end"}},
      {"300 is an answer",
       {{"/1", http_response(300, "choices", {"Location: /end"})}},
       "choices",
       {"/1"}},
      {"302 without a location is an answer",
       {{"/1", http_response(302, "no location")}},
       "no location",
       {"/1"}},
      // Field names are not case-sensitive.
      {"location in lower case",
       {{"/1", http_response(302, "", {"location: /end"})}, {"/end", http_response(200, "done")}},
       "done",
       {"/1", "/end"}},
      {"LOCATION in capitals",
       {{"/1", http_response(301, "", {"LOCATION: /end"})}, {"/end", http_response(200, "done")}},
       "done",
       {"/1", "/end"}},
      {"of two locations the first",
       {{"/1", http_response(302, "", {"Location: /first", "location: /second"})},
        {"/first", http_response(200, "first")},
        {"/second", http_response(200, "second")}},
       "first",
       {"/1", "/first"}},
      {"an unresolvable location", {{"/1", redirect(302, "http://[::1")}}, std::nullopt, {"/1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh server per case, so its request and connection counts cover that case alone.
    auto server = serve(answers(c.responses));
    const auto text = https_get_text(server->url(c.targets.front()), quick());
    if (c.text) {
      ASSERT_TRUE(text) << describe(text.error());
      EXPECT_EQ(*text, *c.text);
    } else {
      // Too many redirects and an unparsable location both fail at the request stage, before any
      // body.
      ASSERT_FALSE(text);
      EXPECT_EQ(text.error().stage, Stage::kRequest) << describe(text.error());
    }
    std::vector<std::string> targets;
    for (const std::string& request : server->requests()) {
      // Drops "GET " (4 characters) and cuts at the next space: "GET /a/next?x=1 HTTP/1.1..."
      // gives "/a/next?x=1".
      targets.push_back(request.substr(4, request.find(' ', 4) - 4));
    }
    EXPECT_EQ(targets, c.targets);
    // One connection per request: no connection is kept for the next hop, even to the same server.
    EXPECT_EQ(server->connections(), static_cast<int>(c.targets.size()));
  }
}

// The refusal is the client's own, in its own words, for the address passed in
// and for a redirect target, before any connection to that address: libcurl's
// list of allowed protocols would refuse as well, with a message of its own.
TEST(HttpsClientTest, FetchesHttpsOnlyRedirectsIncluded) {
  // A plain-http server that would answer: a client that reached it would
  // succeed.
  HttpsTestServerOptions plain_http;
  // Turning TLS off makes this server speak plain HTTP, so a client that followed an http address
  // to it would get an answer and leave a connection count.
  plain_http.tls = false;
  auto plain = serve(answer(http_response(200, "plain answer")), plain_http);
  auto secure = serve(answers({
      {"/to-http", http_response(302, "", {"Location: " + plain->url("/x")})},
      {"/to-ftp", http_response(301, "", {"Location: ftp://127.0.0.1/x"})},
      {"/to-https", http_response(307, "", {"Location: /end"})},
      {"/end", http_response(200, "secure answer")},
  }));

  struct Case {
    std::string url;
    std::string outcome;  // The body fetched, or the whole error.
  };
  const Case cases[] = {
      {plain->url("/x"), "request: only https addresses are fetched, not http"},
      {"ftp://127.0.0.1/x", "request: only https addresses are fetched, not ftp"},
      {secure->url("/to-http"), "request: cannot follow the redirect to " + plain->url("/x") +
                                    ": only https addresses are fetched, not http"},
      {secure->url("/to-ftp"),
       "request: cannot follow the redirect to ftp://127.0.0.1/x: only https addresses are "
       "fetched, not ftp"},
      {secure->url("/to-https"), "secure answer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    RecordingSink sink;
    const auto got = https_get(c.url, sink, quick());
    // One comparison covers both outcomes: the body on success, the whole described error on
    // failure.
    EXPECT_EQ(got ? sink.body : describe(got.error()), c.outcome);
    // A refused address or redirect fails before the sink hears of any answer.
    EXPECT_EQ(sink.answers, got ? 1 : 0);
    if (!got) {
      EXPECT_EQ(sink.body, "");
    }
  }
  // No connection ever reached the plain server, so each http refusal happened before connecting.
  EXPECT_EQ(plain->connections(), 0);
  // One for each refused redirect, two for the one followed.
  EXPECT_EQ(secure->connections(), 4);
}

// zlib's own wrapper (RFC 1950) around the same compressed data is no gzip
// stream, whatever the answer calls it.
TEST(HttpsClientTest, AZlibStreamLabelledGzipFails) {
  const std::string text = "a zlib stream, not a gzip one";
  // compressBound gives the largest output compress can produce for this input length; the buffer
  // is cut to the real size once compress has reported it.
  std::string packed(compressBound(static_cast<uLong>(text.size())), '\0');
  uLongf packed_size = static_cast<uLongf>(packed.size());
  ASSERT_EQ(compress(reinterpret_cast<Bytef*>(packed.data()), &packed_size,
                     reinterpret_cast<const Bytef*>(text.data()), static_cast<uLong>(text.size())),
            Z_OK);
  packed.resize(packed_size);
  // Both spellings of the coding reach the gzip decoder, and both must reject the zlib header.
  for (const std::string coding : {"gzip", "x-gzip"}) {
    SCOPED_TRACE(coding);
    auto server = serve(answer(http_response(200, packed, {"Content-Encoding: " + coding})));
    RecordingSink sink;
    const auto got = https_get(server->url("/"), sink, quick());
    ASSERT_FALSE(got) << "decoded " << sink.body;
    // The message comes from the decoder's header check, so the sink saw the answer but no body
    // byte.
    EXPECT_EQ(describe(got.error()), "body: corrupt gzip stream: incorrect header check");
    EXPECT_EQ(sink.answers, 1);
    EXPECT_EQ(sink.body, "");
  }
}

TEST(HttpsClientTest, BodiesAndContentCodings) {
  const std::string text = "{\"apiVersion\":\"1.0\"} and some more text to compress";
  const std::string packed = gzip(text);
  const std::string large(200'000, 'z');
  struct Case {
    std::string name, response, body;
  };
  // Only gzip and x-gzip, in lower case, are decoded, while the header name itself may be in any
  // case; GZIP, deflate, or gzip listed twice pass through unchanged. A 204 and a 304 yield no
  // body even when Content-Length says 5 and five bytes follow.
  const Case cases[] = {
      {"gzip", http_response(200, packed, {"Content-Encoding: gzip"}), text},
      {"x-gzip", http_response(200, packed, {"Content-Encoding: x-gzip"}), text},
      {"gzip, chunked",
       chunked_response(200, {packed.substr(0, 9), packed.substr(9)}, {"Content-Encoding: gzip"}),
       text},
      {"large gzip", http_response(200, gzip(large), {"content-encoding: gzip"}), large},
      {"GZIP is not decoded", http_response(200, packed, {"Content-Encoding: GZIP"}), packed},
      {"deflate is not decoded", http_response(200, "raw", {"Content-Encoding: deflate"}), "raw"},
      {"two codings are not decoded",
       http_response(200, packed, {"Content-Encoding: gzip", "Content-Encoding: gzip"}), packed},
      {"chunked", chunked_response(200, {"abc", "d", "efgh"}), "abcdefgh"},
      {"chunked with a trailer",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + chunk("abc") +
           "0\r\nX-T: 1\r\n\r\n",
       "abc"},
      {"close-delimited", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nuntil the end",
       "until the end"},
      {"204 has no body", "HTTP/1.1 204 No Content\r\nContent-Length: 5\r\n\r\nhello", ""},
      {"304 has no body",
       "HTTP/1.1 304 Not Modified\r\nContent-Encoding: gzip\r\nContent-Length: 5\r\n\r\nhello", ""},
      {"interim answer first", "HTTP/1.1 100 Continue\r\n\r\n" + http_response(200, "after"),
       "after"},
      // Every 1xx is interim: the coding is the final answer's.
      {"early hints first",
       "HTTP/1.1 103 Early Hints\r\nLink: </style.css>; rel=preload\r\n\r\n" +
           http_response(200, packed, {"Content-Encoding: gzip"}),
       text},
      {"large plain", http_response(200, large), large},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto server = serve(answer(c.response));
    RecordingSink sink;
    const auto got = https_get(server->url("/"), sink, quick());
    ASSERT_TRUE(got) << describe(got.error());
    EXPECT_EQ(sink.answers, 1);
    EXPECT_EQ(sink.body, c.body);
    // Whatever the coding, no single piece passes 8192 bytes, the 200 000-byte bodies included.
    EXPECT_LE(sink.largest_piece, 8192u);
  }
}

// A TLS record holds up to 16 KiB, which a plain body hands over as two
// pieces in one batch; a gzip body comes one decoded piece at a time.
TEST(HttpsClientTest, PiecesOfOneReadComeTogether) {
  std::string large(200'000, '\0');
  // A repeating letter pattern rather than one byte: i*7 mod 26 gives a, h, o, v, c, and so on, so
  // a misordered or repeated piece would not compare equal.
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>('a' + i * 7 % 26);
  struct Case {
    std::string name, response;
    bool batched;
  };
  const Case cases[] = {
      {"plain", http_response(200, large), true},
      {"gzip", http_response(200, gzip(large), {"Content-Encoding: gzip"}), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto server = serve(answer(c.response));
    BatchRecordingSink sink;
    const auto got = https_get(server->url("/"), sink, quick());
    ASSERT_TRUE(got) << describe(got.error());
    // EXPECT_TRUE prints no operands on failure, so a mismatch does not dump both 200 000-byte
    // strings.
    EXPECT_TRUE(sink.body == large);
    if (c.batched) {
      EXPECT_GE(sink.largest_batch, 2u);
    } else {
      EXPECT_EQ(sink.largest_batch, 1u);
    }
  }

  // A refused batch stops the transfer: no other batch follows.
  auto server = serve(answer(http_response(200, large)));
  BatchRecordingSink refuses;
  // The sink refuses its very first batch with an OS error; the transfer must stop at the sink
  // stage with no second batch.
  refuses.body_error = ChainedError::os(ENOSPC);
  const auto stopped = https_get(server->url("/"), refuses, quick());
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().stage, Stage::kSink);
  EXPECT_EQ(refuses.batches, 1);
}

TEST(HttpsClientTest, BrokenBodiesFailWhileReadingAndKeepWhatCameBefore) {
  const std::string packed = gzip(std::string(5000, 'g'));
  std::string corrupt = packed;
  // In a gzip stream the last eight bytes are the CRC-32 and then the length, so the byte six from
  // the end lies in the CRC. Flipping one bit leaves the data inflatable, and all 5000 decoded
  // bytes reach the sink before the final check fails.
  corrupt[packed.size() - 6] = static_cast<char>(corrupt[packed.size() - 6] ^ 0x01);  // The CRC.
  struct Case {
    std::string name, sent, delivered;
  };
  // Each failure keeps what arrived before it: four of the ten announced bytes, the cut chunk's
  // "xy", or the whole decoded gzip body when only its check or its trailer is wrong.
  const Case cases[] = {
      {"short of Content-Length", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabcd", "abcd"},
      {"chunked cut inside a chunk",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + chunk("abcde") + "3\r\nxy",
       "abcdexy"},
      {"chunked without its last chunk",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + chunk("abcde"), "abcde"},
      {"malformed chunk",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + chunk("abcde") + "zz\r\nxy\r\n",
       "abcde"},
      {"corrupt gzip", http_response(200, corrupt, {"Content-Encoding: gzip"}),
       std::string(5000, 'g')},
      {"truncated gzip",
       "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\n\r\n" + packed.substr(0, packed.size() - 3),
       std::string(5000, 'g')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto server = serve(answer(c.sent));
    RecordingSink sink;
    const auto got = https_get(server->url("/"), sink, quick());
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().stage, Stage::kBody) << describe(got.error());
    EXPECT_EQ(sink.answers, 1);
    EXPECT_EQ(sink.body, c.delivered);
  }
}

TEST(HttpsClientTest, TextIsAtMostTenMebibytesOfLossyUtf8) {
  // Exactly kHttpTextLimit bytes pass; one byte more fails at the body stage, and the message
  // gives the limit as 10485760 bytes, that is 10 MiB.
  const std::string exact(kHttpTextLimit, 'a');
  auto server =
      serve(answers({{"/exact", http_response(200, exact)},
                     {"/over", http_response(200, exact + "b")},
                     {"/latin1", http_response(200, "caf\xE9 \xE2\x82 ok",
                                               {"Content-Type: text/plain; charset=latin1"})}}));

  const auto accepted = https_get_text(server->url("/exact"), quick());
  ASSERT_TRUE(accepted) << describe(accepted.error());
  EXPECT_EQ(accepted->size(), kHttpTextLimit);

  const auto refused = https_get_text(server->url("/over"), quick());
  ASSERT_FALSE(refused);
  EXPECT_EQ(describe(refused.error()), "body: answer body longer than 10485760 bytes");

  const auto replaced = https_get_text(server->url("/latin1"), quick());
  ASSERT_TRUE(replaced) << describe(replaced.error());
  // Invalid UTF-8 becomes U+FFFD (EF BF BD): the lone byte E9 and the cut sequence E2 82 each turn
  // into one, and the charset in Content-Type does not make the client convert the text.
  EXPECT_EQ(*replaced, "caf\xEF\xBF\xBD \xEF\xBF\xBD ok");
}

TEST(HttpsClientTest, ErrorStatusFailsWithoutTouchingTheSink) {
  for (const int status : {400, 404, 500}) {
    SCOPED_TRACE(status);
    auto server = serve(answer(http_response(status, "an error page")));
    RecordingSink sink;
    const auto got = https_get(server->url("/"), sink, quick());
    ASSERT_FALSE(got);
    // The error page's body is never read into the sink: the status alone fails the request, and
    // on_answer is never called.
    EXPECT_EQ(describe(got.error()), "request: http status " + std::to_string(status));
    EXPECT_EQ(sink.answers, 0);
    EXPECT_EQ(sink.body, "");
  }
}

TEST(HttpsClientTest, SinkErrorsComeBackUnchanged) {
  auto server = serve(answer(http_response(200, "body")));
  // An OS code with context on top, to check that both the message chain and the errno come back
  // exactly as the sink gave them.
  const ChainedError mine = ChainedError::os(ENOSPC).context("cannot write the package");

  RecordingSink refuses_answer;
  refuses_answer.answer_error = mine;
  const auto at_answer = https_get(server->url("/"), refuses_answer, quick());
  ASSERT_FALSE(at_answer);
  EXPECT_EQ(at_answer.error().stage, Stage::kSink);
  EXPECT_EQ(at_answer.error().error.chain(), mine.chain());
  EXPECT_EQ(at_answer.error().error.os_error(), ENOSPC);
  // Refusing the answer means no body call follows.
  EXPECT_EQ(refuses_answer.body, "");

  RecordingSink refuses_body;
  refuses_body.body_error = mine;
  const auto at_body = https_get(server->url("/"), refuses_body, quick());
  ASSERT_FALSE(at_body);
  EXPECT_EQ(at_body.error().stage, Stage::kSink);
  EXPECT_EQ(at_body.error().error.chain(), mine.chain());
}

TEST(HttpsClientTest, UnusableAddressesAndAnswersFailTheRequest) {
  std::string many_headers = "HTTP/1.1 200 OK\r\n";
  // 99 numbered lines plus Content-Length make 100 header lines, which is accepted; one more line
  // fails.
  for (int i = 0; i < 99; ++i) many_headers += "X-Line-" + std::to_string(i) + ": x\r\n";
  // The budget is per head: an interim head does not use up the final one's.
  std::string sixty_lines;
  // Sixty lines in each of the two heads would pass 100 if the count carried over from the interim
  // head to the final one.
  for (int i = 0; i < 60; ++i) sixty_lines += "X-Line-" + std::to_string(i) + ": x\r\n";
  struct Case {
    std::string name, response;
    bool ok;
  };
  // The status must be exactly three digits after a version of the form HTTP/digit.digit:
  // "HTTP/2", "ICY" and an empty reply all fail at the request stage.
  const Case cases[] = {
      {"100 header lines", many_headers + "Content-Length: 2\r\n\r\nok", true},
      {"101 header lines", many_headers + "X-One-More: x\r\nContent-Length: 2\r\n\r\nok", false},
      {"60 header lines after an interim head of 60",
       "HTTP/1.1 103 Early Hints\r\n" + sixty_lines + "\r\nHTTP/1.1 200 OK\r\n" + sixty_lines +
           "Content-Length: 2\r\n\r\nok",
       true},
      {"four-digit status", "HTTP/1.1 2000 OK\r\nContent-Length: 2\r\n\r\nok", false},
      {"two-digit status", "HTTP/1.1 20 OK\r\nContent-Length: 2\r\n\r\nok", false},
      {"not HTTP", "ICY 200 OK\r\nContent-Length: 2\r\n\r\nok", false},
      {"no version digits", "HTTP/2 200\r\nContent-Length: 2\r\n\r\nok", false},
      {"nothing at all", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto server = serve(answer(c.response));
    RecordingSink sink;
    const auto got = https_get(server->url("/"), sink, quick());
    if (c.ok) {
      ASSERT_TRUE(got) << describe(got.error());
      EXPECT_EQ(sink.body, "ok");
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().stage, Stage::kRequest) << describe(got.error());
      // A malformed head never reaches on_answer.
      EXPECT_EQ(sink.answers, 0);
    }
  }

  using namespace std::string_literals;
  auto server = serve(answer(http_response(200, "ok")));
  // Cut at the NUL byte, the last address would reach the server.
  for (const std::string& url : {"ftp://127.0.0.1/x"s, "no address"s, "https://127.0.0.1:1/"s,
                                 server->url("/") + "\0@elsewhere"s}) {
    SCOPED_TRACE(url);
    // The s suffix keeps the embedded NUL inside the string's length, so the whole address, with
    // "@elsewhere" after the NUL, reaches https_get_text and must be refused.
    const auto got = https_get_text(url, quick());
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().stage, Stage::kRequest) << describe(got.error());
  }
}

TEST(HttpsClientTest, RefusesServersItCannotTrust) {
  using testing::issue_server_certificate;
  const testing::TestCredentials& ours = testing::build_test_authority();
  // Wraps issued credentials into server options, leaving every other field at its default.
  const auto with = [](const testing::TestCredentials& credentials) {
    return HttpsTestServerOptions{.certificate_pem = credentials.certificate_pem,
                                  .private_key_pem = credentials.private_key_pem};
  };
  HttpsTestServerOptions tls11 = trusted_server();
  // Pinning both ends to 1.1 leaves the server nothing newer to offer, which the client must
  // refuse.
  tls11.min_tls = tls11.max_tls = TlsVersion::k1_1;
  HttpsTestServerOptions tls12 = trusted_server();
  // 1.2 as the highest and 1.3 as the lowest are both accepted, so the client takes either version
  // while refusing 1.1.
  tls12.max_tls = TlsVersion::k1_2;
  HttpsTestServerOptions tls13 = trusted_server();
  tls13.min_tls = TlsVersion::k1_3;

  struct Case {
    std::string name;
    HttpsTestServerOptions server;
    bool ok;
  };
  const Case cases[] = {
      {"expired", with(issue_server_certificate(ours, {.valid_from = -48h, .valid_until = -24h})),
       false},
      {"issued for another name",
       with(issue_server_certificate(ours, {.dns_names = {"other.example"}, .ip_addresses = {}})),
       false},
      {"unknown authority", with(issue_server_certificate(testing::make_unknown_authority())),
       false},
      {"TLS 1.1 only", tls11, false},
      {"TLS 1.2 only", tls12, true},
      {"TLS 1.3 only", tls13, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto server = serve(answer(http_response(200, "trusted")), c.server);
    const auto text = https_get_text(server->url("/"), quick());
    if (c.ok) {
      ASSERT_TRUE(text) << describe(text.error());
      EXPECT_EQ(*text, "trusted");
    } else {
      ASSERT_FALSE(text);
      EXPECT_EQ(text.error().stage, Stage::kRequest) << describe(text.error());
      // libcurl checks the name after the handshake, so the server may see
      // one complete; never a request.
      EXPECT_EQ(server->connections(), 1);
      // Refused trust ends the request before any request head is sent.
      EXPECT_TRUE(server->requests().empty());
    }
  }
}

TEST(HttpsClientTest, EveryRequestHasItsOwnConnectionAndResumesTheSession) {
  auto server = serve(answer(http_response(200, "same")));
  // Two requests one after the other: two connections and two handshakes, of which the second
  // resumes the first's session.
  for (int i = 0; i < 2; ++i) {
    const auto text = https_get_text(server->url("/"), quick());
    ASSERT_TRUE(text) << describe(text.error());
  }
  EXPECT_EQ(server->connections(), 2);
  EXPECT_EQ(server->handshakes(), 2);
  // The process-wide session cache: the second handshake is a resumption.
  EXPECT_EQ(server->resumed_handshakes(), 1);
}

TEST(HttpsClientTest, RequestsOnSeveralThreadsAtOnce) {
  auto server = serve(answer(http_response(200, "shared")));
  constexpr int kThreads = 4, kEach = 3;
  // Atomic because four threads count into it; four threads of three requests make twelve, and
  // each must succeed on its own connection.
  std::atomic<int> answered = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // [&] captures server and answered by reference; the joins below keep both alive until every
    // thread has ended.
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        const auto text = https_get_text(server->url("/"), quick());
        if (text && *text == "shared") ++answered;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(answered, kThreads * kEach);
  EXPECT_EQ(server->connections(), kThreads * kEach);
}

// Sends a head announcing `total` body bytes, then `piece` bytes every
// `every` until the body is complete or the client has gone.
HttpsTestHandler drip(std::size_t total, std::size_t piece, std::chrono::milliseconds every) {
  // Stops at the first failed write or pause, which is how a client that gave up ends the handler.
  // The last piece is cut to what remains: a total of 10 in pieces of 4 sends 4, 4 and then 2.
  return [=](HttpsTestConnection& c) {
    if (!c.write("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(total) + "\r\n\r\n")) {
      return;
    }
    for (std::size_t sent = 0; sent < total; sent += piece) {
      if (!c.write(std::string(std::min(piece, total - sent), 'd')) || !c.pause(every)) return;
    }
  };
}

TEST(HttpsClientTest, TheThroughputFloorEndsSlowAndSilentTransfers) {
  // The production floor, 1 KiB/s, over a window of a few seconds instead of 60.
  struct Case {
    std::string name;
    HttpsTestHandler handler;
    std::optional<Stage> stage;  // Nothing: the whole body arrives.
    std::size_t least_delivered;
    std::size_t most_delivered;
    // Cases that set no window use three seconds.
    std::chrono::seconds window = 3s;
  };
  // Each case bounds what reached the sink: a stopped body keeps its one byte, a too-slow drip
  // ends with at least one piece but short of its total, and 16 KiB a second (4096 bytes every 250
  // ms, 96 KiB over six seconds) arrives whole.
  const Case cases[] = {
      {"no answer at all", [](HttpsTestConnection& c) { c.stall(); }, Stage::kRequest, 0, 0},
      {"a body that stops",
       [](HttpsTestConnection& c) {
         c.write("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nx");
         c.stall();
       },
       Stage::kBody, 1, 1},
      // Steady, but a tenth of the floor: it would take 30 s.
      {"100 bytes a second", drip(3000, 100, 1000ms), Stage::kBody, 100, 2999},
      // Three fifths of the floor in bursts (a 10 s window here): each burst
      // lifts the speed of the last few seconds over the floor, which is all
      // that libcurl's own check looks at. It would take 95 s.
      {"6000 bytes every 9.5 s", drip(60000, 6000, 9500ms), Stage::kBody, 6000, 59999, 10s},
      // Sixteen times the floor, for six seconds: two windows.
      {"16 KiB a second", drip(96 * 1024, 4096, 250ms), std::nullopt, 96 * 1024, 96 * 1024},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto server = serve(c.handler);
    RecordingSink sink;
    const auto started = std::chrono::steady_clock::now();
    const auto got = https_get(server->url("/"), sink,
                               {.limits = {.connect_timeout = 10s, .min_speed_window = c.window}});
    if (c.stage) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().stage, *c.stage) << describe(got.error());
    } else {
      ASSERT_TRUE(got) << describe(got.error());
    }
    EXPECT_GE(sink.body.size(), c.least_delivered);
    EXPECT_LE(sink.body.size(), c.most_delivered);
    // Each case must end well inside 25 s, far less than the 30 s or 95 s the slow bodies would
    // need to finish.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 25s);
  }
}

// The production floor is 1024 bytes a second. Over a window of 6 s instead of
// 60, the host sends one burst every 4.5 s that alone holds a window's worth
// at a rate just under or just over the floor. Every window of 6 s then holds
// at least one burst, even with a burst 1.5 s late, and now and then exactly
// one (those ending before the next burst and starting after the one before),
// so the bytes in a window, not the timing, decide: just under fails, and a
// floor of 1000 bytes a second would let it pass; just over passes.
TEST(HttpsClientTest, TheDefaultFloorIsOneKibibyteASecond) {
  constexpr auto kWindow = 6s;
  constexpr auto kEvery = 4500ms;
  // Checks at compile time the two timing facts the comment above relies on: 4.5 s is under 6 s,
  // and 9 s is over 8 s, so changing either constant cannot silently break the reasoning.
  static_assert(kEvery < kWindow && 2 * kEvery > kWindow + 2s);
  struct Case {
    std::string name;
    std::size_t per_second;
    int bursts;
    std::optional<std::string> error;  // Nothing: the whole body arrives.
  };
  // 1010 bytes a second for 6 s gives bursts of 6060, under the 6144 (1024 × 6) a window needs,
  // and would pass a floor of 1000 a second (6000 bytes). 1040 gives 6240, over it.
  const Case cases[] = {
      {"1010 bytes a second", 1010, 6,
       "body: transfer too slow: fewer than 6144 bytes arrived in 6 s"},
      {"1040 bytes a second", 1040, 4, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A burst holds a whole window's worth at the case's rate: 1040 × 6 = 6240 bytes.
    const std::size_t burst = c.per_second * kWindow.count();
    auto server = serve(drip(burst * c.bursts, burst, kEvery));
    RecordingSink sink;
    HttpLimits limits{.connect_timeout = 10s, .min_speed_window = kWindow};
    const auto got = https_get(server->url("/"), sink, {.limits = limits});
    if (c.error) {
      ASSERT_FALSE(got);
      EXPECT_EQ(describe(got.error()), *c.error);
      // The floor ended the transfer before the announced total arrived.
      EXPECT_LT(sink.body.size(), burst * c.bursts);
    } else {
      ASSERT_TRUE(got) << describe(got.error());
      EXPECT_EQ(sink.body.size(), burst * c.bursts);
    }
  }
}

TEST(HttpsClientTest, AServerThatNeverHandshakesEndsByTheConnectLimit) {
  HttpsTestServerOptions options = trusted_server();
  // The server is set not to accept connections, so no handshake completes and only the 300 ms
  // connect limit can end the request; a hang would pass the 30 s bound below.
  options.accept_connections = false;
  auto server = serve(answers({}), options);
  const auto started = std::chrono::steady_clock::now();
  const auto got = https_get_text(server->url("/"), {.limits = {.connect_timeout = 300ms}});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().stage, Stage::kRequest) << describe(got.error());
  EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
}

// --- What the environment cannot change -------------------------------------------

struct ProbeRun {
  // Stays -1 when the pipe or spawn fails, or when the child did not exit normally.
  int exit_code = -1;
  std::string output;  // Standard output and error together.
};

// Runs https_get_probe for `url` with the test's environment plus `extra`
// ("NAME=value" each), after `option` when one is given.
ProbeRun run_probe(const std::string& url, const std::vector<std::string>& extra,
                   std::string option = "") {
  // The extra entries are placed before the inherited ones.
  std::vector<std::string> env(extra);
  for (char** entry = environ; *entry != nullptr; ++entry) env.emplace_back(*entry);
  std::vector<char*> envp;
  // argv and envp point into env, program and argument, which are locals that outlive the spawn.
  for (std::string& entry : env) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::string program = ZELVORIN_HTTPS_GET_PROBE;
  std::string argument = url;
  std::vector<char*> argv = {program.data()};
  if (!option.empty()) argv.push_back(option.data());
  argv.push_back(argument.data());
  argv.push_back(nullptr);

  int pipe_fds[2];
  // O_CLOEXEC keeps the pipe's own descriptors out of the child; the copies dup2 makes onto
  // standard output and error do not carry the flag.
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return {};
  UniqueFd read_end(pipe_fds[0]);
  UniqueFd write_end(pipe_fds[1]);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, write_end.get(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, write_end.get(), STDERR_FILENO);
  pid_t child = -1;
  const int started =
      ::posix_spawn(&child, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // The parent's write end must be closed right after the spawn, or read below would never see end
  // of file while this process still held a writer.
  write_end.reset();
  if (started != 0) return {};

  ProbeRun run;
  char buffer[4096];
  // Reads until end of file, which comes once every holder of the write end has closed it; EINTR
  // retries, and any other error stops with what was read.
  for (ssize_t n; (n = ::read(read_end.get(), buffer, sizeof buffer)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    run.output.append(buffer, static_cast<std::size_t>(n));
  }
  int status = 0;
  // Reaps the child, retrying when interrupted, so none is left unreaped.
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  // A child ended by a signal reports -1, which no test expects.
  run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

TEST(HttpsClientTest, IgnoresProxyAndCertificateSettingsOfTheEnvironment) {
  // A proxy that refuses every connection: used, it would fail the request.
  UniqueFd dead(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // A zeroed address has port 0, so bind lets the system pick a free port, and getsockname reads
  // it back. The socket is never put into listening state, so connections to that port are
  // refused.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(dead.get(), reinterpret_cast<sockaddr*>(&address), length), 0);
  ASSERT_EQ(::getsockname(dead.get(), reinterpret_cast<sockaddr*>(&address), &length), 0);
  const std::string proxy = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port));

  auto server = serve(answer(http_response(200, "direct")));
  // Lower- and upper-case spellings are both set; the probe must still fetch directly and print
  // only the body.
  const ProbeRun direct = run_probe(
      server->url("/"), {"http_proxy=" + proxy, "https_proxy=" + proxy, "HTTPS_PROXY=" + proxy,
                         "ALL_PROXY=" + proxy, "all_proxy=" + proxy});
  EXPECT_EQ(direct.exit_code, 0) << direct.output;
  EXPECT_EQ(direct.output, "direct");

  // OpenSSL's own variables naming a file and a folder that trust an
  // authority the build does not: its server must still be refused.
  const testing::TestCredentials unknown = testing::make_unknown_authority();
  const testing::ScratchDirectory folder;
  std::ofstream(folder / "unknown.pem") << unknown.certificate_pem;
  {
    // Writes a second copy named by the subject-name hash with suffix ".0" (eight zero-padded hex
    // digits), the naming OpenSSL's directory lookup uses, so SSL_CERT_DIR would find the
    // authority if it were read.
    BIO* text = BIO_new_mem_buf(unknown.certificate_pem.data(),
                                static_cast<int>(unknown.certificate_pem.size()));
    X509* certificate = PEM_read_bio_X509(text, nullptr, nullptr, nullptr);
    char hashed[32];
    std::snprintf(hashed, sizeof hashed, "%08lx.0", X509_subject_name_hash(certificate));
    std::ofstream(folder / hashed) << unknown.certificate_pem;
    X509_free(certificate);
    BIO_free(text);
  }
  const testing::TestCredentials credentials = testing::issue_server_certificate(unknown);
  auto untrusted = serve(answer(http_response(200, "should not be read")),
                         {.certificate_pem = credentials.certificate_pem,
                          .private_key_pem = credentials.private_key_pem});
  const ProbeRun refused =
      run_probe(untrusted->url("/"),
                {"SSL_CERT_FILE=" + (folder / "unknown.pem"), "SSL_CERT_DIR=" + folder.path()});
  // Exit code 1 with a request-stage description: the refusal came from the client, not from a
  // crashed probe.
  EXPECT_EQ(refused.exit_code, 1) << refused.output;
  EXPECT_TRUE(refused.output.starts_with("request: ")) << refused.output;
  // No handshake completed on the server: the unknown chain is refused during the handshake
  // itself.
  EXPECT_EQ(untrusted->handshakes(), 0);
}

TEST(HttpsClientTest, IgnoresTheTlsLibrariesOwnVariables) {
  const testing::ScratchDirectory folder;
  const std::string broken = folder / "broken.cnf";
  std::ofstream(broken) << testing::kBrokenOpenSslConfig;
  auto server = serve(answer(http_response(200, "unchanged")));

  // Loaded, the file would fail the request.
  const ProbeRun loaded =
      run_probe(server->url("/"), {"OPENSSL_CONF=" + broken}, "--load-openssl-config");
  // This run is the control: it shows the file fails a request once loaded, so the pass below
  // means the client did not load it.
  EXPECT_EQ(loaded.exit_code, 1) << loaded.output;

  // OpenSSL's configuration file is never loaded.
  const ProbeRun configured = run_probe(server->url("/"), {"OPENSSL_CONF=" + broken});
  EXPECT_EQ(configured.exit_code, 0) << configured.output;
  EXPECT_EQ(configured.output, "unchanged");

  // libcurl opens (and creates) the key log file when it is initialised, but
  // no TLS secret is written to it.
  const std::string key_log = folder / "keys.log";
  const ProbeRun logged = run_probe(server->url("/"), {"SSLKEYLOGFILE=" + key_log});
  EXPECT_EQ(logged.exit_code, 0) << logged.output;
  EXPECT_EQ(logged.output, "unchanged");
  std::error_code missing;
  // With an error_code, file_size does not throw: either the file is absent and missing is set, or
  // it must hold no bytes.
  const std::uintmax_t size = std::filesystem::file_size(key_log, missing);
  EXPECT_TRUE(missing || size == 0) << size << " bytes of key log";
}

}  // namespace
}  // namespace zelvorin::platform

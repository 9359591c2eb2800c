/*
 * Tests the manifest fetch end to end against a local HTTPS host whose raw answer for each path is
 * fixed in advance. ManifestHost pairs a test certificate with a path-to-answer map, and outcome
 * reduces each fetch to "ok" or its displayed error, so one table covers status codes, redirects,
 * size limits, encodings and invalid bytes. Further tests check replacement characters and that
 * apiVersion is looked at only after the document decodes.
 */
#include "zelvorin/update_client/manifest_fetch.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "testing/https_test_server.h"
#include "testing/test_certificates.h"

namespace zelvorin::update_client {
namespace {

using testing::gzip;
using testing::http_response;

// The smallest manifest accepted here, with one component; several answers splice extra fields in
// before its closing brace.
const std::string kManifest =
    R"({"apiVersion":"1.0","manifestVersion":"1","channel":"c","publishedAtUtc":"t",)"
    R"("components":[{"name":"n","version":"0.1.6","installerUrl":"u","sha256":"s",)"
    R"("codeSignRequired":false}]})";

std::string with_api_version(std::string_view version) {
  return R"({"apiVersion":")" + std::string(version) +
         R"(","manifestVersion":"1","channel":"c","publishedAtUtc":"t","components":[]})";
}

// A host that answers each path with a fixed raw answer.
class ManifestHost {
 public:
  explicit ManifestHost(std::map<std::string, std::string> answers) : answers_(std::move(answers)) {
    auto server = testing::HttpsTestServer::start(
        {.certificate_pem = credentials_.certificate_pem,
         .private_key_pem = credentials_.private_key_pem},
        [this](testing::HttpsTestConnection& c) {
          // Looks up the request target; any path not in the map is answered 404.
          const auto found = answers_.find(c.target());
          c.write(found == answers_.end() ? http_response(404, "") : found->second);
        });
    if (!server) throw std::runtime_error(server.error().display());
    server_ = std::move(*server);
  }

  std::string url(std::string_view path) const { return server_->url(path); }

 private:
  testing::TestCredentials credentials_ =
      testing::issue_server_certificate(testing::build_test_authority());
  std::map<std::string, std::string> answers_;
  // Declared after answers_, so the server is destroyed before the map its handler reads.
  std::unique_ptr<testing::HttpsTestServer> server_;
};

std::string outcome(const ManifestHost& host, std::string_view path) {
  auto manifest = fetch_update_manifest(host.url(path));
  // Yields "ok" or the error's display text; the table compares only that text, which for these
  // cases is the outermost context.
  return manifest ? "ok" : manifest.error().display();
}

TEST(ManifestFetchTest, AnswersAndTheirOutcomes) {
  // A plain-http host that serves the manifest: a fetch that reached it would
  // succeed.
  testing::HttpsTestServerOptions plain_http;
  // Without TLS: the https-only client must refuse both a redirect to this host and a direct
  // address on it, which the connection count checks at the end.
  plain_http.tls = false;
  auto plain = testing::HttpsTestServer::start(
      plain_http, [](testing::HttpsTestConnection& c) { c.write(http_response(200, kManifest)); });
  ASSERT_TRUE(plain.has_value()) << plain.error().display();
  // Sized so the padded manifest is exactly 10 MiB: kManifest without its closing brace, plus
  // ,"p":" (6 bytes), the padding, and "} (2 bytes) gives size - 1 + 6 + padding + 2 = 10 MiB.
  const std::string big_string(10 * 1024 * 1024 - kManifest.size() - 7, 'x');
  const std::string exactly_10_mib =
      kManifest.substr(0, kManifest.size() - 1) + R"(,"p":")" + big_string + R"("})";
  ASSERT_EQ(exactly_10_mib.size(), 10u * 1024 * 1024);
  // One gzip body served under three Content-Encoding spellings, and cut in half for a truncated
  // stream.
  const std::string compressed = gzip(kManifest);

  ManifestHost host({
      {"/ok", http_response(200, kManifest)},
      {"/escaped", http_response(200, with_api_version("1\\u002e0"))},
      {"/1.1", http_response(200, with_api_version("1.1"))},
      {"/1.0.0", http_response(200, with_api_version("1.0.0"))},
      {"/space", http_response(200, with_api_version("1.0 "))},
      {"/empty-version", http_response(200, with_api_version(""))},
      {"/trailing-space", http_response(200, kManifest + " \n")},
      {"/trailing-x", http_response(200, kManifest + "x")},
      {"/empty", http_response(200, "")},
      {"/10mib", http_response(200, exactly_10_mib)},
      {"/10mib+1", http_response(200, exactly_10_mib + " ")},
      {"/ff-in-string",
       http_response(200, kManifest.substr(0, kManifest.size() - 1) + ",\"p\":\"\xFF\"}")},
      {"/ff-outside", http_response(200, kManifest + "\xFF")},
      {"/gzip", http_response(200, compressed, {"Content-Encoding: gzip"})},
      {"/x-gzip", http_response(200, compressed, {"Content-Encoding: x-gzip"})},
      {"/GZIP", http_response(200, compressed, {"Content-Encoding: GZIP"})},
      {"/gzip-cut",
       http_response(200, compressed.substr(0, compressed.size() / 2), {"Content-Encoding: gzip"})},
      {"/cut", "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n" + kManifest},
      {"/500", http_response(500, kManifest)},
      {"/204", "HTTP/1.1 204 No Content\r\n\r\n"},
      {"/302-no-location", http_response(302, "")},
      {"/302-no-location-manifest", http_response(302, kManifest)},
      {"/r1", http_response(302, "", {"Location: /r2"})},
      {"/r2", http_response(301, "", {"Location: r3"})},
      {"/r3", http_response(307, "", {"Location: /r4"})},
      {"/r4", http_response(308, "", {"Location: /ok"})},
      {"/r0", http_response(303, "", {"Location: /r1"})},
      {"/to-http", http_response(302, "", {"Location: " + (*plain)->url("/ok")})},
      {"/location", http_response(302, "", {"location: /ok"})},
      {"/LOCATION", http_response(302, "", {"LOCATION: /ok"})},
      {"/two-locations", http_response(302, "", {"Location: /ok", "Location: /500"})},
      {"/early-hints", "HTTP/1.1 103 Early Hints\r\nLink: </c.css>; rel=preload\r\n\r\n" +
                           http_response(200, compressed, {"Content-Encoding: gzip"})},
  });
  // Read together: 10 MiB passes and one byte more fails at the text stage; only lowercase gzip
  // and x-gzip are decoded, so "/GZIP" hands compressed bytes to the JSON reader; a body short of
  // its Content-Length or a cut gzip stream fails as not text; 404 and 500 fail at the request
  // stage; a 302 without Location is the final answer with its body; four redirects pass, a fifth
  // fails.
  const struct {
    std::string path;
    std::string expected;
  } cases[] = {
      {"/ok", "ok"},
      {"/escaped", "ok"},
      {"/1.1", "apiVersion no suportada"},
      {"/1.0.0", "apiVersion no suportada"},
      {"/space", "apiVersion no suportada"},
      {"/empty-version", "apiVersion no suportada"},
      {"/trailing-space", "ok"},
      {"/trailing-x", "update.json invalid"},
      {"/empty", "update.json invalid"},
      {"/10mib", "ok"},
      {"/10mib+1", "resposta manifest no textual"},
      {"/ff-in-string", "ok"},
      {"/ff-outside", "update.json invalid"},
      {"/gzip", "ok"},
      {"/x-gzip", "ok"},
      {"/GZIP", "update.json invalid"},
      {"/gzip-cut", "resposta manifest no textual"},
      {"/cut", "resposta manifest no textual"},
      {"/missing", "no s'ha pogut descarregar manifest " + host.url("/missing")},
      {"/500", "no s'ha pogut descarregar manifest " + host.url("/500")},
      {"/204", "update.json invalid"},
      {"/302-no-location", "update.json invalid"},
      {"/302-no-location-manifest", "ok"},
      {"/r1", "ok"},                                                     // Four redirects in a row.
      {"/r0", "no s'ha pogut descarregar manifest " + host.url("/r0")},  // Five.
      {"/to-http", "no s'ha pogut descarregar manifest " + host.url("/to-http")},
      {"/location", "ok"},
      {"/LOCATION", "ok"},
      {"/two-locations", "ok"},  // The first is followed.
      {"/early-hints", "ok"},    // Every 1xx is interim.
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(host, c.path), c.expected) << c.path;

  // The address passed in must be https too.
  auto from_plain = fetch_update_manifest((*plain)->url("/ok"));
  ASSERT_FALSE(from_plain.has_value());
  EXPECT_EQ(from_plain.error().display(),
            "no s'ha pogut descarregar manifest " + (*plain)->url("/ok"));
  // Zero connections: the plain address is refused before connecting, and so is the redirect from
  // /to-http.
  EXPECT_EQ((*plain)->connections(), 0);
}

TEST(ManifestFetchTest, DecodedTextKeepsReplacementCharacters) {
  const std::string text = R"({"apiVersion":"1.0","manifestVersion":"1","channel":"a)"
                           "\xFF"
                           R"(b",)"
                           R"("publishedAtUtc":"t","components":[]})";
  ManifestHost replaced({{"/m", http_response(200, text)}});
  auto manifest = fetch_update_manifest(replaced.url("/m"));
  ASSERT_TRUE(manifest.has_value()) << manifest.error().display();
  // The invalid byte is replaced by U+FFFD, encoded EF BF BD, and kept in the field rather than
  // failing the manifest.
  EXPECT_EQ(manifest->channel,
            "a\xEF\xBF\xBD"
            "b");
}

TEST(ManifestFetchTest, ParseChecksTheApiVersionAfterTheDocument) {
  // Missing manifestVersion is reported although apiVersion "2.0" is also unsupported, since the
  // version is checked only after decoding; the cause carries the reader's line and column.
  auto bad_document = parse_update_manifest(R"({"apiVersion":"2.0"})");
  ASSERT_FALSE(bad_document.has_value());
  EXPECT_EQ(bad_document.error().chain(),
            (std::vector<std::string>{"update.json invalid",
                                      "missing field `manifestVersion` at line 1 column 20"}));
  // A document that decodes but has apiVersion "1" is refused with a single message and no cause.
  auto unsupported = parse_update_manifest(with_api_version("1"));
  ASSERT_FALSE(unsupported.has_value());
  EXPECT_EQ(unsupported.error().chain(), std::vector<std::string>{"apiVersion no suportada"});
}

}  // namespace
}  // namespace zelvorin::update_client

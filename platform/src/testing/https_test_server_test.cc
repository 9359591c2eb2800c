// The test server's own modes that the client's tests rely on without being
// able to see them: a TLS 1.1 server must really speak TLS 1.1 (or the
// client's refusal of it would prove nothing), and stop() must end a stalled
// connection.
#include "testing/https_test_server.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <chrono>
#include <memory>

#include "testing/test_certificates.h"
#include "zelvorin/platform/unique_fd.h"

namespace zelvorin::testing {
namespace {

platform::UniqueFd connect_to(std::uint16_t port) {
  platform::UniqueFd fd = connect_to_loopback(port);
  if (fd.get() < 0) ADD_FAILURE() << "cannot connect to port " << port;
  return fd;
}

TEST(HttpsTestServerTest, TlsOneOneModeNegotiatesTlsOneOne) {
  const TestCredentials credentials = issue_server_certificate(build_test_authority());
  auto server = HttpsTestServer::start({.certificate_pem = credentials.certificate_pem,
                                        .private_key_pem = credentials.private_key_pem,
                                        .min_tls = TlsVersion::k1_1,
                                        .max_tls = TlsVersion::k1_1},
                                       [](HttpsTestConnection&) {});
  ASSERT_TRUE(server) << server.error().display();

  // A client as old as the server: TLS 1.1 only, at OpenSSL's lowest level.
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> context(SSL_CTX_new(TLS_client_method()),
                                                            &SSL_CTX_free);
  ASSERT_TRUE(context);
  SSL_CTX_set_security_level(context.get(), 0);
  ASSERT_EQ(SSL_CTX_set_cipher_list(context.get(), "DEFAULT:@SECLEVEL=0"), 1);
  ASSERT_EQ(SSL_CTX_set_min_proto_version(context.get(), TLS1_1_VERSION), 1);
  ASSERT_EQ(SSL_CTX_set_max_proto_version(context.get(), TLS1_1_VERSION), 1);
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(context.get()), &SSL_free);
  const platform::UniqueFd fd = connect_to((*server)->port());
  ASSERT_EQ(SSL_set_fd(ssl.get(), fd.get()), 1);

  ASSERT_EQ(SSL_connect(ssl.get()), 1);
  EXPECT_EQ(SSL_version(ssl.get()), TLS1_1_VERSION);
}

TEST(HttpsTestServerTest, StopEndsAStalledConnection) {
  HttpsTestServerOptions plain_http;
  plain_http.tls = false;
  auto server = HttpsTestServer::start(plain_http,
                                       [](HttpsTestConnection& connection) { connection.stall(); });
  ASSERT_TRUE(server) << server.error().display();
  const platform::UniqueFd fd = connect_to((*server)->port());
  const std::string request = "GET /x HTTP/1.1\r\nHost: a\r\n\r\n";
  ASSERT_EQ(::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(request.size()));
  // The handler is stalled once the request has been recorded.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while ((*server)->requests().empty() && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ((*server)->requests(), std::vector<std::string>{request});

  (*server)->stop();  // Hangs the test if the stall is not woken.

  char byte;
  EXPECT_EQ(::recv(fd.get(), &byte, 1, 0), 0) << "the connection should be closed";
}

}  // namespace
}  // namespace zelvorin::testing

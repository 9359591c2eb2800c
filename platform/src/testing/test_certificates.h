// Certificates for the tests' HTTPS servers, issued at test time with
// OpenSSL. Test code only.
//
// A build with tests compiles its own test authority into the client's
// trusted roots (cmake/RootCertificates.cmake); certificates issued here by
// build_test_authority() are therefore accepted by that build's client,
// while those of make_unknown_authority() are not. Keys are ECDSA P-256.
// Failures of OpenSSL throw std::runtime_error, which fails the test.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace zelvorin::testing {

// A certificate and its private key, both PEM.
struct TestCredentials {
  std::string certificate_pem;
  std::string private_key_pem;
};

// The test authority of this build folder, read once from its files. Only in
// builds with tests.
const TestCredentials& build_test_authority();

// A fresh self-signed authority that no build trusts.
TestCredentials make_unknown_authority();

struct ServerCertificateOptions {
  // The names the certificate is issued for (subjectAltName).
  std::vector<std::string> dns_names{"localhost"};
  std::vector<std::string> ip_addresses{"127.0.0.1"};
  // Validity, from now: an expired certificate has both in the past.
  std::chrono::seconds valid_from{-3600};
  std::chrono::seconds valid_until{24 * 3600};
};

// A server certificate signed by `authority`.
TestCredentials issue_server_certificate(const TestCredentials& authority,
                                         const ServerCertificateOptions& options = {});

}  // namespace zelvorin::testing

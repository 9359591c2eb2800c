/*
 * Makes ECDSA P-256 keys and certificates in memory with OpenSSL and hands them back as PEM text.
 * new_key and new_certificate give an unsigned certificate with a random serial and a validity
 * window counted from now; each public function then sets the issuer name, adds extensions through
 * add_extension, signs, and converts certificate and key with to_pem. Every OpenSSL result passes
 * through check, which turns a failure into std::runtime_error carrying OpenSSL's queued reason.
 * The build's own authority is read from two files on first use and kept for the rest of the
 * process.
 */
#include "testing/test_certificates.h"

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>

namespace zelvorin::testing {
namespace {

// One deleter for every OpenSSL type used here, picked by overload, so that Owned<T> frees each
// object on every way out, a throw from check included.
struct Free {
  void operator()(BIO* bio) const { BIO_free(bio); }
  void operator()(X509* certificate) const { X509_free(certificate); }
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
  void operator()(X509_EXTENSION* extension) const { X509_EXTENSION_free(extension); }
  void operator()(BIGNUM* number) const { BN_free(number); }
};
template <class T>
using Owned = std::unique_ptr<T, Free>;

// Reports the oldest queued OpenSSL error, then empties the queue so that a later failure is not
// described by a stale reason.
void check(bool ok, const char* what) {
  if (ok) return;
  char reason[256] = "";
  ERR_error_string_n(ERR_get_error(), reason, sizeof reason);
  ERR_clear_error();
  throw std::runtime_error(std::string(what) + ": " + reason);
}

Owned<EVP_PKEY> new_key() {
  Owned<EVP_PKEY> key(EVP_EC_gen("P-256"));
  check(key != nullptr, "EVP_EC_gen");
  return key;
}

Owned<BIO> memory_bio(const std::string& pem) {
  // The BIO reads `pem`'s bytes in place, so the string must stay alive and unchanged while the
  // BIO is read.
  Owned<BIO> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  check(bio != nullptr, "BIO_new_mem_buf");
  return bio;
}

std::string to_pem(X509* certificate) {
  Owned<BIO> bio(BIO_new(BIO_s_mem()));
  check(bio && PEM_write_bio_X509(bio.get(), certificate) == 1, "PEM_write_bio_X509");
  char* data = nullptr;
  // BIO_get_mem_data points into the BIO's own buffer; the bytes are copied into the returned
  // string before the BIO is freed at the end of the function.
  const long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(size));
}

std::string to_pem(EVP_PKEY* key) {
  Owned<BIO> bio(BIO_new(BIO_s_mem()));
  // No cipher and no password: the key is written unencrypted, as the test servers read it.
  check(bio && PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1,
        "PEM_write_bio_PrivateKey");
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(size));
}

// Adds the extension `name` = `value` (OpenSSL's configuration syntax),
// with `issuer` and `subject` in scope for the key identifiers.
void add_extension(X509* subject, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  // Issuer and subject are given so that "hash" and "keyid" can be computed from their keys; for a
  // self-signed authority both are the same certificate.
  X509V3_set_ctx(&context, issuer, subject, nullptr, nullptr, 0);
  Owned<X509_EXTENSION> extension(X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str()));
  check(extension && X509_add_ext(subject, extension.get(), -1) == 1, "X509_add_ext");
}

// A certificate for `key` named `common_name`, valid over the offsets from
// now, not yet signed. A random serial keeps certificates apart.
Owned<X509> new_certificate(EVP_PKEY* key, const std::string& common_name,
                            std::chrono::seconds valid_from, std::chrono::seconds valid_until) {
  Owned<X509> certificate(X509_new());
  check(certificate != nullptr, "X509_new");
  check(X509_set_version(certificate.get(), X509_VERSION_3) == 1, "X509_set_version");
  Owned<BIGNUM> serial(BN_new());
  // 64 random bits with no fixed top bit, so a serial can come out shorter than eight bytes.
  check(serial && BN_rand(serial.get(), 64, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) == 1, "BN_rand");
  check(BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(certificate.get())) != nullptr,
        "BN_to_ASN1_INTEGER");
  // Both offsets are seconds from the current time; the defaults of -3600 and 86400 give a window
  // from an hour ago to a day ahead.
  check(X509_gmtime_adj(X509_getm_notBefore(certificate.get()), valid_from.count()) != nullptr &&
            X509_gmtime_adj(X509_getm_notAfter(certificate.get()), valid_until.count()) != nullptr,
        "X509_gmtime_adj");
  check(X509_set_pubkey(certificate.get(), key) == 1, "X509_set_pubkey");
  X509_NAME* name = X509_get_subject_name(certificate.get());
  // A length of -1 takes the text up to its NUL; position -1 appends the entry to the name.
  check(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(common_name.c_str()), -1,
                                   -1, 0) == 1,
        "X509_NAME_add_entry_by_txt");
  return certificate;
}

}  // namespace

#ifdef ZELVORIN_TEST_CA_CERT
namespace {

std::string read_file(const char* path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) throw std::runtime_error(std::string("cannot read ") + path);
  std::ostringstream content;
  content << file.rdbuf();
  return content.str();
}

}  // namespace

const TestCredentials& build_test_authority() {
  // A function-local static: the files are read on the first call only; if read_file throws, the
  // static stays uninitialised and the next call tries again.
  static const TestCredentials authority{read_file(ZELVORIN_TEST_CA_CERT),
                                         read_file(ZELVORIN_TEST_CA_KEY)};
  return authority;
}
#endif

TestCredentials make_unknown_authority() {
  Owned<EVP_PKEY> key = new_key();
  Owned<X509> certificate = new_certificate(key.get(), "zelvorin unknown test authority",
                                            std::chrono::hours(-1), std::chrono::hours(24));
  // Issuer name equal to its own subject name, and signed with its own key below, which makes the
  // certificate self-signed.
  check(X509_set_issuer_name(certificate.get(), X509_get_subject_name(certificate.get())) == 1,
        "X509_set_issuer_name");
  add_extension(certificate.get(), certificate.get(), NID_basic_constraints, "critical,CA:TRUE");
  add_extension(certificate.get(), certificate.get(), NID_key_usage,
                "critical,keyCertSign,cRLSign");
  add_extension(certificate.get(), certificate.get(), NID_subject_key_identifier, "hash");
  check(X509_sign(certificate.get(), key.get(), EVP_sha256()) > 0, "X509_sign");
  return {to_pem(certificate.get()), to_pem(key.get())};
}

TestCredentials issue_server_certificate(const TestCredentials& authority,
                                         const ServerCertificateOptions& options) {
  Owned<BIO> authority_certificate_text = memory_bio(authority.certificate_pem);
  Owned<X509> authority_certificate(
      PEM_read_bio_X509(authority_certificate_text.get(), nullptr, nullptr, nullptr));
  check(authority_certificate != nullptr, "reading the authority's certificate");
  Owned<BIO> authority_key_text = memory_bio(authority.private_key_pem);
  Owned<EVP_PKEY> authority_key(
      PEM_read_bio_PrivateKey(authority_key_text.get(), nullptr, nullptr, nullptr));
  check(authority_key != nullptr, "reading the authority's key");

  std::string names;
  for (const std::string& name : options.dns_names)
    names += (names.empty() ? "DNS:" : ",DNS:") + name;
  for (const std::string& ip : options.ip_addresses) names += (names.empty() ? "IP:" : ",IP:") + ip;
  // The common name is the first DNS name, else the first IP address, else a fixed text when both
  // lists are empty.
  const std::string common_name =
      !options.dns_names.empty()
          ? options.dns_names.front()
          : (!options.ip_addresses.empty() ? options.ip_addresses.front() : "zelvorin test server");

  Owned<EVP_PKEY> key = new_key();
  Owned<X509> certificate =
      new_certificate(key.get(), common_name, options.valid_from, options.valid_until);
  check(X509_set_issuer_name(certificate.get(),
                             X509_get_subject_name(authority_certificate.get())) == 1,
        "X509_set_issuer_name");
  X509* issuer = authority_certificate.get();
  add_extension(certificate.get(), issuer, NID_basic_constraints, "critical,CA:FALSE");
  add_extension(certificate.get(), issuer, NID_key_usage, "critical,digitalSignature");
  add_extension(certificate.get(), issuer, NID_ext_key_usage, "serverAuth");
  add_extension(certificate.get(), issuer, NID_subject_key_identifier, "hash");
  add_extension(certificate.get(), issuer, NID_authority_key_identifier, "keyid");
  // With both lists empty the certificate has no subjectAltName at all.
  if (!names.empty()) add_extension(certificate.get(), issuer, NID_subject_alt_name, names);
  // Signed with the authority's key, while the key returned with it is the server's own new key.
  check(X509_sign(certificate.get(), authority_key.get(), EVP_sha256()) > 0, "X509_sign");
  return {to_pem(certificate.get()), to_pem(key.get())};
}

}  // namespace zelvorin::testing

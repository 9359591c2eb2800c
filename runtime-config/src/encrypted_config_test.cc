/*
 * Tests of writing and reading the encrypted configuration file, each run in a fresh working
 * folder that holds the relative passphrase and configuration paths. Files come either from
 * write_encrypted_config or from envelopes built by hand with Crafted, where one part at a time is
 * broken. The read cases are listed in the order read_encrypted_config makes its checks, so each
 * case shows which check comes first. Failures are judged by the outermost message, and by the OS
 * error or the chain of causes where these matter.
 */
#include "zelvorin/runtime_config/encrypted_config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "testing/scoped_working_folder.h"
#include "zelvorin/platform/base64.h"
#include "zelvorin/runtime_config/aes_gcm.h"
#include "zelvorin/platform/sha256.h"

namespace zelvorin::runtime_config {
namespace {

using platform::sha256;
using platform::sha256_hex;

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// Positional aggregate order is version, local service port, pull interval in minutes, then update
// manifest.
const ClientRuntimeConfig kConfig{"0.1.5", 18444, 5, "https://h.example/update/update.json"};

// Each test runs in a fresh working folder, since the passphrase and
// configuration paths are relative to it.
class EncryptedConfigTest : public ::testing::Test {
 protected:
  // RUNTIME_CONFIG_FILE lies under runtime/, and the writer makes no folders, so each test needs
  // this one to exist.
  void SetUp() override { fs::create_directories("runtime"); }

  // Unlike the writer, this makes missing parent folders, and binary mode keeps bytes such as \r\n
  // and \xFF exactly as given.
  static void write(const std::string& path, const std::string& bytes) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
  }
  // Reads the whole file as raw bytes, so the tests can compare files byte for byte.
  static std::string read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // The outermost message of reading the configuration file back.
  static std::string read_outcome(std::string_view passphrase = "secret") {
    // The default passphrase "secret" matches the one the tests write with, so only a case that
    // passes another passphrase fails on decryption.
    auto config = read_encrypted_config(RUNTIME_CONFIG_FILE, passphrase);
    return config ? "ok" : config.error().display();
  }

  zelvorin::testing::ScopedWorkingFolder folder_;
};

// Turns the fixed-size nonce array into a byte string that base64_encode and the envelope text can
// take.
std::string bytes_of(const Nonce& nonce) {
  return std::string(reinterpret_cast<const char*>(nonce.data()), nonce.size());
}

// An envelope around `plaintext` encrypted under `passphrase`, with each part
// open to change before it is written.
struct Crafted {
  std::string version = "1.0";
  std::string nonce;
  std::string ciphertext;
  std::string digest;

  // The key is sha256 of the passphrase, as in ScopedKey. The digest covers the raw ciphertext, so
  // any case that changes the ciphertext must recompute the digest to get past the integrity
  // check.
  Crafted(std::string_view plaintext, std::string_view passphrase) {
    const Nonce n = random_nonce().value();
    nonce = bytes_of(n);
    ciphertext = aes256_gcm_encrypt(sha256(passphrase), n, plaintext).value();
    digest = sha256_hex(ciphertext);
  }
  std::string text() const {
    // Compact JSON with the members in the envelope's field order; the parts are joined as they
    // stand, so a changed part goes into the file unescaped.
    return R"({"version":")" + version + R"(","nonceBase64":")" + platform::base64_encode(nonce) +
           R"(","ciphertextBase64":")" + platform::base64_encode(ciphertext) +
           R"(","integritySha256":")" + digest + R"("})";
  }
};

// The exact text the writer encrypts, so the ciphertext length can be checked against it.
const std::string kPlaintext = serialize_client_runtime_config(kConfig);

TEST_F(EncryptedConfigTest, WrittenFileHasTheExactShapeAndReadsBack) {
  ASSERT_TRUE(write_encrypted_config(RUNTIME_CONFIG_FILE, kConfig, "secret").has_value());
  const std::string text = read(RUNTIME_CONFIG_FILE);
  auto envelope = decode_config_envelope_json(text).value();
  const std::string expected = "{\n  \"version\": \"1.0\",\n  \"nonceBase64\": \"" +
                               envelope.nonce_base64 + "\",\n  \"ciphertextBase64\": \"" +
                               envelope.ciphertext_base64 + "\",\n  \"integritySha256\": \"" +
                               envelope.integrity_sha256 + "\"\n}";
  EXPECT_EQ(text, expected);
  // A 12-byte nonce encodes to 16 base64 characters (12 / 3 * 4) with no "=" fill.
  EXPECT_EQ(envelope.nonce_base64.size(), 16u);
  const std::string ciphertext = platform::base64_decode(envelope.ciphertext_base64).value();
  // GCM keeps the length of the plaintext and adds a 16-byte tag.
  EXPECT_EQ(ciphertext.size(), kPlaintext.size() + 16);
  EXPECT_EQ(envelope.integrity_sha256, sha256_hex(ciphertext));
  // The plaintext must not show through anywhere in the stored file.
  EXPECT_EQ(text.find(kPlaintext), std::string::npos);
  EXPECT_EQ(read_encrypted_config(RUNTIME_CONFIG_FILE, "secret").value(), kConfig);
  // Nothing is left beside the file.
  EXPECT_EQ(std::distance(fs::directory_iterator("runtime"), fs::directory_iterator()), 1);
  // Other users must get no read permission on the written file.
  EXPECT_EQ(fs::status(RUNTIME_CONFIG_FILE).permissions() & fs::perms::others_read,
            fs::perms::none);
}

TEST_F(EncryptedConfigTest, EveryWriteDrawsANewNonce) {
  ASSERT_TRUE(write_encrypted_config("runtime/a", kConfig, "secret").has_value());
  ASSERT_TRUE(write_encrypted_config("runtime/b", kConfig, "secret").has_value());
  const auto a = decode_config_envelope_json(read("runtime/a")).value();
  const auto b = decode_config_envelope_json(read("runtime/b")).value();
  // A new random nonce for each write makes both the ciphertext and its digest differ, even for
  // the same plaintext and passphrase.
  EXPECT_NE(a.nonce_base64, b.nonce_base64);
  EXPECT_NE(a.ciphertext_base64, b.ciphertext_base64);
  EXPECT_NE(a.integrity_sha256, b.integrity_sha256);
  EXPECT_EQ(read_encrypted_config("runtime/a", "secret").value(),
            read_encrypted_config("runtime/b", "secret").value());
}

TEST_F(EncryptedConfigTest, WriteIntoAMissingFolderCreatesNothing) {
  // The folder is missing, so replace_file fails. The ENOENT cause stays reachable under the added
  // context.
  auto written = write_encrypted_config("missing/client-config.enc.json", kConfig, "secret");
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().display(), "no s'ha pogut escriure missing/client-config.enc.json");
  EXPECT_EQ(written.error().os_error(), ENOENT);
  EXPECT_FALSE(fs::exists("missing"));
}

TEST_F(EncryptedConfigTest, AFailedWriteKeepsTheOldFileWhole) {
  ASSERT_TRUE(write_encrypted_config(RUNTIME_CONFIG_FILE, kConfig, "secret").has_value());
  const std::string before = read(RUNTIME_CONFIG_FILE);
  // A file-size limit below the envelope's size stands in for a full disk:
  // the write of the new text fails part-way.
  struct rlimit old_limit;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  // With SIGXFSZ ignored, going past the size limit makes the write fail with EFBIG instead of
  // killing the test process.
  const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old_limit;
  small.rlim_cur = 64;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  auto written = write_encrypted_config(RUNTIME_CONFIG_FILE, kConfig, "other");
  // The limit and handler are restored before any ASSERT, because a failed ASSERT returns early
  // and the limit would otherwise reach later tests.
  setrlimit(RLIMIT_FSIZE, &old_limit);
  std::signal(SIGXFSZ, old_handler);

  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().display(), "no s'ha pogut escriure runtime/client-config.enc.json");
  EXPECT_EQ(written.error().os_error(), EFBIG);
  // The old bytes are intact and still read back with the old passphrase, although the failed
  // write used "other".
  EXPECT_EQ(read(RUNTIME_CONFIG_FILE), before);
  EXPECT_EQ(read_encrypted_config(RUNTIME_CONFIG_FILE, "secret").value(), kConfig);
  // The temporary file is gone.
  EXPECT_EQ(std::distance(fs::directory_iterator("runtime"), fs::directory_iterator()), 1);
}

TEST_F(EncryptedConfigTest, ReadFailuresInTheirOrder) {
  const Crafted good(kPlaintext, "secret");
  struct Case {
    const char* name;
    std::string file;
    std::string passphrase;
    std::string expected;
  };
  // Copies the good envelope, applies one change, and returns its text, so every case differs from
  // the intact file in one part only.
  auto with = [&](auto change) {
    Crafted c = good;
    change(c);
    return c.text();
  };
  const std::string nonce_b64 = platform::base64_encode(good.nonce);
  const std::string ct_b64 = platform::base64_encode(good.ciphertext);
  const Case cases[] = {
      {"intact", good.text(), "secret", "ok"},
      {"any version", with([](Crafted& c) { c.version = "2.0"; }), "secret", "ok"},
      {"empty version", with([](Crafted& c) { c.version = ""; }), "secret", "ok"},
      {"array form", "[\"1.0\",\"" + nonce_b64 + "\",\"" + ct_b64 + "\",\"" + good.digest + "\"]",
       "secret", "ok"},
      {"other keys", "{\"x\":[null,{}]," + good.text().substr(1), "secret", "ok"},
      {"empty file", "", "secret", "envelope config invalid"},
      {"byte-order mark", "\xEF\xBB\xBF" + good.text(), "secret", "envelope config invalid"},
      {"null member",
       R"({"version":null,"nonceBase64":"","ciphertextBase64":"","integritySha256":""})", "secret",
       "envelope config invalid"},
      {"number member",
       R"({"version":"1.0","nonceBase64":1,"ciphertextBase64":"","integritySha256":""})", "secret",
       "envelope config invalid"},
      {"missing digest", R"({"version":"1.0","nonceBase64":"","ciphertextBase64":""})", "secret",
       "envelope config invalid"},
      {"three strings", R"(["1.0","",""])", "secret", "envelope config invalid"},
      {"five strings", R"(["1.0","","","",""])", "secret", "envelope config invalid"},
      {"text after the envelope", good.text() + "x", "secret", "envelope config invalid"},
      {"nonce not base64",
       [&] {
         std::string t = good.text();
         // A space inside the base64 text is refused, although its length stays a multiple of
         // four.
         return t.replace(t.find(nonce_b64), nonce_b64.size(), "AAAA AAAAAAAAAAA");
       }(),
       "secret", "nonce base64 invalid"},
      {"ciphertext in lines",
       [&] {
         std::string t = good.text();
         // Inserts the JSON escape \n, so the decoded member holds a real line break inside the
         // base64.
         t.insert(t.find(ct_b64) + 4, "\\n");
         return t;
       }(),
       "secret", "ciphertext base64 invalid"},
      {"ciphertext without fill",
       [&] {
         Crafted c = good;
         c.ciphertext += "ab";  // 2 more bytes make the encoding end in "=".
         c.digest = sha256_hex(c.ciphertext);
         std::string t = c.text();
         // Only the ciphertext's encoding can hold "=" here: the nonce encodes with no fill and
         // the digest is hex. The removal leaves an encoding with no fill.
         t.erase(t.find("=\""), 1);
         return t;
       }(),
       "secret", "ciphertext base64 invalid"},
      {"digest in capitals", with([](Crafted& c) {
         // The digest is compared as exact text, so hex in capitals does not match.
         for (char& ch : c.digest) ch = static_cast<char>(std::toupper(ch));
       }),
       "secret", "integritat de configuracio incorrecta"},
      {"digest with a space", with([](Crafted& c) { c.digest += " "; }), "secret",
       "integritat de configuracio incorrecta"},
      {"digest before passphrase", with([](Crafted& c) { c.digest[0] ^= 1; }), "other",
       "integritat de configuracio incorrecta"},
      {"other passphrase", good.text(), "other", "no s'ha pogut desxifrar la configuracio"},
      {"other valid nonce", with([](Crafted& c) { c.nonce[0] ^= 1; }), "secret",
       "no s'ha pogut desxifrar la configuracio"},
      {"shorter than the tag", with([](Crafted& c) {
         // Five bytes is shorter than the 16-byte tag. The digest is recomputed, so the case
         // reaches decryption.
         c.ciphertext = "short";
         c.digest = sha256_hex(c.ciphertext);
       }),
       "secret", "no s'ha pogut desxifrar la configuracio"},
      {"nonce of 8 bytes", with([](Crafted& c) { c.nonce = "12345678"; }), "secret",
       "longitud del nonce incorrecta 8"},
      {"nonce of 16 bytes", with([](Crafted& c) { c.nonce = "0123456789abcdef"; }), "secret",
       "longitud del nonce incorrecta 16"},
      {"decrypted text is no record", Crafted(R"({"version":"x"})", "secret").text(), "secret",
       "config runtime desxifrada invalida"},
      {"decrypted text is no JSON", Crafted("\xFF", "secret").text(), "secret",
       "config runtime desxifrada invalida"},
  };
  // Each case overwrites the same file, so no case sees the file of an earlier one.
  for (const Case& c : cases) {
    write(RUNTIME_CONFIG_FILE, c.file);
    EXPECT_EQ(read_outcome(c.passphrase), c.expected) << c.name;
  }
}

TEST_F(EncryptedConfigTest, ErrorsKeepTheirCauses) {
  // The context message is outermost, and the OS error of the failed file read is still reported
  // beneath it.
  auto missing = read_encrypted_config("runtime/none.json", "secret");
  EXPECT_EQ(missing.error().display(), "no s'ha pogut llegir runtime/none.json");
  EXPECT_EQ(missing.error().os_error(), ENOENT);

  write(RUNTIME_CONFIG_FILE, "{}");
  // The chain runs from the added context down to the JSON reader's own message with its position.
  EXPECT_THAT(read_encrypted_config(RUNTIME_CONFIG_FILE, "secret").error().chain(),
              ::testing::ElementsAre("envelope config invalid",
                                     "missing field `version` at line 1 column 2"));
  write(RUNTIME_CONFIG_FILE, Crafted(R"({"version":"x"})", "secret").text());
  // The root cause comes from reading the decrypted text, which holds only a version, so the first
  // missing required field is named.
  EXPECT_EQ(read_encrypted_config(RUNTIME_CONFIG_FILE, "secret").error().root_cause(),
            "missing field `pullIntervalMinutes` at line 1 column 15");
}

TEST_F(EncryptedConfigTest, TruncatedFilesAreRefused) {
  ASSERT_TRUE(write_encrypted_config(RUNTIME_CONFIG_FILE, kConfig, "secret").has_value());
  const std::string whole = read(RUNTIME_CONFIG_FILE);
  // The written file ends at its closing brace, so every shorter prefix, from 0 up to size-1
  // bytes, fails at the envelope step.
  for (std::size_t length = 0; length < whole.size(); ++length) {
    write(RUNTIME_CONFIG_FILE, whole.substr(0, length));
    EXPECT_EQ(read_outcome(), "envelope config invalid") << length;
  }
}

TEST_F(EncryptedConfigTest, PassphraseFileRule) {
  auto load_with = [&](const std::string& passphrase_file) {
    write(PASSPHRASE_FILE, passphrase_file);
    auto config = load_runtime_config();
    return config ? "ok" : config.error().display();
  };
  ASSERT_TRUE(write_encrypted_config(RUNTIME_CONFIG_FILE, kConfig, "secret").has_value());
  // White space around the text is no part of the passphrase.
  for (const char* file :
       {"secret", "secret\n", "secret\r\n", "  \tsecret", "\xE3\x80\x80secret\xC2\xA0"}) {
    EXPECT_EQ(load_with(file), "ok") << file;
  }
  EXPECT_EQ(load_with("sec ret"), "no s'ha pogut desxifrar la configuracio");
  // A byte-order mark is part of the passphrase.
  EXPECT_EQ(load_with("\xEF\xBB\xBFsecret"), "no s'ha pogut desxifrar la configuracio");
  // A byte that is not valid UTF-8 makes the text read fail, so it gives the same message as a
  // missing file.
  EXPECT_EQ(load_with("secret\xFF"), "no s'ha pogut llegir passphrase local");
  fs::remove(PASSPHRASE_FILE);
  auto missing = load_runtime_config();
  EXPECT_EQ(missing.error().display(), "no s'ha pogut llegir passphrase local");
  EXPECT_EQ(missing.error().os_error(), ENOENT);

  // An empty or blank file gives the empty passphrase, which works.
  ASSERT_TRUE(write_encrypted_config(RUNTIME_CONFIG_FILE, kConfig, "").has_value());
  EXPECT_EQ(load_with(""), "ok");
  EXPECT_EQ(load_with(" \r\n\t"), "ok");
  // A configuration missing behind a good passphrase names the file.
  fs::remove(RUNTIME_CONFIG_FILE);
  // The passphrase read succeeds here, so the failure names the configuration file instead.
  EXPECT_EQ(load_with(""), "no s'ha pogut llegir runtime/client-config.enc.json");
}

}  // namespace
}  // namespace zelvorin::runtime_config

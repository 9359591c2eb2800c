#include "zelvorin/runtime_config/aes_gcm.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "testing/broken_openssl_config.h"
#include "testing/scratch_directory.h"

namespace zelvorin::runtime_config {
namespace {

std::string from_hex(std::string_view hex) {
  auto nibble = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
  std::string bytes;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes.push_back(static_cast<char>(nibble(hex[i]) << 4 | nibble(hex[i + 1])));
  }
  return bytes;
}

template <std::size_t N>
std::array<unsigned char, N> array_from_hex(std::string_view hex) {
  const std::string bytes = from_hex(hex);
  std::array<unsigned char, N> out{};
  std::copy(bytes.begin(), bytes.end(), out.begin());
  return out;
}

struct Vector {
  std::string key;
  std::string nonce;
  std::string plaintext;
  std::string ciphertext;
  std::string tag;
};

// AES-256 cases with a 96-bit IV and no associated data from the published
// GCM test vectors (test cases 13, 14 and 15 of McGrew and Viega).
TEST(AesGcmTest, MatchesPublishedVectors) {
  const Vector vectors[] = {
      {std::string(64, '0'), std::string(24, '0'), "", "", "530f8afbc74536b9a963b4f1c4cb738b"},
      {std::string(64, '0'), std::string(24, '0'), std::string(32, '0'),
       "cea7403d4d606b6e074ec5d3baf39d18", "d0d1c8a799996bf0265b98b5d48ab919"},
      {"feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308",
       "cafebabefacedbaddecaf888",
       "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a72"
       "1c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b391aafd255",
       "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa"
       "8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0abcc9f662898015ad",
       "b094dac5d93471bdec1a502270e3cc6c"},
  };
  for (const Vector& v : vectors) {
    SCOPED_TRACE(v.tag);
    const Key key = array_from_hex<32>(v.key);
    const Nonce nonce = array_from_hex<12>(v.nonce);
    const std::string sealed = from_hex(v.ciphertext + v.tag);

    Result<std::string> encrypted = aes256_gcm_encrypt(key, nonce, from_hex(v.plaintext));
    ASSERT_TRUE(encrypted.has_value());
    EXPECT_EQ(*encrypted, sealed);
    EXPECT_EQ(aes256_gcm_decrypt(key, nonce, sealed), from_hex(v.plaintext));
  }
}

class AesGcmTamperTest : public ::testing::Test {
 protected:
  const Key key_ =
      array_from_hex<32>("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
  const Nonce nonce_ = array_from_hex<12>("a0a1a2a3a4a5a6a7a8a9aaab");
  const std::string plaintext_ = R"({"version":"0.1.5","localServicePort":7777})";
  std::string sealed_ = aes256_gcm_encrypt(key_, nonce_, plaintext_).value();
};

TEST_F(AesGcmTamperTest, IntactInputDecryptsAndCarriesTag) {
  EXPECT_EQ(sealed_.size(), plaintext_.size() + kGcmTagSize);
  EXPECT_EQ(aes256_gcm_decrypt(key_, nonce_, sealed_), plaintext_);
}

// Every single-bit change, in the encrypted bytes and in the tag alike.
TEST_F(AesGcmTamperTest, AnyFlippedBitIsRefused) {
  for (std::size_t i = 0; i < sealed_.size(); ++i) {
    for (int bit = 0; bit < 8; ++bit) {
      std::string tampered = sealed_;
      tampered[i] = static_cast<char>(tampered[i] ^ (1 << bit));
      ASSERT_EQ(aes256_gcm_decrypt(key_, nonce_, tampered), std::nullopt)
          << "byte " << i << " bit " << bit;
    }
  }
}

// Shorter than the tag, cut anywhere, or with bytes added.
TEST_F(AesGcmTamperTest, WrongLengthIsRefused) {
  for (std::size_t length = 0; length < sealed_.size(); ++length) {
    ASSERT_EQ(aes256_gcm_decrypt(key_, nonce_, std::string_view(sealed_).substr(0, length)),
              std::nullopt)
        << length;
  }
  EXPECT_EQ(aes256_gcm_decrypt(key_, nonce_, sealed_ + '\0'), std::nullopt);
}

TEST_F(AesGcmTamperTest, OtherKeyOrNonceIsRefused) {
  Key other_key = key_;
  other_key[31] ^= 0x01;
  Nonce other_nonce = nonce_;
  other_nonce[0] ^= 0x80;
  EXPECT_EQ(aes256_gcm_decrypt(other_key, nonce_, sealed_), std::nullopt);
  EXPECT_EQ(aes256_gcm_decrypt(key_, other_nonce, sealed_), std::nullopt);
}

// An empty plaintext still carries a tag, and only that tag verifies.
TEST_F(AesGcmTamperTest, EmptyPlaintextIsTagOnly) {
  const std::string tag_only = aes256_gcm_encrypt(key_, nonce_, "").value();
  ASSERT_EQ(tag_only.size(), kGcmTagSize);
  EXPECT_EQ(aes256_gcm_decrypt(key_, nonce_, tag_only), "");
  EXPECT_EQ(aes256_gcm_decrypt(key_, nonce_, std::string(kGcmTagSize, '\0')), std::nullopt);
}

TEST(AesGcmNonceTest, RandomNoncesDiffer) {
  std::set<Nonce> seen;
  for (int i = 0; i < 16; ++i) {
    Result<Nonce> nonce = random_nonce();
    ASSERT_TRUE(nonce.has_value()) << nonce.error().display();
    EXPECT_NE(*nonce, Nonce{});
    seen.insert(*nonce);
  }
  EXPECT_EQ(seen.size(), 16u);
}

// Each of these may be a process's first use of OpenSSL, and none of them
// loads the configuration file that OPENSSL_CONF names, which here would
// break every cipher. Each runs in a fresh process: the "threadsafe" style
// runs this test again from its start in a new one, where nothing before the
// statement has used OpenSSL.
TEST(AesGcmTest, FirstUseNeverLoadsTheOpenSslConfiguration) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const zelvorin::testing::ScratchDirectory folder;
  const std::string broken = folder / "broken.cnf";
  std::ofstream(broken) << zelvorin::testing::kBrokenOpenSslConfig;
  ::setenv("OPENSSL_CONF", broken.c_str(), /*overwrite=*/1);
  // The child process ends without destructors: its own folder goes first.
  const auto end_child = [&](bool worked) {
    std::error_code ignored;
    std::filesystem::remove_all(folder.path(), ignored);
    ::_exit(worked ? 0 : 1);
  };
  const Key key{};
  const Nonce nonce{};
  // Published test case 13: the zero key and nonce, an empty plaintext.
  const std::string tag = from_hex("530f8afbc74536b9a963b4f1c4cb738b");

  EXPECT_EXIT(end_child(random_nonce().has_value()), ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT(end_child(aes256_gcm_encrypt(key, nonce, "").value_or("") == tag),
              ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT(end_child(aes256_gcm_decrypt(key, nonce, tag) == ""), ::testing::ExitedWithCode(0),
              "");
  ::unsetenv("OPENSSL_CONF");
}

}  // namespace
}  // namespace zelvorin::runtime_config

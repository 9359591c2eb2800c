#include "zelvorin/platform/base64.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <random>
#include <set>
#include <string>

namespace zelvorin::platform {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

struct Pair {
  std::string bytes;
  std::string text;
};

// RFC 4648 section 10, the characters "+" and "/", and a tail whose unused
// bits are zero although its last character is not "A" ("AB" -> "QUI=").
TEST(Base64Test, KnownPairsEncodeAndDecode) {
  const Pair pairs[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {"AB", "QUI="},
      {"\xfb\xff", "+/8="},
      {"\xff\xff\xff", "////"},
      {std::string("\0\0\0\0", 4), "AAAAAA=="},
  };
  for (const Pair& p : pairs) {
    SCOPED_TRACE(p.text);
    EXPECT_EQ(base64_encode(p.bytes), p.text);
    Result<std::string> decoded = base64_decode(p.text);
    ASSERT_TRUE(decoded.has_value()) << decoded.error().display();
    EXPECT_EQ(*decoded, p.bytes);
  }
}

// OpenSSL's encoder serves as an independent reference for the encoder; the
// decoder must give back every byte string, including every tail length.
TEST(Base64Test, RandomBytesRoundTripAtEveryLengthUpTo64) {
  std::mt19937 rng(20240611);
  std::uniform_int_distribution<int> byte(0, 255);
  for (std::size_t length = 0; length <= 64; ++length) {
    std::string bytes(length, '\0');
    for (char& b : bytes) b = static_cast<char>(byte(rng));
    SCOPED_TRACE(length);

    const std::string text = base64_encode(bytes);
    std::string reference(4 * ((length + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(reference.data()),
                                  reinterpret_cast<const unsigned char*>(bytes.data()),
                                  static_cast<int>(length));
    reference.resize(n);
    EXPECT_EQ(text, reference);

    Result<std::string> decoded = base64_decode(text);
    ASSERT_TRUE(decoded.has_value()) << decoded.error().display();
    EXPECT_EQ(*decoded, bytes);
  }
}

struct Refusal {
  std::string text;
  std::string message;
};

TEST(Base64Test, RefusesEveryNonCanonicalForm) {
  const Refusal refusals[] = {
      // White space and line breaks, anywhere.
      {"QUJD QUJD", "invalid symbol ' ' at offset 4"},
      {"QUJD\nQUJD", "invalid symbol 0x0a at offset 4"},
      {"QUJD\r\n", "invalid symbol 0x0d at offset 4"},
      {"\tQUJD", "invalid symbol 0x09 at offset 0"},
      {"QQ== ", "invalid symbol ' ' at offset 4"},
      // Characters outside the standard alphabet.
      {"QUJD-w==", "invalid symbol '-' at offset 4"},
      {"_w==", "invalid symbol '_' at offset 0"},
      {"QU.D", "invalid symbol '.' at offset 2"},
      {std::string("QUJ\0", 4), "invalid symbol 0x00 at offset 3"},
      {"QUJD\xc3\xa9", "invalid symbol 0xc3 at offset 4"},
      // Fill anywhere but at the very end.
      {"QQ==QUJD", "invalid symbol '=' at offset 2"},
      {"=QUJ", "invalid symbol '=' at offset 0"},
      {"QU=D", "invalid symbol '=' at offset 2"},
      // Missing, short or extra fill that breaks the length.
      {"Q", "invalid length"},
      {"QQ", "invalid length"},
      {"QUJ", "invalid length"},
      {"QQ=", "invalid length"},
      {"QUJDQQ", "invalid length"},
      {"QQ===", "invalid length"},
      {"QUI==", "invalid length"},
      // Too much fill at a length that is a multiple of four.
      {"Q===", "invalid padding"},
      {"====", "invalid padding"},
      {"QUJD====", "invalid padding"},
      // Non-zero unused bits in the last data character.
      {"QR==", "invalid last symbol 'R' at offset 1"},
      {"QUJ=", "invalid last symbol 'J' at offset 2"},
      {"QUJDQ/==", "invalid last symbol '/' at offset 5"},
      {"Zm9=", "invalid last symbol '9' at offset 2"},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.text);
    Result<std::string> decoded = base64_decode(r.text);
    ASSERT_FALSE(decoded.has_value()) << "decoded to " << decoded->size() << " bytes";
    EXPECT_EQ(decoded.error().display(), r.message);
  }
}

// Every text "XY==" and "XYZ=" over the alphabet is accepted exactly when it
// is the encoding of some one- or two-byte string, and then decodes to it.
TEST(Base64Test, AcceptsExactlyTheCanonicalTails) {
  std::set<std::string> canonical;
  for (int a = 0; a < 256; ++a) {
    canonical.insert(base64_encode(std::string(1, static_cast<char>(a))));
    for (int b = 0; b < 256; ++b) {
      canonical.insert(base64_encode(std::string{static_cast<char>(a), static_cast<char>(b)}));
    }
  }
  ASSERT_EQ(canonical.size(), 256u + 65536u);

  int accepted = 0;
  auto check = [&](const std::string& text) {
    Result<std::string> decoded = base64_decode(text);
    ASSERT_EQ(decoded.has_value(), canonical.contains(text)) << text;
    if (decoded) {
      ++accepted;
      ASSERT_EQ(base64_encode(*decoded), text);
    }
  };
  for (int x = 0; x < 64; ++x) {
    for (int y = 0; y < 64; ++y) {
      check(std::string{kAlphabet[x], kAlphabet[y], '=', '='});
      for (int z = 0; z < 64; ++z) {
        check(std::string{kAlphabet[x], kAlphabet[y], kAlphabet[z], '='});
      }
    }
  }
  EXPECT_EQ(accepted, 256 + 65536);
}

}  // namespace
}  // namespace zelvorin::platform

#include "zelvorin/platform/sha256.h"

#include <gtest/gtest.h>

#include <string>

namespace zelvorin::platform {
namespace {

struct DigestCase {
  std::string input;
  std::string hex;
};

// FIPS 180-4 example messages, plus a lone NUL byte to show that the input
// is taken by length, not up to a terminator.
TEST(Sha256Test, KnownDigests) {
  const DigestCase cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1'000'000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
      {std::string(1, '\0'), "6e340b9cffb37a989ca544e6bb780a2c78901d3fb33738768511a30617afa01d"},
  };
  for (const DigestCase& c : cases) {
    SCOPED_TRACE(c.input.size());
    EXPECT_EQ(sha256_hex(c.input), c.hex);
  }
}

TEST(Sha256Test, RawDigestMatchesHexForm) {
  const std::array<unsigned char, 32> digest = sha256("abc");
  EXPECT_EQ(digest[0], 0xba);
  EXPECT_EQ(digest[1], 0x78);
  EXPECT_EQ(digest[30], 0x15);
  EXPECT_EQ(digest[31], 0xad);
}

}  // namespace
}  // namespace zelvorin::platform

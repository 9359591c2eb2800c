#include "zelvorin/platform/sha256.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <string>

#include "testing/scratch_directory.h"
#include "zelvorin/platform/unique_fd.h"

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

// Only a regular file at the path itself is read: a symbolic link is not
// followed, and a FIFO, socket or device is neither read nor waited on.
TEST(Sha256OfFileTest, ReadsOnlyARegularFileAtThePathItself) {
  testing::ScratchDirectory scratch;
  const std::string bytes(600'000, 'r');  // More than one read piece.
  std::ofstream(scratch / "file", std::ios::binary) << bytes;
  ASSERT_EQ(::symlink((scratch / "file").c_str(), (scratch / "link").c_str()), 0);
  ASSERT_EQ(::mkfifo((scratch / "fifo").c_str(), 0600), 0);
  UniqueFd listening(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{.sun_family = AF_UNIX, .sun_path = {}};
  (scratch / "socket").copy(address.sun_path, sizeof address.sun_path - 1);
  ASSERT_EQ(::bind(listening.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address),
            0);

  const struct {
    std::string path;
    std::string result;  // The digest, or the error's text.
  } cases[] = {
      {scratch / "file", sha256_hex(bytes)},
      {scratch / "link", "Too many levels of symbolic links (os error 40)"},
      {scratch / "fifo", "not a regular file"},
      {scratch / "socket", "not a regular file"},
      {"/dev/null", "not a regular file"},
      {scratch.path(), "Is a directory (os error 21)"},
      {scratch / "missing", "No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    // A reader stuck on the FIFO shows as a failure, and a writer sets it
    // free.
    auto digest = std::async(std::launch::async, [&] { return sha256_hex_of_file(c.path); });
    if (digest.wait_for(std::chrono::seconds(60)) == std::future_status::timeout) {
      ADD_FAILURE() << c.path << ": blocked";
      UniqueFd writer(::open(c.path.c_str(), O_WRONLY | O_CLOEXEC));
    }
    const Result<std::string> result = digest.get();
    EXPECT_EQ(result ? *result : result.error().display(), c.result) << c.path;
  }
}

}  // namespace
}  // namespace zelvorin::platform

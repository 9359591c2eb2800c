#include "background_digest.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <random>
#include <string>
#include <vector>

#include "testing/refused_threads.h"

namespace zelvorin::update_client {
namespace {

// The digest must not depend on how the stream is cut into pieces, around the
// internal block size in particular.
TEST(BackgroundDigestTest, SameDigestHoweverTheStreamIsCut) {
  constexpr std::size_t kBlock = BackgroundDigest::kBlockSize;
  std::mt19937_64 random(11);
  std::string stream(5 * kBlock + 123, '\0');
  for (char& c : stream) c = static_cast<char>(random());

  const std::vector<std::size_t> lengths = {0,          1,          kBlock - 1,   kBlock,
                                            kBlock + 1, 3 * kBlock, stream.size()};
  for (const std::size_t length : lengths) {
    const std::string_view data = std::string_view(stream).substr(0, length);
    for (const std::size_t piece : {std::size_t{1} << 13, std::size_t{7}, kBlock, length + 1}) {
      if (piece == 7 && length > 4 * kBlock) continue;  // Keep the run short.
      BackgroundDigest digest;
      for (std::size_t at = 0; at < data.size(); at += piece) digest.update(data.substr(at, piece));
      EXPECT_EQ(digest.finish_hex(), platform::sha256_hex(data))
          << "length " << length << ", pieces of " << piece;
    }
  }
}

TEST(BackgroundDigestTest, DroppedUnfinishedWithoutWaitingForever) {
  BackgroundDigest digest;
  digest.update(std::string(3 * BackgroundDigest::kBlockSize + 5, 'x'));
  // The destructor stops and joins the thread; the test ends.
}

// A system that refuses the thread costs speed, never the result: the bytes
// are hashed on the caller's thread. The child process that cannot start
// threads ends with 42 only when every check held.
TEST(BackgroundDigestTest, RefusedThreadMeansHashingOnTheCallersThread) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        if (!testing::refuse_new_threads()) ::_exit(3);
        std::string stream(3 * BackgroundDigest::kBlockSize + 5, '\0');
        for (std::size_t i = 0; i < stream.size(); ++i) stream[i] = static_cast<char>(i * 31);
        {
          BackgroundDigest digest;
          for (std::size_t at = 0; at < stream.size(); at += 8192) {
            digest.update(std::string_view(stream).substr(at, 8192));
          }
          if (digest.finish_hex() != platform::sha256_hex(stream)) ::_exit(4);
        }
        {
          BackgroundDigest dropped;  // Unfinished, with no thread to stop.
          dropped.update(stream);
        }
        ::_exit(42);
      },
      ::testing::ExitedWithCode(42), "");
}

}  // namespace
}  // namespace zelvorin::update_client

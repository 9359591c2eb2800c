/*
 * Table tests for the pause clamp and for the package file name taken from an installer URL.
 */
#include "zelvorin/update_client/update_loop.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

namespace zelvorin::update_client {
namespace {

TEST(UpdateLoopTest, PauseHasAFloorAndClampsOverflow) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  // kMax / 60 minutes is the largest value that multiplies exactly; one more clamps to kMax rather
  // than wrapping.
  const struct {
    std::uint64_t minutes;
    std::uint64_t seconds;
  } cases[] = {
      {0, 60},      {1, 60}, {2, 120}, {5, 300}, {kMax / 60, kMax / 60 * 60}, {kMax / 60 + 1, kMax},
      {kMax, kMax},
  };
  for (const auto& c : cases) EXPECT_EQ(update_pause_seconds(c.minutes), c.seconds) << c.minutes;
}

TEST(UpdateLoopTest, PackageFileNameIsTheLastSegmentUnlessItIsNoPlainName) {
  // Only '/' splits segments, so query, fragment and percent escapes stay in the name; "..." is a
  // plain name, while ".", "..", empty, a backslash or a colon give update.bin.
  const struct {
    std::string url;
    std::string name;
  } cases[] = {
      {"https://h/files/setup.exe", "setup.exe"},
      {"https://h/files/setup.exe?v=2#top", "setup.exe?v=2#top"},
      {"https://h/files/%41.exe", "%41.exe"},
      {"setup.exe", "setup.exe"},
      {"https://h/files/", "update.bin"},
      {"", "update.bin"},
      {"https://h/files/.", "update.bin"},
      {"https://h/files/..", "update.bin"},
      {"https://h/files/...", "..."},
      {"https://h/files/a\\b.exe", "update.bin"},
      {"https://h/files/c:setup.exe", "update.bin"},
      {"https://h:8443", "update.bin"},
  };
  for (const auto& c : cases) EXPECT_EQ(package_file_name(c.url), c.name) << c.url;
}

}  // namespace
}  // namespace zelvorin::update_client

// A whole update pass where the updater's name beside this program is taken
// by a folder: it passes the existence test and then cannot be started. This
// program is built into a folder of its own with such a folder beside it.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "testing/update_pass_fixture.h"

namespace zelvorin::update_client {
namespace {

TEST_F(UpdatePassTest, UpdaterThatCannotStartKeepsThePackageAndLogsNothing) {
  serve({entry(kComponent, "0.1.6", package_url(), package_digest())});
  auto failed = pass();
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().display(), "no s'ha pogut llançar procés updater");
  EXPECT_TRUE(failed.error().os_error().has_value());
  EXPECT_EQ(std::filesystem::file_size("runtime/updates/setup.exe"), kPackage.size());
  // The event comes only after the updater has started.
  EXPECT_TRUE(logged().empty());
}

}  // namespace
}  // namespace zelvorin::update_client

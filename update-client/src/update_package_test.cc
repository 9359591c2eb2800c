#include "zelvorin/update_client/update_package.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "testing/scoped_working_folder.h"
#include "testing/updater_fixture.h"
#include "zelvorin/platform/sha256.h"

namespace zelvorin::update_client {
namespace {

void write_file(const std::string& path, const std::string& bytes) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

TEST(DigestTest, ComparisonFoldsAsciiLettersOnly) {
  const std::string digest = platform::sha256_hex("package");
  std::string upper = digest;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const struct {
    std::string expected;
    bool matches;
  } cases[] = {
      {digest, true},
      {upper, true},
      {digest + " ", false},
      {" " + digest, false},
      {"sha256:" + digest, false},
      {digest.substr(0, 63), false},
      {digest.substr(0, 63) + "g", false},
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(digest_texts_match(digest, c.expected), c.matches) << c.expected;
  }
}

TEST(DigestTest, VerifyReadsTheFileAndLeavesIt) {
  testing::ScopedWorkingFolder folder;
  const std::string path = "runtime/updates/setup.exe";
  const std::string bytes(3 * 256 * 1024 + 17, 'x');  // More than one read piece.
  write_file(path, bytes);
  const std::string digest = platform::sha256_hex(bytes);

  EXPECT_TRUE(verify_package_sha256(path, digest).has_value());
  auto mismatch = verify_package_sha256(path, digest.substr(1) + "0");
  ASSERT_FALSE(mismatch.has_value());
  EXPECT_EQ(mismatch.error().chain(),
            std::vector<std::string>{"hash no coincideix per runtime/updates/setup.exe"});
  std::ifstream in(path, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), bytes);

  write_file("runtime/updates/empty", "");
  EXPECT_TRUE(
      verify_package_sha256("runtime/updates/empty",
                            "E3B0C44298FC1C149AFBF4C8996FB92427AE41E4649B934CA495991B7852B855")
          .has_value());

  auto missing = verify_package_sha256("runtime/updates/missing", digest);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().display(), "no s'ha pogut llegir runtime/updates/missing");
  EXPECT_EQ(missing.error().os_error(), ENOENT);
}

TEST(UpdaterTest, BackupPathReplacesTheExtension) {
  const struct {
    std::string exe;
    std::string backup;
  } cases[] = {
      {"/opt/z/client.exe", "/opt/z/client.bak.exe"},
      {"/opt/z/client.tar.exe", "/opt/z/client.tar.bak.exe"},
      {"/opt/z/client", "/opt/z/client.bak.exe"},
      {"/opt/z/.client", "/opt/z/.client.bak.exe"},
      {"/opt/z/client.", "/opt/z/client.bak.exe"},
      {"/opt/z.d/client", "/opt/z.d/client.bak.exe"},
      {"/client.exe", "/client.bak.exe"},
  };
  for (const auto& c : cases) EXPECT_EQ(backup_path_for(c.exe), c.backup) << c.exe;
}

class StartUpdaterTest : public ::testing::Test {
 protected:
  testing::ScopedWorkingFolder folder_;
  const std::string exe_ = folder_.path() + "/bin/client.exe";
  const std::string updater_ = folder_.path() + "/bin/zelvorin-updater.exe";

  void SetUp() override { std::filesystem::create_directories(folder_.path() + "/bin"); }
};

TEST_F(StartUpdaterTest, StartsTheUpdaterWithItsEightArguments) {
  testing::place_fake_updater(updater_);
  ASSERT_TRUE(start_updater_beside(exe_, "runtime/updates/setup.exe", "AbC").has_value());
  // The updater inherits the working folder: its file appears here.
  EXPECT_EQ(testing::wait_for_updater_args(folder_.path()),
            (std::vector<std::string>{"--source", "runtime/updates/setup.exe", "--target", exe_,
                                      "--backup", folder_.path() + "/bin/client.bak.exe",
                                      "--expected-sha256", "AbC"}));
}

TEST_F(StartUpdaterTest, MissingOrUnstartableUpdater) {
  auto missing = start_updater_beside(exe_, "runtime/updates/setup.exe", "x");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().chain(),
            std::vector<std::string>{"zelvorin-updater no trobat a " + updater_});

  // A folder of that name passes the existence test, and then cannot start.
  std::filesystem::create_directory(updater_);
  auto folder = start_updater_beside(exe_, "runtime/updates/setup.exe", "x");
  ASSERT_FALSE(folder.has_value());
  EXPECT_EQ(folder.error().display(), "no s'ha pogut llançar procés updater");
  EXPECT_TRUE(folder.error().os_error().has_value());

  auto no_folder = start_updater_beside("client.exe", "runtime/updates/setup.exe", "x");
  ASSERT_FALSE(no_folder.has_value());
  EXPECT_EQ(no_folder.error().display(), "exe actual sense directori pare");
  EXPECT_FALSE(std::filesystem::exists(folder_.path() + "/updater-args.txt"));
}

TEST_F(StartUpdaterTest, LaunchChecksTheDigestBeforeAnythingElse) {
  write_file("runtime/updates/setup.exe", "package");
  auto launched = launch_updater("runtime/updates/setup.exe", "00");
  ASSERT_FALSE(launched.has_value());
  EXPECT_EQ(launched.error().display(), "hash no coincideix per runtime/updates/setup.exe");
  // With the right digest, the updater is looked for beside this test program.
  auto beside_tests =
      launch_updater("runtime/updates/setup.exe", platform::sha256_hex("package"));
  ASSERT_FALSE(beside_tests.has_value());
  EXPECT_TRUE(beside_tests.error().display().starts_with("zelvorin-updater no trobat a /"))
      << beside_tests.error().display();
}

}  // namespace
}  // namespace zelvorin::update_client

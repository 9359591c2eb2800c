#include "zelvorin/platform/user.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

namespace zelvorin::platform {
namespace {

// Finds the name for `uid` in /etc/passwd by reading the file itself, apart
// from the C library's lookup under test.
std::optional<std::string> name_in_passwd_file(uid_t uid) {
  std::ifstream passwd("/etc/passwd");
  std::string line;
  while (std::getline(passwd, line)) {
    std::istringstream fields(line);
    std::string name, password, id;
    if (std::getline(fields, name, ':') && std::getline(fields, password, ':') &&
        std::getline(fields, id, ':') && id == std::to_string(uid)) {
      return name;
    }
  }
  return std::nullopt;
}

TEST(CurrentUserNameTest, MatchesThePasswordFile) {
  const std::optional<std::string> expected = name_in_passwd_file(::geteuid());
  if (!expected) GTEST_SKIP() << "the effective user has no line in /etc/passwd";
  EXPECT_EQ(current_user_name(), expected);
}

}  // namespace
}  // namespace zelvorin::platform

#include "zelvorin/platform/unique_fd.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace zelvorin::platform {
namespace {

bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

TEST(UniqueFdTest, CloseReleasesTheDescriptorAndAnEmptyOneClosesQuietly) {
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  UniqueFd read_end(ends[0]);
  UniqueFd write_end(ends[1]);

  Status closed = read_end.close();
  ASSERT_TRUE(closed) << closed.error().display();
  EXPECT_FALSE(is_open(ends[0]));
  EXPECT_EQ(read_end.get(), -1);

  // Empty in every way a descriptor can be: closed already, never given one,
  // moved from.
  UniqueFd never_opened;
  UniqueFd moved_to = std::move(write_end);
  for (UniqueFd* empty : {&read_end, &never_opened, &write_end}) {
    Status again = empty->close();
    EXPECT_TRUE(again) << again.error().display();
  }
  EXPECT_TRUE(is_open(ends[1]));  // The move kept it open for its new owner.
  EXPECT_TRUE(moved_to.close());
  EXPECT_FALSE(is_open(ends[1]));
}

TEST(UniqueFdTest, CloseReportsTheOsErrorOfADescriptorThatIsNotOpen) {
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  ::close(ends[1]);
  UniqueFd stale(ends[1]);  // A number that no longer names an open file.
  Status closed = stale.close();
  ::close(ends[0]);
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().os_error(), EBADF);
  EXPECT_EQ(stale.get(), -1);
}

}  // namespace
}  // namespace zelvorin::platform

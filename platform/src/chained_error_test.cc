/*
 * Tests ChainedError, whose context() wraps an error so that display() shows only the outermost
 * text while chain() and root_cause() keep every earlier message, and whose OS errors keep their
 * code through wrapping.
 */
#include "zelvorin/chained_error.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>

namespace zelvorin {
namespace {

using ::testing::ElementsAre;

TEST(ChainedErrorTest, DisplaysOutermostMessageAndKeepsChain) {
  ChainedError error = ChainedError::message("root").context("middle").context("outer");
  EXPECT_EQ(error.display(), "outer");
  EXPECT_EQ(error.root_cause(), "root");
  EXPECT_THAT(error.chain(), ElementsAre("outer", "middle", "root"));
  // chain_text joins the chain outermost first with ": ", and a single message gets no separator.
  EXPECT_EQ(error.chain_text(), "outer: middle: root");
  EXPECT_EQ(ChainedError::message("alone").chain_text(), "alone");
  EXPECT_FALSE(error.os_error().has_value());
}

TEST(ChainedErrorTest, OsErrorShowsSystemTextAndCode) {
  ChainedError error = ChainedError::os(ENOENT);
  EXPECT_EQ(error.display(), "No such file or directory (os error 2)");
  EXPECT_EQ(error.os_error(), ENOENT);
  // The wrapper still reports ENOENT, so callers can test the system code under added context.
  ChainedError wrapped = std::move(error).context("no s'ha pogut llegir x");
  EXPECT_EQ(wrapped.display(), "no s'ha pogut llegir x");
  EXPECT_EQ(wrapped.os_error(), ENOENT);
}

TEST(ChainedErrorTest, WithContextLeavesValuesAlone) {
  Result<int> ok = 7;
  // with_context changes only errors: a value passes through untouched.
  EXPECT_EQ(with_context(ok, "ctx").value(), 7);
  Result<int> bad = fail(ChainedError::message("cause"));
  EXPECT_EQ(with_context(bad, "ctx").error().display(), "ctx");
}

}  // namespace
}  // namespace zelvorin

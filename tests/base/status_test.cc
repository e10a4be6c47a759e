#include "base/status.h"

#include <gtest/gtest.h>

namespace vex::base {
namespace {

TEST(StatusTest, OkByDefault) {
  Status st;
  EXPECT_TRUE(st.ok());
  EXPECT_EQ(st.message(), "");
  EXPECT_TRUE(Wrap("ignored", st).ok());
}

TEST(StatusTest, WrapChainsMessagesAndKeepsCauseAndKind) {
  Status inner = Status::NotFound("open x: No such file or directory");
  Status outer = Wrap("failed to load lock file", inner);
  EXPECT_EQ(outer.message(), "failed to load lock file: open x: No such file or directory");
  EXPECT_TRUE(outer.IsNotFound());
  ASSERT_NE(outer.cause(), nullptr);
  EXPECT_EQ(outer.cause()->message(), inner.message());
  EXPECT_TRUE(outer.Is(inner));
  EXPECT_FALSE(outer.Is(Status::NotFound("open x: No such file or directory")));  // same text, not the same error
  EXPECT_EQ(outer.Wrap(ErrorKind::kIO, "outer").kind(), ErrorKind::kIO);
}

TEST(ResultTest, HoldsValueOrError) {
  Result<int> good = 3;
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(*good, 3);
  Result<int> bad = Status::Invalid("bad");
  EXPECT_FALSE(bad.ok());
  EXPECT_EQ(bad.status().message(), "bad");
  Result<int> from_ok = Status::OK();
  EXPECT_FALSE(from_ok.ok());
}

}  // namespace
}  // namespace vex::base

#include "platform/base/error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <string>

namespace brindlow {
namespace {

TEST(Error, CarriesCodeTextAndErrno) {
  Error plain("boom");
  EXPECT_EQ(plain.code(), ErrorCode::Failed);
  EXPECT_STREQ(plain.message(), "boom");
  EXPECT_EQ(plain.sysErrno(), 0);

  Error closed(ErrorCode::Closed, "read tcp 127.0.0.1:1: use of closed network connection", EBADF);
  EXPECT_TRUE(closed.is(ErrorCode::Closed));
  EXPECT_EQ(closed.sysErrno(), EBADF);
  Error copy = closed;  // a copy keeps everything
  EXPECT_EQ(copy.code(), ErrorCode::Closed);
  EXPECT_STREQ(copy.message(), closed.message());

  Error sys = sysError("open", "/x", ENOENT);
  EXPECT_EQ(std::string(sys.message()), "open /x: no such file or directory");
  EXPECT_EQ(sys.sysErrno(), ENOENT);
}

TEST(Result, HoldsAValueOrAnError) {
  Result<size_t> n = size_t{7};
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 7u);
  Result<size_t> failed = Error(ErrorCode::Timeout, "i/o timeout");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.code(), ErrorCode::Timeout);
  EXPECT_STREQ(failed.error().message(), "i/o timeout");

  // Move-only values move out.
  Result<std::unique_ptr<int>> owned = std::make_unique<int>(3);
  std::unique_ptr<int> taken = std::move(owned).value();
  EXPECT_EQ(*taken, 3);

  Result<void> done;
  EXPECT_TRUE(done.ok());
  Result<void> refused = Error(ErrorCode::Malformed, "bad");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.code(), ErrorCode::Malformed);
}

// Reading a failed Result's value (or a successful one's error) is a fault
// of the caller: it must stop the process with the failure's text, never run
// on with garbage.
TEST(ResultDeathTest, MisuseAbortsWithTheFailure) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Result<size_t> failed = Error("read failed");
  EXPECT_DEATH((void)*failed, "Result::value\\(\\) on a failure: read failed");
  Result<void> done;
  EXPECT_DEATH((void)done.error(), "Result::error\\(\\) on a success");
  Result<size_t> fine = size_t{1};
  EXPECT_DEATH((void)fine.code(), "Result::error\\(\\) on a success");
}

}  // namespace
}  // namespace brindlow

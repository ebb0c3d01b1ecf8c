#include "platform/base/file.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>

namespace brindlow {
namespace {

// A pipe takes 64 KiB at a time: a larger buffer goes out in several writes,
// none of them lost or repeated.
TEST(WriteFully, WritesEveryByteAcrossShortWrites) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::string data(1 << 20, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
  std::string got;
  std::thread reader([&] {
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
  });
  EXPECT_EQ(writeFully(fds[1], data), 0);
  ::close(fds[1]);
  reader.join();
  ::close(fds[0]);
  EXPECT_EQ(got, data);
}

TEST(WriteFully, ReportsTheErrnoOfTheFailedWrite) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  EXPECT_EQ(writeFully(fds[0], "x"), EBADF);  // the read end
  EXPECT_EQ(writeFully(fds[1], ""), 0);       // nothing to write: no call
  ::close(fds[0]);
  ::close(fds[1]);
}

}  // namespace
}  // namespace brindlow

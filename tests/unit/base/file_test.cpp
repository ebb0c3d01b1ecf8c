#include "platform/base/file.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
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

// Start-up reads stop after 16 MiB: a huge or endless file fails as a read
// does instead of growing the process until memory runs out.
TEST(ReadBoundedFile, ReadsUpTo16MiBAndRefusesMore) {
  std::string dir = (std::filesystem::temp_directory_path() / "file-test-XXXXXX").string();
  ASSERT_NE(::mkdtemp(dir.data()), nullptr);
  struct Case {
    const char* name;
    off_t size;  // sparse beyond the first bytes
    bool ok;
  } cases[] = {
      {"empty", 0, true},
      {"small", 5, true},
      {"limit", off_t{16} << 20, true},
      {"over", (off_t{16} << 20) + 1, false},
      {"huge", off_t{4} << 30, false},
  };
  for (const auto& c : cases) {
    std::string path = dir + "/" + c.name;
    {
      std::ofstream out(path, std::ios::binary);
      out << std::string("token").substr(0, static_cast<size_t>(std::min<off_t>(c.size, 5)));
    }
    std::filesystem::resize_file(path, static_cast<uintmax_t>(c.size));
    auto read = readBoundedFile(path);
    if (c.ok) {
      ASSERT_TRUE(read.ok()) << c.name << ": " << read.error().what();
      EXPECT_EQ(read->size(), static_cast<size_t>(c.size)) << c.name;
      EXPECT_EQ(read->substr(0, 5), std::string("token").substr(0, read->size())) << c.name;
    } else {
      ASSERT_FALSE(read.ok()) << c.name;
      EXPECT_EQ(read.error().what(), "read " + path + ": the file is larger than 16 MiB");
      EXPECT_TRUE(read.error().is(ErrorCode::TooLarge));
    }
  }
  std::filesystem::remove_all(dir);

  auto endless = readBoundedFile("/dev/zero");
  ASSERT_FALSE(endless.ok());
  EXPECT_EQ(endless.error().what(), std::string("read /dev/zero: the file is larger than 16 MiB"));
  // other failures keep the system's text
  auto missing = readBoundedFile(dir + "/gone");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().what(), "open " + dir + "/gone: no such file or directory");
}

}  // namespace
}  // namespace brindlow

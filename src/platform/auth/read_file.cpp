/*
 * Reads a whole file into a string in 16 KiB chunks, with no size bound, retrying reads a signal
 * interrupts; open and read failures come back as "<op> <path>: <reason>" errors.
 */
#include "platform/auth/read_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace brindlow::auth {

Result<std::string> readWholeFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return sysError("open", path, errno);
  std::string out;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // errno is saved before close, which may overwrite it.
      int err = errno;
      ::close(fd);
      return sysError("read", path, err);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace brindlow::auth

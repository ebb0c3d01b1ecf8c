/*
 * Reads files whole, with an optional size bound, and writes buffers fully, retrying calls a
 * signal interrupts; failures become "<op> <path>: <reason>" errors or an errno.
 */
#include "platform/base/file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace brindlow {

Result<std::string> readWholeFile(const std::string& path, size_t maxBytes) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return sysError("open", path, errno);
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return sysError("read", path, err);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    // Checked after each append, so reading stops at most one 64 KiB chunk past maxBytes; a
    // maxBytes of 0 means no bound.
    if (maxBytes > 0 && out.size() > maxBytes) {
      ::close(fd);
      // The MiB figure rounds down: 16 << 20 gives 16.
      return Error(ErrorCode::TooLarge, "the file is larger than " + std::to_string(maxBytes >> 20) + " MiB");
    }
  }
  ::close(fd);
  return out;
}

Result<std::string> readBoundedFile(const std::string& path) {
  auto data = readWholeFile(path, kMaxStartupFileBytes);
  if (!data && data.error().is(ErrorCode::TooLarge))
    return Error(ErrorCode::TooLarge, "read " + path + ": " + data.error().what());
  return data;
}

int writeFully(int fd, std::string_view bytes) {
  const char* p = bytes.data();
  size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // A short write advances past what was written and loops for the rest.
    p += n;
    left -= static_cast<size_t>(n);
  }
  return 0;
}

}  // namespace brindlow

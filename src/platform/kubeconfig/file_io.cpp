#include "platform/kubeconfig/file_io.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace brindlow::kubeconfig {

namespace {

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

}  // namespace

Result<std::string> readWholeFile(const std::string& path, size_t maxBytes) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return sysError("open", path, errno);
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return sysError("read", path, errno);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    if (maxBytes > 0 && out.size() > maxBytes)
      return Error("the file is larger than " + std::to_string(maxBytes >> 20) + " MiB");
  }
  return out;
}

Result<void> writeWholeFile(const std::string& path, const std::string& bytes, unsigned mode) {
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (fd.get() < 0) return sysError("open", path, errno);
  const char* p = bytes.data();
  size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(fd.get(), p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return sysError("write", path, errno);
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  if (::close(fd.release()) != 0) return sysError("close", path, errno);
  return {};
}

}  // namespace brindlow::kubeconfig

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

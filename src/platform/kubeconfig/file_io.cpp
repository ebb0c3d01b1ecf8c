/*
 * Writes whole files in one of two ways: writeWholeFile opens the path itself and writes into it,
 * and replaceWholeFile writes a hidden temporary file beside the target, syncs it and renames it
 * over the target. Both keep their descriptor in Fd, so every early return closes it. The normal
 * path calls release and closes the descriptor itself, so that a failing close is reported. Each
 * failure becomes a sysError naming the step, the path and errno.
 */
#include "platform/kubeconfig/file_io.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/base/file.h"
#include "platform/kubeconfig/paths.h"

namespace brindlow::kubeconfig {

namespace {

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    // A negative value means there is nothing to close, which is the state after release or after
    // a failed open.
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Hands the descriptor back and gives up ownership, so the destructor cannot close a descriptor
  // the caller has already closed.
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

Result<void> writeAll(int fd, const std::string& path, const std::string& bytes) {
  if (int err = writeFully(fd, bytes)) return sysError("write", path, err);
  return {};
}

}  // namespace

Result<void> writeWholeFile(const std::string& path, const std::string& bytes, unsigned mode) {
  // The mode only applies when open creates the file. With O_TRUNC, an existing file keeps its
  // permissions and only loses its contents.
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (fd.get() < 0) return sysError("open", path, errno);
  if (auto written = writeAll(fd.get(), path, bytes); !written) return written;
  // Closing explicitly, instead of in the destructor, lets an error from close reach the caller.
  if (::close(fd.release()) != 0) return sysError("close", path, errno);
  return {};
}

Result<void> replaceWholeFile(const std::string& path, const std::string& bytes, unsigned newMode) {
  std::string target = path;
  unsigned mode = newMode;
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    // Only the permission bits of an existing file are carried over. realpath resolves a symbolic
    // link, so the rename replaces the file it points to and the link stays. If realpath fails,
    // the path itself is the target.
    mode = st.st_mode & 07777;
    char resolved[PATH_MAX];
    if (::realpath(path.c_str(), resolved)) target = resolved;
  }
  std::string dir = directoryOf(target);
  std::string base = target.substr(target.find_last_of('/') == std::string::npos ? 0 : target.find_last_of('/') + 1);
  // The temporary file is a sibling of the target, so the rename stays within one directory. For
  // example, "/home/a/config" gives "/home/a/.config.tmp-XXXXXX", and mkostemp replaces the X's.
  std::string temp = (dir.empty() ? std::string(".") : dir) + "/." + base + ".tmp-XXXXXX";
  Fd fd(::mkostemp(temp.data(), O_CLOEXEC));
  if (fd.get() < 0) return sysError("open", temp, errno);
  auto fail = [&](Error err) -> Result<void> {
    ::unlink(temp.c_str());
    return err;
  };
  // fchmod sets the mode exactly. A mode passed when the file is created would be reduced by the
  // umask.
  if (::fchmod(fd.get(), mode) != 0) return fail(sysError("chmod", temp, errno));
  auto written = writeAll(fd.get(), temp, bytes);
  if (!written) return fail(written.error());
  // The data is synced before the rename, so the name never points at content that has not yet
  // reached the disk.
  if (::fsync(fd.get()) != 0) return fail(sysError("sync", temp, errno));
  if (::close(fd.release()) != 0) return fail(sysError("close", temp, errno));
  if (::rename(temp.c_str(), target.c_str()) != 0) return fail(sysError("rename", temp, errno));
  // The rename itself reaches the disk with the directory.
  Fd dirFd(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // A directory that cannot be opened or synced is not reported, because the new file is already
  // in place.
  if (dirFd.get() >= 0) ::fsync(dirFd.get());
  return {};
}

}  // namespace brindlow::kubeconfig

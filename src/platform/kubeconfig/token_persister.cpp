#include "platform/kubeconfig/token_persister.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "platform/base/error.h"
#include "platform/kubeconfig/kubeconfig_file.h"
#include "platform/kubeconfig/paths.h"

namespace brindlow::kubeconfig {

namespace {

// The ".lock" files beside the loaded files, taken in sorted order and
// removed when this goes out of scope. Other writers that honour them wait
// for nobody: an existing lock fails at once.
class LockFiles {
 public:
  LockFiles() = default;
  ~LockFiles() { release(); }
  LockFiles(const LockFiles&) = delete;
  LockFiles& operator=(const LockFiles&) = delete;

  // Takes every lock, or none and the failure.
  Result<void> take(std::vector<std::string> files) {
    std::sort(files.begin(), files.end());
    for (const auto& file : files) {
      std::string lock = file + ".lock";
      auto made = makeDirectories(directoryOf(file));
      int fd = made ? ::open(lock.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0) : -1;
      if (fd < 0) {
        int err = errno;
        release();
        if (!made) return made;
        return sysError("open", lock, err);
      }
      ::close(fd);
      made_.push_back(lock);
    }
    return {};
  }

 private:
  void release() {
    for (const auto& lock : made_) ::unlink(lock.c_str());
    made_.clear();
  }
  std::vector<std::string> made_;
};

}  // namespace

FileTokenPersister::FileTokenPersister(std::string path, std::string userName)
    : path_(std::move(path)), userName_(std::move(userName)) {}

Result<void> FileTokenPersister::persist(const std::map<std::string, std::string>& config) {
  auto changed = readKubeconfigFile(path_, true);
  if (!changed) return changed.error();
  UserEntry* user = changed->findUser(userName_);
  if (!user || !user->authProvider) return {};
  user->authProvider->config = config;
  const UserEntry entry = *user;

  LockFiles locks;
  if (auto locked = locks.take({path_}); !locked) return locked;
  auto again = readKubeconfigFile(path_, true);
  if (!again) return again.error();
  if (*again == *changed) return {};

  // The file that holds the entry, loaded by itself, gets the changed entry
  // (with the absolute paths loading gave it); every other entry goes back
  // as written, so relative paths beside the file stay relative.
  const std::string origin = entry.origin.empty() ? path_ : entry.origin;
  auto file = readKubeconfigFile(origin, true, RelativePaths::Keep);
  if (!file) return file.error();
  UserEntry* target = file->findUser(userName_);
  if (target) {
    *target = entry;
  } else {
    file->users.push_back(Named<UserEntry>{userName_, entry});
  }
  return storeKubeconfigFile(origin, *file);
}

}  // namespace brindlow::kubeconfig

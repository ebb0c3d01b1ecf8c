/*
 * Copies a legacy kubeconfig to the default path only when no default file exists yet. Once the
 * copy is written, later calls find the default file and return at once.
 */
#include "platform/kubeconfig/migration.h"

#include <sys/stat.h>

#include <cerrno>

#include "platform/base/error.h"
#include "platform/kubeconfig/file_io.h"

namespace brindlow::kubeconfig {

void migrateLegacyKubeconfig(const std::string& legacyPath, const std::string& defaultPath) {
  struct stat st;
  // errno is consulted only when stat failed. EACCES or EPERM mean the path cannot be examined,
  // and the copy is skipped rather than failing.
  if (::stat(defaultPath.c_str(), &st) == 0 || errno == EACCES || errno == EPERM) return;
  if (errno != ENOENT) throw sysError("stat", defaultPath, errno);

  if (::stat(legacyPath.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == EACCES || errno == EPERM) return;
    throw sysError("stat", legacyPath, errno);
  }
  if (S_ISDIR(st.st_mode))
    throw Error("cannot migrate " + legacyPath + " to " + defaultPath + " because it is a directory");

  auto data = readBoundedFile(legacyPath);
  if (!data.ok()) throw data.error();
  // Credentials inside: the copy is readable by its owner only.
  auto written = writeWholeFile(defaultPath, data.value(), 0600);
  if (!written.ok()) throw written.error();
}

}  // namespace brindlow::kubeconfig

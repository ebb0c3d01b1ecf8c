#include "platform/kubeconfig/kubeconfig_file.h"

#include <sys/stat.h>

#include <cerrno>

#include "platform/base/error.h"
#include "platform/kubeconfig/file_io.h"
#include "platform/kubeconfig/paths.h"

namespace brindlow::kubeconfig {

void makeDirectories(const std::string& dir) {
  struct stat st;
  if (dir.empty() || dir == "." || dir == "/" || ::stat(dir.c_str(), &st) == 0) return;
  makeDirectories(directoryOf(dir));
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) throw sysError("mkdir", dir, errno);
}

Kubeconfig loadKubeconfigFile(const std::string& path, bool missingOk) {
  auto loadError = [&](const std::string& reason) {
    return Error("error loading config file \"" + path + "\": " + reason);
  };
  auto data = readWholeFile(path, kMaxKubeconfigBytes);
  if (!data.ok()) {
    if (missingOk && data.error().sysErrno() == ENOENT) return Kubeconfig{};
    throw loadError(data.error().what());
  }
  if (data.value().empty()) return Kubeconfig{};
  Kubeconfig config;
  try {
    config = decodeKubeconfig(data.value(), path);
  } catch (const Error& err) {
    throw loadError(err.what());
  }
  resolveRelativePaths(config, path);
  return config;
}

void writeKubeconfigFile(const std::string& path, const Kubeconfig& config) {
  makeDirectories(directoryOf(path));
  auto written = replaceWholeFile(path, encodeKubeconfig(config), 0600);
  if (!written.ok()) throw written.error();
}

}  // namespace brindlow::kubeconfig

/*
 * Wraps the kubeconfig codec with whole-file reads and writes. readKubeconfigFile reads bounded
 * bytes, decodes them and can resolve relative paths, turning the codec's thrown Errors into
 * Result failures; loadKubeconfigFile throws them again. storeKubeconfigFile makes directories,
 * encodes and replaces the file, and writeKubeconfigFile is its throwing form.
 */
#include "platform/kubeconfig/kubeconfig_file.h"

#include <sys/stat.h>

#include <cerrno>

#include "platform/base/error.h"
#include "platform/kubeconfig/file_io.h"
#include "platform/kubeconfig/paths.h"

namespace brindlow::kubeconfig {

Result<void> makeDirectories(const std::string& dir) {
  struct stat st;
  // Recursion stops at an existing path or a root. For example, "a/b/c" with nothing present makes
  // "a", then "a/b", then "a/b/c".
  if (dir.empty() || dir == "." || dir == "/" || ::stat(dir.c_str(), &st) == 0) return {};
  if (auto parent = makeDirectories(directoryOf(dir)); !parent) return parent;
  // EEXIST is accepted because another process may make the directory between the stat and the
  // mkdir.
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return sysError("mkdir", dir, errno);
  return {};
}

Result<Kubeconfig> readKubeconfigFile(const std::string& path, bool missingOk, RelativePaths paths) {
  auto loadError = [&](const std::string& reason) {
    return Error("error loading config file \"" + path + "\": " + reason);
  };
  auto data = readWholeFile(path, kMaxKubeconfigBytes);
  if (!data.ok()) {
    // Only a missing file is tolerated; any other read failure, such as a permission error, still
    // fails.
    if (missingOk && data.error().sysErrno() == ENOENT) return Kubeconfig{};
    return loadError(data.error().what());
  }
  if (data.value().empty()) return Kubeconfig{};
  Kubeconfig config;
  // The decoder and the path resolution are configuration loading, which
  // throws (yaml-cpp's convention); caught here once and made a value.
  try {
    config = decodeKubeconfig(data.value(), path);
  } catch (const Error& err) {
    return loadError(err.what());
  }
  if (paths == RelativePaths::Keep) return config;
  try {
    resolveRelativePaths(config, path);
  } catch (const Error& err) {
    // Resolution errors are returned as they are, without the "error loading config file" prefix.
    return err;
  }
  return config;
}

Kubeconfig loadKubeconfigFile(const std::string& path, bool missingOk) {
  auto config = readKubeconfigFile(path, missingOk);
  if (!config) throw config.error();
  return std::move(*config);
}

Result<void> storeKubeconfigFile(const std::string& path, const Kubeconfig& config) {
  // Directories are made before encoding, so an encoding failure leaves any newly made directories
  // in place.
  if (auto made = makeDirectories(directoryOf(path)); !made) return made;
  std::string yaml;
  try {  // the encoder throws on a YAML emitter failure (yaml-cpp's convention)
    yaml = encodeKubeconfig(config);
  } catch (const Error& err) {
    return err;
  }
  return replaceWholeFile(path, yaml, 0600);
}

void writeKubeconfigFile(const std::string& path, const Kubeconfig& config) {
  if (auto written = storeKubeconfigFile(path, config); !written) throw written.error();
}

}  // namespace brindlow::kubeconfig

#pragma once
// Reading and writing one kubeconfig file as a whole.

#include <cstddef>
#include <string>

#include "platform/base/error.h"
#include "platform/kubeconfig/kubeconfig.h"

namespace brindlow::kubeconfig {

// A kubeconfig larger than this is refused rather than parsed: no real one
// comes near it, and the YAML parser's time and memory grow with the size.
inline constexpr size_t kMaxKubeconfigBytes = 16u << 20;

// Whether reading a file makes its relative file names absolute (loading
// does) or keeps them as written (a file read only to be written back).
enum class RelativePaths { Resolve, Keep };

// Reads, decodes and (unless paths is Keep) resolves the relative paths of
// the file at path. A file of zero bytes, or a missing one when missingOk,
// is an empty kubeconfig. Fails with "error loading config file
// \"<path>\": <reason>" for a file that cannot be read or decoded, or with
// the path-resolution error.
Result<Kubeconfig> readKubeconfigFile(const std::string& path, bool missingOk,
                                      RelativePaths paths = RelativePaths::Resolve);
// The same for start-up: throws the failure.
Kubeconfig loadKubeconfigFile(const std::string& path, bool missingOk);

// Writes config as YAML to path: the directory is made (mode 0755) when
// missing, a new file gets mode 0600, an existing one keeps its mode. The
// file is replaced whole (see replaceWholeFile), so a failure half-way
// leaves the old content. Fails with the system's text.
Result<void> storeKubeconfigFile(const std::string& path, const Kubeconfig& config);
// The same, throwing the failure.
void writeKubeconfigFile(const std::string& path, const Kubeconfig& config);

// Makes dir and its missing parents with mode 0755.
Result<void> makeDirectories(const std::string& dir);

}  // namespace brindlow::kubeconfig

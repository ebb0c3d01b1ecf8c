#pragma once
// Private to kubeconfig/: whole-file reads and writes with the system's
// error texts ("open <path>: <reason>", "read <path>: <reason>").

#include <cstddef>
#include <string>

#include "platform/base/error.h"

namespace brindlow::kubeconfig {

// The whole content of the file. With maxBytes, a file that holds more fails
// with "the file is larger than <n> MiB" after reading no more than that.
Result<std::string> readWholeFile(const std::string& path, size_t maxBytes = 0);

// Creates the file with mode (before the umask) or truncates it, keeping its
// mode, and writes bytes.
Result<void> writeWholeFile(const std::string& path, const std::string& bytes, unsigned mode);

}  // namespace brindlow::kubeconfig

#pragma once
// Private to kubeconfig/: whole-file writes with the system's error texts;
// reads are base/file.h's readWholeFile.

#include <cstddef>
#include <string>

#include "platform/base/error.h"
#include "platform/base/file.h"

namespace brindlow::kubeconfig {

// Creates the file with mode (before the umask) or truncates it, keeping its
// mode, and writes bytes.
Result<void> writeWholeFile(const std::string& path, const std::string& bytes, unsigned mode);

}  // namespace brindlow::kubeconfig

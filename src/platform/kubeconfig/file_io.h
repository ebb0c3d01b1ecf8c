#pragma once
// Private to kubeconfig/: whole-file writes with the system's error texts;
// reads are base/file.h's readWholeFile and readBoundedFile.

#include <cstddef>
#include <string>

#include "platform/base/error.h"
#include "platform/base/file.h"

namespace brindlow::kubeconfig {

// Creates the file with mode (before the umask) or truncates it, keeping its
// mode, and writes bytes.
Result<void> writeWholeFile(const std::string& path, const std::string& bytes, unsigned mode);

// Replaces the file with bytes so that it never holds a mix of old and new
// content: a temporary file in the same directory is written, synced and
// renamed over it. An existing file keeps its mode (a symbolic link is
// followed, so the link stays); a new one gets newMode. On failure the old
// file is untouched and the temporary file removed.
Result<void> replaceWholeFile(const std::string& path, const std::string& bytes, unsigned newMode);

}  // namespace brindlow::kubeconfig

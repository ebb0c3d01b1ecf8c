#pragma once
// Whole-file reads with the system's error texts ("open <path>: <reason>",
// "read <path>: <reason>"), shared by the kubeconfig loader and the
// credential files of the transport (CA, client certificate, token).

#include <cstddef>
#include <string>

#include "platform/base/error.h"

namespace brindlow {

// The whole content of the file. With maxBytes, a file that holds more fails
// with "the file is larger than <n> MiB" after reading no more than that.
Result<std::string> readWholeFile(const std::string& path, size_t maxBytes = 0);

}  // namespace brindlow

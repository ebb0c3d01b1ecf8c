#pragma once
// Whole-file reads with the system's error texts ("open <path>: <reason>",
// "read <path>: <reason>"), shared by the kubeconfig loader and the
// credential files of the transport (CA, client certificate, token); and the
// one loop that writes all of a buffer to a descriptor.

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/base/error.h"

namespace brindlow {

// The whole content of the file. With maxBytes, a file that holds more fails
// with "the file is larger than <n> MiB" after reading no more than that.
Result<std::string> readWholeFile(const std::string& path, size_t maxBytes = 0);

// Writes every byte to fd (a file or a standard stream; not a socket, which
// would raise SIGPIPE), again after an interrupted call. 0, or the errno of
// the write that failed.
int writeFully(int fd, std::string_view bytes);

}  // namespace brindlow

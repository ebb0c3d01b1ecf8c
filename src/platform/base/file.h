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
// with "the file is larger than <n> MiB" (code TooLarge) after reading no
// more than that.
Result<std::string> readWholeFile(const std::string& path, size_t maxBytes = 0);

// No token, CA bundle or kubeconfig that start-up reads whole comes near
// this; an endless file (/dev/zero) or a huge one must not exhaust memory.
inline constexpr size_t kMaxStartupFileBytes = 16u << 20;

// readWholeFile bounded by kMaxStartupFileBytes; a larger file fails as a
// failed read does: "read <path>: the file is larger than 16 MiB".
Result<std::string> readBoundedFile(const std::string& path);

// Writes every byte to fd (a file or a standard stream; not a socket, which
// would raise SIGPIPE), again after an interrupted call. 0, or the errno of
// the write that failed.
int writeFully(int fd, std::string_view bytes);

}  // namespace brindlow

#pragma once
// Whole-file reads of the certificate authority files named in the
// configuration, with the system's error texts ("open <path>: <reason>").

#include <string>

#include "platform/base/error.h"

namespace brindlow::auth {

Result<std::string> readWholeFile(const std::string& path);

}  // namespace brindlow::auth

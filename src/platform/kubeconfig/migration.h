#pragma once
// Private to kubeconfig/: the copy of a legacy ".kubeconfig" file to the
// default kubeconfig file.

#include <string>

namespace brindlow::kubeconfig {

// When defaultPath does not exist and legacyPath does, copies the legacy
// file's bytes to defaultPath with mode 0600. A refused status query on either
// file skips the copy. Throws brindlow::Error with the system's text for any
// other failure, and "cannot migrate <legacy> to <default> because it is a
// directory" for a legacy directory. A copy once written stays.
void migrateLegacyKubeconfig(const std::string& legacyPath, const std::string& defaultPath);

}  // namespace brindlow::kubeconfig

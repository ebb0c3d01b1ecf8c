#pragma once
// Private to kubeconfig/: cleaning of a credential plugin's install hint,
// which is shown to the user when the plugin cannot be run.

#include <string>
#include <string_view>

namespace brindlow::kubeconfig {

// Every character outside the Unicode categories L, M, N, P, S and Z, other
// than the controls U+0009 to U+000D, becomes "U+" and its code point in at
// least four upper-case hex digits, so a hint cannot carry terminal escapes.
std::string cleanInstallHint(std::string_view hint);

}  // namespace brindlow::kubeconfig

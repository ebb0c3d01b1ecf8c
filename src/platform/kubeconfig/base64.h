#pragma once
// Private to kubeconfig/: standard base64 (RFC 4648, with padding) for the
// "-data" keys of the kubeconfig.

#include <optional>
#include <string>
#include <string_view>

namespace brindlow::kubeconfig {

// The decoded bytes; line breaks in the text are skipped. On malformed text,
// nullopt and the offset of the first offending byte in badOffset.
std::optional<std::string> base64Decode(std::string_view text, size_t& badOffset);

std::string base64Encode(std::string_view bytes);

}  // namespace brindlow::kubeconfig

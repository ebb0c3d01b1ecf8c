#pragma once
// Base64 (RFC 4648): one codec, with the variants the program meets named
// below. They differ in alphabet, padding and the bytes passed over.

#include <optional>
#include <string>
#include <string_view>

namespace brindlow {

struct Base64Form {
  bool urlSafe = false;         // "-" and "_" in place of "+" and "/" (section 5)
  bool padded = true;           // "=" fills the last quantum; false: no "=" at all and a short last quantum
  std::string_view skipped;     // bytes passed over wherever they stand
};

// The "-data" keys of a kubeconfig: standard, padded, line breaks skipped.
inline constexpr Base64Form kBase64Lines{false, true, "\r\n"};
// The contents of a PEM block: standard, padded, blanks and line breaks skipped.
inline constexpr Base64Form kBase64Pem{false, true, " \t\r\n"};
// The parts of a JWT: URL-safe, unpadded, nothing skipped.
inline constexpr Base64Form kBase64UrlRaw{true, false, ""};

// The decoded bytes. On malformed text, nullopt and (when badOffset is not
// null) the offset of the first offending byte; a last quantum left short
// is blamed on its first byte.
std::optional<std::string> base64Decode(std::string_view text, const Base64Form& form, size_t* badOffset = nullptr);

// Standard alphabet, padded.
std::string base64Encode(std::string_view bytes);

}  // namespace brindlow

#pragma once
// A small reader of PEM text (RFC 7468): "-----BEGIN TYPE-----", optional
// "Key: value" header lines, base64 contents, "-----END TYPE-----".

#include <optional>
#include <string>
#include <string_view>

namespace brindlow::net {

struct PemBlock {
  std::string type;   // the text between "BEGIN " and the closing dashes
  std::string bytes;  // the decoded contents; header lines are dropped
  bool hasHeaders = false;  // the block had "Key: value" header lines
};

// The first well-formed block in text, or nullopt when there is none. *rest
// receives the text after that block's END line (or an empty view). A BEGIN
// line counts only at the start of the text or of a line; a block whose END
// line or base64 contents are malformed is passed over and the search goes
// on behind its BEGIN line. Text between blocks is ignored.
std::optional<PemBlock> decodePem(std::string_view text, std::string_view* rest);

// Standard base64 with padding; spaces, tabs, CR and LF are ignored.
// nullopt when the text is not base64.
std::optional<std::string> decodeBase64(std::string_view text);

}  // namespace brindlow::net

#pragma once
// Quoting of texts for messages.

#include <string>
#include <string_view>

namespace brindlow {

// The text in double quotes with '"', '\\', control characters, DEL and
// invalid UTF-8 escaped (\n, \t, \x01, \u2028 style); printable characters,
// non-ASCII ones included, stay as they are. This is the "%q" form of messages.
std::string quote(std::string_view text);

// The text escaped as quote() does it, without the surrounding quotes.
std::string escapeQuoted(std::string_view text);

}  // namespace brindlow

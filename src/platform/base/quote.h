#pragma once
// Quoting of texts for messages.

#include <string>
#include <string_view>

namespace brindlow {

// The text in double quotes with '"', '\\' and invalid UTF-8 escaped, and
// every character that does not print (\n, \t, \x01, \u200b, \U000e0041
// style): only letters, marks, numbers, punctuation, symbols and the ASCII
// space stay as they are, non-ASCII ones included. This is the "%q" form of
// messages.
std::string quote(std::string_view text);

// The text escaped as quote() does it, without the surrounding quotes.
std::string escapeQuoted(std::string_view text);

}  // namespace brindlow

#pragma once
// Trimming and case folding of texts. The trims differ on purpose in what
// they count as blank; pick the one the text's grammar names.

#include <string>
#include <string_view>
#include <vector>

namespace brindlow {

// Without leading and trailing spaces and tabs: the optional white space
// around HTTP field values and list items.
std::string_view trimHttpSpace(std::string_view text);

// Without leading and trailing spaces, tabs, CRs and LFs: texts that may
// carry a line end, such as environment values and hand-written lists.
std::string_view trimLineSpace(std::string_view text);

// Without leading and trailing white space in the Unicode sense (the ASCII
// blanks \t \n \v \f \r and space, U+0085, U+00A0 and the Unicode space
// separators), read as UTF-8: the contents of token files.
std::string trimSpace(std::string_view text);

// The pieces of text between commas, untrimmed, empty ones included:
// "a, ,b" -> {"a", " ", "b"}; "" -> {""}. They point into text.
std::vector<std::string_view> splitCommas(std::string_view text);

// The text with ASCII letters lower-cased; other bytes unchanged.
std::string lowerAscii(std::string_view text);

}  // namespace brindlow

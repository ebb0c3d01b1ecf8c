#pragma once
// Reason phrases of status codes, from the server's own table.

#include <string>
#include <string_view>

namespace brindlow::http {

// The reason phrase of a known code ("OK" for 200), or "" for any other.
std::string_view statusText(int code);

// "HTTP/1.x CODE PHRASE\r\n" with the minor version given; an unknown code
// reads "%03d status code %d" instead of a phrase.
std::string statusLine(int minorVersion, int code);
// The same line appended to out.
void appendStatusLine(std::string& out, int minorVersion, int code);

}  // namespace brindlow::http

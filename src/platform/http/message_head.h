#pragma once
// The head of an HTTP/1.x message: start lines, header sections, and the
// byte classes that decide what a valid name, value or method is.

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/http/buffered_reader.h"
#include "platform/http/header.h"

namespace brindlow::http {

struct RequestLine {
  std::string method;
  std::string target;
  std::string proto;  // "HTTP/1.1"
  int major = 0;
  int minor = 0;
};

struct StatusLine {
  std::string proto;   // "HTTP/1.1"
  int major = 0;
  int minor = 0;
  int code = 0;
  std::string status;  // "200 OK": code and reason as sent
};

// "HTTP/" digit "." digit, nothing else.
bool parseHttpVersion(std::string_view text, int& major, int& minor);

// "METHOD TARGET VERSION": split at the first two spaces; the method must be
// a token and the version well-formed. False otherwise.
bool parseRequestLine(std::string_view line, RequestLine& out);

// "HTTP/1.1 200 OK". Fails (Malformed) with "malformed HTTP response %q",
// "malformed HTTP status code %q" or "malformed HTTP version %q".
Result<void> parseStatusLine(std::string_view line, StatusLine& out);

// Reads header fields up to and including the empty line. Names keep their
// bytes (canonical case when they are tokens), values lose surrounding
// blanks; a line starting with a blank continues the previous value.
// maxBytes (0: none) bounds the section's bytes, line ends included.
// Fails with UnexpectedEnd when the stream ends (text "EOF" when it ended
// before the first byte), TooLarge, Malformed ("malformed MIME header line:
// ...") or the stream's own failure.
Result<void> readHeaderSection(BufferedReader& in, Header& header, size_t maxBytes = 0);

// A Content-Length value: a non-negative decimal below 2^63 of at most
// maxDigits digits; false otherwise. The server takes any such value (19
// digits); the HTTP/1.1 client refuses answers of 19 digits (maxDigits 18).
bool parseContentLength(std::string_view text, int64_t& out, size_t maxDigits = 19);

bool isToken(std::string_view s);
// A field name: one or more token characters.
bool validHeaderName(std::string_view name);
// A field value: no control byte other than horizontal tab, no DEL.
bool validHeaderValue(std::string_view value);
// A Host value: letters, digits and !$%&'()*+,-.:;=[]_~ (empty passes).
bool validHostValue(std::string_view host);

// Appends "Name: value\r\n" for every field. CR and LF inside a value become
// spaces so that no value can start a field of its own.
void appendHeaderFields(std::string& out, const Header& header);

}  // namespace brindlow::http

#pragma once
// Content sniffing after the WHATWG MIME Sniffing standard (the rules for a
// resource of unknown type, scriptable types allowed).

#include <string>
#include <string_view>

namespace brindlow::http {

// The bytes this many at most decide.
constexpr size_t kSniffLength = 512;

// A content type for the first bytes of a body: a matched signature, else
// "text/plain; charset=utf-8" without binary bytes, else
// "application/octet-stream".
std::string detectContentType(std::string_view data);

}  // namespace brindlow::http

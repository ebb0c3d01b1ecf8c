#pragma once
// The answers the proxy makes itself: not found, redirects, plain-text errors.

#include <string>
#include <string_view>

#include "platform/http/handler.h"

namespace brindlow::apiproxy {

// 404 "404 page not found".
void replyNotFound(http::ResponseWriter& w);

// 301 to target (a path with an optional query); an HTML body for GET.
void replyRedirect(http::ResponseWriter& w, const http::Request& r, std::string_view target);

// status with text and a line feed as a plain-text body that is never sniffed.
void replyText(http::ResponseWriter& w, int status, std::string_view text);

// The error responder: the line "Error while proxying request: <text>" at the
// error level, then 500 with the text as a plain-text body.
void replyProxyError(http::ResponseWriter& w, std::string_view text);

// The text with &, <, >, " and ' as HTML character references.
std::string htmlEscape(std::string_view text);

}  // namespace brindlow::apiproxy

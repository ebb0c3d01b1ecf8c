#pragma once
// Private to http/: what the server logs when a handler fails or misuses
// the response writer.

#include <string>

namespace brindlow::http {

// "function (object:+0xoffset)" for a code address: names the handler code
// that misused the response writer.
std::string describeCaller(void* address);

// The stack of this task, one frame per line, at most 64 KiB.
std::string stackTrace();

// The text of the exception being handled; call only inside a catch block.
std::string currentExceptionText();

}  // namespace brindlow::http

#pragma once
// The HTTP date (IMF-fixdate): "Sun, 06 Nov 1994 08:49:37 GMT".

#include <chrono>
#include <string>

namespace brindlow::http {

std::string httpDate(std::chrono::system_clock::time_point when);

}  // namespace brindlow::http

#pragma once
// application/x-www-form-urlencoded texts, as OAuth 2.0 token requests and
// answers use them.

#include <map>
#include <string>
#include <string_view>

#include "platform/base/error.h"

namespace brindlow::auth {

// "k1=v1&k2=v2" with the keys in sorted order.
std::string encodeForm(const std::map<std::string, std::string>& fields);

// The first value of each key. Errors: `invalid URL escape "%zz"`.
Result<std::map<std::string, std::string>> parseForm(std::string_view text);

}  // namespace brindlow::auth

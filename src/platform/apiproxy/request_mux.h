#pragma once
// The request multiplexer: one subtree route under the API prefix; cleans
// paths, redirects to clean and to "/"-terminated forms, answers the rest 404.

#include <string>
#include <vector>

#include "platform/base/error.h"
#include "platform/http/handler.h"

namespace brindlow::apiproxy {

// Checks that prefix can serve as the route: it begins and ends with "/", is
// clean and holds no space, tab or brace; a prefix that will be removed from
// paths (not beginning with "/api") holds no "%" either.
Result<void> checkApiPrefix(const std::string& prefix);

class RequestMux : public http::Handler {
 public:
  // prefix must pass checkApiPrefix; next handles requests under it.
  RequestMux(std::string prefix, http::Handler& next);

  void serve(http::ResponseWriter& w, http::Request& r) override;

  // True when the escaped, clean path lies under the prefix, segments
  // compared after decoding.
  bool underPrefix(const std::string& escapedPath) const;

 private:
  // The prefix's decoded segments, its final "/" left out.
  std::vector<std::string> segments_;
  http::Handler& next_;
};

}  // namespace brindlow::apiproxy

#pragma once
// The HTTP client toward an oidc identity provider: a connection pool of its
// own, trusting only the provider's certificate authority when one is
// configured, honouring the proxy environment, carrying no credentials of
// the kubeconfig. Its exchanges take no cancellation: a refresh that has
// begun runs to its end, whoever asked for it.

#include <cstddef>
#include <memory>
#include <string>

#include "platform/base/error.h"

namespace brindlow::transport {
class Pool;
}

namespace brindlow::auth {

struct IdpReply {
  int status = 0;
  std::string statusText;   // "404 Not Found": the code and its reason phrase
  std::string contentType;
  std::string body;
};

class IdpClient {
 public:
  // caPem: the only roots trusted; empty: the system's.
  explicit IdpClient(std::string caPem);
  ~IdpClient();

  // GET url; the body is read whole. Errors are the transport's texts.
  Result<IdpReply> get(const std::string& url);

  // POST of a form; authorization, when not empty, is the Authorization
  // value. At most maxBody bytes of the answer are kept; a failure to read
  // the body is reported with readFailed set.
  Result<IdpReply> postForm(const std::string& url, const std::string& form, const std::string& authorization,
                            size_t maxBody, bool* readFailed);

 private:
  Result<IdpReply> exchange(const std::string& method, const std::string& url, const std::string& body,
                            const std::string& authorization, size_t maxBody, bool* readFailed);

  std::shared_ptr<transport::Pool> pool_;
};

}  // namespace brindlow::auth

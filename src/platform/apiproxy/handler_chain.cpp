/*
 * Builds the handler chain from the inside out: the forwarder first, then the loopback filter over
 * it, then the prefix stage when the prefix is removed, and the multiplexer over whichever stage
 * is outermost.
 */
#include "platform/apiproxy/handler_chain.h"

#include "platform/apiproxy/forwarder.h"
#include "platform/apiproxy/loopback_filter.h"
#include "platform/apiproxy/prefix_stage.h"
#include "platform/apiproxy/request_mux.h"

namespace brindlow::apiproxy {

Result<std::unique_ptr<HandlerChain>> HandlerChain::build(const std::string& prefix, http::Url location,
                                                          std::shared_ptr<transport::RoundTripper> chain,
                                                          std::shared_ptr<const UpgradeAttempt> upgrade) {
  std::unique_ptr<HandlerChain> h(new HandlerChain);
  h->forwarder_ = std::make_unique<Forwarder>(std::move(location), std::move(chain), std::move(upgrade));
  h->filter_ = std::make_unique<LoopbackFilter>(*h->forwarder_);
  // Each stage keeps a reference to the next one, and the chain owns them all, so each stage must
  // be built before the stage that wraps it.
  http::Handler* next = h->filter_.get();
  if (prefixRemoved(prefix)) {
    h->prefixStage_ = std::make_unique<PrefixStage>(prefix, *next);
    next = h->prefixStage_.get();
  }
  // On a bad prefix, the stages built so far are freed with h.
  if (auto ok = checkApiPrefix(prefix); !ok.ok()) return ok.error();
  h->mux_ = std::make_unique<RequestMux>(prefix, *next);
  return h;
}

}  // namespace brindlow::apiproxy

// Minimal tracker: a mutex-protected set of the streams it dialled.

#include "platform/transport/connection_tracker.h"

#include <mutex>
#include <set>

namespace brindlow::transport {

namespace {

struct OpenSet {
  std::mutex mu;
  std::set<net::ByteStream*> streams;
};

// Leaves the set when closed or destroyed.
class TrackedStream : public net::ByteStream {
 public:
  TrackedStream(std::unique_ptr<net::ByteStream> inner, std::shared_ptr<OpenSet> set)
      : inner_(std::move(inner)), set_(std::move(set)) {}
  ~TrackedStream() override { forget(); }

  ssize_t read(void* buf, size_t len, std::string* error) override { return inner_->read(buf, len, error); }
  bool writeAll(const void* buf, size_t len, std::string* error) override {
    return inner_->writeAll(buf, len, error);
  }
  void closeWrite() override { inner_->closeWrite(); }
  // Under the set's lock, so closeAll never meets a stream being destroyed.
  void interrupt() override { inner_->interrupt(); }
  void close() override {
    forget();
    inner_->close();
  }
  int fd() const override { return inner_->fd(); }
  std::string remoteAddress() const override { return inner_->remoteAddress(); }

 private:
  void forget() {
    std::lock_guard<std::mutex> lock(set_->mu);
    set_->streams.erase(this);
  }

  std::unique_ptr<net::ByteStream> inner_;
  std::shared_ptr<OpenSet> set_;
};

}  // namespace

struct ConnectionTracker::State {
  std::shared_ptr<OpenSet> set = std::make_shared<OpenSet>();
};

ConnectionTracker::ConnectionTracker() : state_(std::make_shared<State>()) {}
ConnectionTracker::~ConnectionTracker() = default;

Dialler ConnectionTracker::track(Dialler inner) {
  std::shared_ptr<OpenSet> set = state_->set;
  return [inner = std::move(inner), set](std::string_view address,
                                         const net::DialOptions& options) -> Result<std::unique_ptr<net::ByteStream>> {
    auto dialled = inner ? inner(address, options) : net::dialTcp(address, options);
    if (!dialled) return dialled.error();
    auto tracked = std::make_unique<TrackedStream>(std::move(*dialled), set);
    std::lock_guard<std::mutex> lock(set->mu);
    set->streams.insert(tracked.get());
    return std::unique_ptr<net::ByteStream>(std::move(tracked));
  };
}

void ConnectionTracker::closeAll() {
  // Interrupting (a shutdown) is safe while other tasks use the streams; the
  // lock is held so that no stream is destroyed meanwhile.
  std::lock_guard<std::mutex> lock(state_->set->mu);
  for (net::ByteStream* s : state_->set->streams) s->interrupt();
  state_->set->streams.clear();
}

size_t ConnectionTracker::size() const {
  std::lock_guard<std::mutex> lock(state_->set->mu);
  return state_->set->streams.size();
}

}  // namespace brindlow::transport

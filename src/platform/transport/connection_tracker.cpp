#include "platform/transport/connection_tracker.h"

#include <functional>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace brindlow::transport {

namespace {

// One dialled connection. Shared between its TrackedStream (the owner's
// handle) and the tracker's set, so that a closeAll() that took it out of
// the set can still close it while the owner lets go of it meanwhile.
struct Entry {
  std::unique_ptr<net::ByteStream> stream;
};

// The socket of the TLS handshake this task runs now; -1: none.
thread_local int handshakeFd = -1;

}  // namespace

HandshakeScope::HandshakeScope(const net::ByteStream& stream) : previous_(handshakeFd) { handshakeFd = stream.fd(); }

HandshakeScope::~HandshakeScope() { handshakeFd = previous_; }

struct ConnectionTracker::State {
  mutable std::mutex mu;
  std::unordered_map<const Entry*, std::shared_ptr<Entry>> open;

  void remove(const Entry* entry) {
    std::shared_ptr<Entry> gone;  // released outside the lock
    std::lock_guard lock(mu);
    auto it = open.find(entry);
    if (it == open.end()) return;
    gone = std::move(it->second);
    open.erase(it);
  }
};

namespace {

// The stream the pool gets: every call goes to the dialled connection;
// closing or destroying it takes the connection out of the tracker's set.
class TrackedStream : public net::ByteStream {
 public:
  using Remove = std::function<void(const Entry*)>;
  TrackedStream(std::shared_ptr<Entry> entry, Remove remove) : entry_(std::move(entry)), remove_(std::move(remove)) {}
  ~TrackedStream() override { close(); }

  Result<size_t> read(void* buf, size_t len) override { return entry_->stream->read(buf, len); }
  Result<void> writeAll(const void* buf, size_t len) override {
    return entry_->stream->writeAll(buf, len);
  }
  void closeWrite() override { entry_->stream->closeWrite(); }
  void interrupt() override { entry_->stream->interrupt(); }
  void close() override {
    remove_(entry_.get());
    entry_->stream->close();
  }
  int fd() const override { return entry_->stream->fd(); }
  std::string remoteAddress() const override { return entry_->stream->remoteAddress(); }

 private:
  std::shared_ptr<Entry> entry_;
  Remove remove_;
};

}  // namespace

ConnectionTracker::ConnectionTracker() : state_(std::make_shared<State>()) {}

ConnectionTracker::~ConnectionTracker() = default;

Dialler ConnectionTracker::track(Dialler inner) {
  std::weak_ptr<State> weak = state_;
  return [weak, inner = std::move(inner)](std::string_view address,
                                          const net::DialOptions& options) -> Result<std::unique_ptr<net::ByteStream>> {
    auto dialled = inner ? inner(address, options) : net::dialTcp(address, options);
    if (!dialled) return dialled.error();
    auto state = weak.lock();
    if (!state) return dialled;
    auto entry = std::make_shared<Entry>();
    entry->stream = std::move(*dialled);
    {
      std::lock_guard lock(state->mu);
      state->open.emplace(entry.get(), entry);
    }
    auto remove = [weak](const Entry* e) {
      if (auto s = weak.lock()) s->remove(e);
    };
    return std::unique_ptr<net::ByteStream>(std::make_unique<TrackedStream>(std::move(entry), std::move(remove)));
  };
}

void ConnectionTracker::closeAll() {
  std::unordered_map<const Entry*, std::shared_ptr<Entry>> taken;
  {
    std::lock_guard lock(state_->mu);
    taken.swap(state_->open);
  }
  for (auto& [key, entry] : taken) {
    if (handshakeFd >= 0 && entry->stream->fd() == handshakeFd) {
      std::lock_guard lock(state_->mu);
      state_->open.emplace(key, std::move(entry));
      continue;
    }
    entry->stream->close();
  }
}

size_t ConnectionTracker::size() const {
  std::lock_guard lock(state_->mu);
  return state_->open.size();
}

}  // namespace brindlow::transport

#pragma once
// Session-ticket keys of the TLS endpoint: made at random inside the process,
// a new one every 24 hours, each accepted for 7 days. They never leave the
// process, so after a restart old tickets lead to a full handshake.

#include <array>
#include <chrono>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>

namespace brindlow::net {

struct TicketKey {
  std::array<unsigned char, 16> name{};
  std::array<unsigned char, 32> aesKey{};
  std::array<unsigned char, 32> hmacKey{};
  std::chrono::steady_clock::time_point created;
};

class TicketKeyRing {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr Clock::duration kRotation = std::chrono::hours(24);
  static constexpr Clock::duration kLifetime = std::chrono::hours(24 * 7);

  // Fills a buffer with secret random bytes; false on failure.
  using Random = std::function<bool(unsigned char*, size_t)>;

  explicit TicketKeyRing(Random random) : random_(std::move(random)) {}

  // The key that seals new tickets; a fresh one once the newest is 24 hours
  // old. nullopt when no random key could be made.
  std::optional<TicketKey> sealingKey(Clock::time_point now);

  // The key named name (16 bytes) while it is accepted; *newest tells whether
  // it is the one that seals new tickets (others get their ticket renewed).
  std::optional<TicketKey> openingKey(const unsigned char* name, Clock::time_point now, bool* newest);

 private:
  void dropExpired(Clock::time_point now);

  std::mutex mu_;
  Random random_;
  std::deque<TicketKey> keys_;  // newest first
};

}  // namespace brindlow::net

/*
 * Keeps the ticket keys newest first in a deque guarded by mu_. Both lookups first drop keys older
 * than kLifetime from the back, and sealingKey adds a fresh random key at the front when the deque
 * is empty or its front is kRotation old.
 */
#include "platform/net/ticket_keys.h"

#include <algorithm>

namespace brindlow::net {

void TicketKeyRing::dropExpired(Clock::time_point now) {
  while (!keys_.empty() && now - keys_.back().created >= kLifetime) keys_.pop_back();
}

std::optional<TicketKey> TicketKeyRing::sealingKey(Clock::time_point now) {
  std::lock_guard lock(mu_);
  dropExpired(now);
  if (keys_.empty() || now - keys_.front().created >= kRotation) {
    TicketKey key;
    if (!random_(key.name.data(), key.name.size()) || !random_(key.aesKey.data(), key.aesKey.size()) ||
        !random_(key.hmacKey.data(), key.hmacKey.size())) {
      return std::nullopt;
    }
    key.created = now;
    keys_.push_front(key);
  }
  return keys_.front();
}

std::optional<TicketKey> TicketKeyRing::openingKey(const unsigned char* name, Clock::time_point now, bool* newest) {
  std::lock_guard lock(mu_);
  dropExpired(now);
  for (size_t i = 0; i < keys_.size(); ++i) {
    if (std::equal(keys_[i].name.begin(), keys_[i].name.end(), name)) {
      *newest = i == 0 && now - keys_[0].created < kRotation;
      return keys_[i];
    }
  }
  return std::nullopt;
}

}  // namespace brindlow::net

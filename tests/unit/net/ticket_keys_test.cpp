/*
 * Tests TicketKeyRing with a deterministic random source and fixed time points. A sealing key
 * serves 24 hours, and a key still opens tickets until seven days after it was made, reporting
 * whether it is the newest. A ring whose random source fails yields no key.
 */
#include "platform/net/ticket_keys.h"

#include <gtest/gtest.h>

namespace brindlow::net {
namespace {

using std::chrono::hours;

TicketKeyRing::Random counting() {
  // The counter is shared across calls, so successive keys get the bytes 1, 2, 3 and onward
  // (wrapping after 255) and no two early keys match.
  auto next = std::make_shared<unsigned char>(0);
  return [next](unsigned char* buf, size_t len) {
    for (size_t i = 0; i < len; ++i) buf[i] = ++*next;
    return true;
  };
}

TEST(TicketKeyRing, RotatesDailyAndAcceptsForAWeek) {
  TicketKeyRing ring(counting());
  // A fixed point on the ring's clock, independent of real time, so that every offset below is
  // exact.
  const auto t0 = TicketKeyRing::Clock::time_point() + hours(1000);
  auto first = ring.sealingKey(t0);
  ASSERT_TRUE(first);
  EXPECT_EQ(ring.sealingKey(t0 + hours(23))->name, first->name);
  auto second = ring.sealingKey(t0 + hours(24));
  ASSERT_TRUE(second);
  EXPECT_NE(second->name, first->name);
  EXPECT_NE(second->aesKey, first->aesKey);

  bool newest = true;
  auto opened = ring.openingKey(first->name.data(), t0 + hours(25), &newest);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->hmacKey, first->hmacKey);
  EXPECT_FALSE(newest);  // tickets of an older key are renewed
  ASSERT_TRUE(ring.openingKey(second->name.data(), t0 + hours(25), &newest));
  EXPECT_TRUE(newest);

  EXPECT_TRUE(ring.openingKey(first->name.data(), t0 + hours(24 * 7 - 1), &newest));
  // Exactly seven days after the first key was made, it no longer opens tickets.
  EXPECT_FALSE(ring.openingKey(first->name.data(), t0 + hours(24 * 7), &newest));
  EXPECT_TRUE(ring.openingKey(second->name.data(), t0 + hours(24 * 7), &newest));
  EXPECT_FALSE(newest);  // no ticket has been sealed for a day: the next seal makes a new key

  unsigned char unknown[16] = {0};
  EXPECT_FALSE(ring.openingKey(unknown, t0, &newest));
}

TEST(TicketKeyRing, NoKeyWithoutRandomness) {
  TicketKeyRing ring([](unsigned char*, size_t) { return false; });
  EXPECT_FALSE(ring.sealingKey(TicketKeyRing::Clock::now()));
}

}  // namespace
}  // namespace brindlow::net

/*
 * Exercises a per-key permit pool with a bounded wait queue. A table first fills key "a" and tries
 * one more Acquire; a second test then follows one waiter from queueing to wake-up, using Waiting
 * to order the threads.
 */
#include "internal/utils/keyed_permits.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using utils::Deadline;
using utils::KeyedPermits;

TEST(KeyedPermits, BoundsHoldersAndWaitersPerKey) {
  struct Case {
    const char* what;
    int per_key, queue;
    int held_a;          // permits of "a" taken first
    const char* key;     // then one more Acquire of this key
    bool want;           // whether it gets a permit (with a 200-ms deadline)
  };
  const std::vector<Case> cases = {
      {"below the bound", 2, 0, 1, "a", true},
      {"at the bound, no queue", 2, 0, 2, "a", false},
      {"at the bound, queue waits out the deadline", 2, 4, 2, "a", false},
      {"another key is not affected", 2, 0, 2, "b", true},
  };
  for (const auto& c : cases) {
    KeyedPermits permits(c.per_key, c.queue);
    std::vector<KeyedPermits::Permit> held;
    // The result is dereferenced unchecked, so held_a must not exceed per_key in any row.
    for (int i = 0; i < c.held_a; ++i) held.push_back(*permits.Acquire("a", Deadline::In(1s)));
    auto got = permits.Acquire(c.key, Deadline::In(200ms));
    EXPECT_EQ(got.has_value(), c.want) << c.what;
  }
}

TEST(KeyedPermits, AFullQueueRefusesAtOnceAndAReleaseWakesAWaiter) {
  KeyedPermits permits(1, 1);
  std::optional<KeyedPermits::Permit> first = permits.Acquire("a", Deadline::In(1s));
  ASSERT_TRUE(first);
  // The permit is a temporary inside the lambda, so it is given back before the future becomes
  // ready.
  auto waiter = std::async(std::launch::async, [&] { return permits.Acquire("a", Deadline::In(60s)).has_value(); });
  // Once the waiter is queued, a third caller finds the queue full.
  auto start = std::chrono::steady_clock::now();
  while (permits.Waiting("a") == 0) {
    ASSERT_LT(std::chrono::steady_clock::now() - start, 60s) << "the waiter never queued";
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_FALSE(permits.Acquire("a", Deadline::In(60s)).has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s) << "the refusal waited";
  // Destroying the permit frees the single slot, which is what lets the waiter finish long before
  // its deadline.
  first.reset();
  ASSERT_EQ(waiter.wait_for(60s), std::future_status::ready);
  EXPECT_TRUE(waiter.get());
  // With both permits gone and nobody queued, the key's entry must be dropped too.
  EXPECT_EQ(permits.Keys(), 0u);
}

}  // namespace

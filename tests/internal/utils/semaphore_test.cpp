#include "internal/utils/semaphore.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// Many threads hand two permits around as fast as they can, half of them
// with a deadline. A lost wake-up leaves a thread asleep beside a free
// permit and the run never finishes; a miscount shows as more than two
// holders or a final count other than two.
TEST(Semaphore, HeavyContentionNeitherLosesAWakeUpNorAPermit) {
  constexpr int kPermits = 2, kThreads = 12, kRounds = 20000;
  utils::Semaphore sem(kPermits);
  std::atomic<int> holders{0}, most{0}, timed_out{0};
  auto run = std::async(std::launch::async, [&] {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kRounds; ++i) {
          if (t % 2 == 0) {
            sem.acquire();
          } else if (!sem.try_acquire_until(std::chrono::steady_clock::now() + 50ms)) {
            ++timed_out;
            continue;
          }
          int now = ++holders;
          for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
          }
          --holders;
          sem.release();
        }
      });
    }
    for (auto& th : threads) th.join();
  });
  ASSERT_EQ(run.wait_for(300s), std::future_status::ready) << "a waiter slept past every release";
  EXPECT_LE(most.load(), kPermits);
  EXPECT_EQ(sem.available(), kPermits);
}

TEST(Semaphore, ADeadlineTakesNothingAndAReleaseWakesTheWaiter) {
  utils::Semaphore sem(1);
  sem.acquire();
  EXPECT_FALSE(sem.try_acquire_until(std::chrono::steady_clock::now() + 100ms));
  EXPECT_EQ(sem.available(), 0);
  auto waiter = std::async(std::launch::async, [&] { return sem.try_acquire_until(std::chrono::steady_clock::now() + 120s); });
  std::this_thread::sleep_for(50ms);
  sem.release();
  ASSERT_EQ(waiter.wait_for(120s), std::future_status::ready);
  EXPECT_TRUE(waiter.get());
  EXPECT_EQ(sem.available(), 0);
}

}  // namespace

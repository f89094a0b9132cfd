#include "internal/utils/lending_permits.hpp"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using State = std::array<int, 4>;  // held by side 0, by side 1, waiting on side 0, on side 1

State Of(const utils::LendingPermits& p) { return {p.Held(0), p.Held(1), p.Waiting(0), p.Waiting(1)}; }

std::string Text(const State& s) {
  return "held " + std::to_string(s[0]) + "/" + std::to_string(s[1]) + " waiting " + std::to_string(s[2]) + "/" +
         std::to_string(s[3]);
}

// Polls until the permits reach `want` (generously bounded; the state moves
// only by the steps below, so reaching it is the test, not its timing).
bool Reaches(const utils::LendingPermits& p, const State& want) {
  for (auto until = std::chrono::steady_clock::now() + 120s; std::chrono::steady_clock::now() < until;) {
    if (Of(p) == want) return true;
    std::this_thread::sleep_for(2ms);
  }
  return false;
}

// Each step takes (a waiter that waits as long as it must), tries (a waiter
// with a short deadline, which must come back empty), or gives back one
// permit of a side; then the permits must reach the state written beside it.
struct Step {
  enum Op { kTake, kTry, kGive } op;
  int side;
  State after;
};

struct Case {
  const char* what;
  std::array<int, 2> shares;
  std::vector<Step> steps;
};

TEST(LendingPermits, StepTable) {
  using S = Step;
  const std::vector<Case> cases = {
      {"an idle side lends its whole share, and never more than the total",
       {2, 2},
       {{S::kTake, 0, {1, 0, 0, 0}},
        {S::kTake, 0, {2, 0, 0, 0}},
        {S::kTake, 0, {3, 0, 0, 0}},
        {S::kTake, 0, {4, 0, 0, 0}},
        {S::kTry, 0, {4, 0, 0, 0}},
        {S::kTake, 0, {4, 0, 1, 0}},
        {S::kGive, 0, {4, 0, 0, 0}}}},
      {"the owner gets the next permit given back, ahead of the borrower's waiters",
       {2, 2},
       {{S::kTake, 0, {1, 0, 0, 0}},
        {S::kTake, 0, {2, 0, 0, 0}},
        {S::kTake, 0, {3, 0, 0, 0}},
        {S::kTake, 0, {4, 0, 0, 0}},
        {S::kTake, 0, {4, 0, 1, 0}},
        {S::kTake, 0, {4, 0, 2, 0}},
        {S::kTake, 1, {4, 0, 2, 1}},
        {S::kTake, 1, {4, 0, 2, 2}},
        {S::kGive, 0, {3, 1, 2, 1}},
        {S::kGive, 0, {2, 2, 2, 0}},
        // The owner has its share: the borrower's waiters come next.
        {S::kGive, 0, {2, 2, 1, 0}},
        {S::kGive, 1, {3, 1, 0, 0}},
        {S::kTake, 1, {3, 1, 0, 1}},
        {S::kGive, 0, {2, 2, 0, 0}}}},
      {"an owner below its share is never held back by a borrower's waiter",
       {2, 2},
       {{S::kTake, 1, {0, 1, 0, 0}},
        {S::kTake, 0, {1, 1, 0, 0}},
        {S::kTake, 0, {2, 1, 0, 0}},
        {S::kTake, 0, {3, 1, 0, 0}},
        {S::kTake, 0, {3, 1, 1, 0}},
        {S::kTry, 1, {3, 1, 1, 0}},
        {S::kTake, 1, {3, 1, 1, 1}},
        // The owner's later waiter takes the permit ahead of the borrower's older one.
        {S::kGive, 1, {3, 1, 1, 0}},
        {S::kGive, 0, {3, 1, 0, 0}}}},
      {"uneven shares: each side borrows the other's idle permits and gives them back one by one",
       {1, 3},
       {{S::kTake, 0, {1, 0, 0, 0}},
        {S::kTake, 0, {2, 0, 0, 0}},
        {S::kTake, 0, {3, 0, 0, 0}},
        {S::kTake, 0, {4, 0, 0, 0}},
        {S::kTake, 1, {4, 0, 0, 1}},
        {S::kTake, 1, {4, 0, 0, 2}},
        {S::kTake, 1, {4, 0, 0, 3}},
        {S::kTake, 0, {4, 0, 1, 3}},
        {S::kGive, 0, {3, 1, 1, 2}},
        {S::kGive, 0, {2, 2, 1, 1}},
        {S::kGive, 0, {1, 3, 1, 0}},
        {S::kGive, 1, {2, 2, 0, 0}},
        {S::kTake, 1, {2, 2, 0, 1}},
        {S::kGive, 0, {1, 3, 0, 0}},
        {S::kGive, 0, {0, 3, 0, 0}},
        {S::kTake, 1, {0, 4, 0, 0}},
        {S::kTake, 0, {0, 4, 1, 0}},
        {S::kGive, 1, {1, 3, 0, 0}}}},
  };
  for (const auto& c : cases) {
    utils::LendingPermits permits(c.shares);
    ASSERT_EQ(permits.Total(), c.shares[0] + c.shares[1]) << c.what;
    std::vector<std::future<bool>> takers;
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const Step& st = c.steps[i];
      const std::string where = std::string(c.what) + ", step " + std::to_string(i + 1);
      if (st.op == Step::kTake) {
        takers.push_back(std::async(std::launch::async, [&permits, side = st.side] { return permits.Acquire(side); }));
      } else if (st.op == Step::kTry) {
        EXPECT_FALSE(permits.Acquire(st.side, std::chrono::steady_clock::now() + 50ms)) << where;
      } else {
        permits.Release(st.side);
      }
      ASSERT_TRUE(Reaches(permits, st.after)) << where << ": wanted " << Text(st.after) << ", got "
                                              << Text(Of(permits));
    }
    // Give everything back so that every waiter ends.
    while (permits.Waiting(0) + permits.Waiting(1) > 0 || permits.Held(0) + permits.Held(1) > 0) {
      for (int side : {0, 1}) {
        if (permits.Held(side) > 0) permits.Release(side);
      }
      std::this_thread::sleep_for(1ms);
    }
    for (auto& t : takers) {
      ASSERT_EQ(t.wait_for(120s), std::future_status::ready) << c.what;
      EXPECT_TRUE(t.get()) << c.what;
    }
  }
}

// Both sides hand permits around as fast as they can, some with short
// deadlines: the holders never exceed the total, no waiter sleeps beside a
// permit it may take (the run ends), and every permit comes back.
TEST(LendingPermits, HeavyContentionKeepsTheTotal) {
  constexpr int kThreads = 12, kRounds = 5000;
  utils::LendingPermits permits({2, 2});
  std::atomic<int> holders{0}, most{0};
  auto run = std::async(std::launch::async, [&] {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        const int side = t % 2;
        for (int i = 0; i < kRounds; ++i) {
          const bool timed = t % 3 == 0;
          if (!permits.Acquire(side, timed ? std::chrono::steady_clock::now() + 20ms
                                           : std::chrono::steady_clock::time_point::max())) {
            continue;
          }
          int now = ++holders;
          for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
          }
          --holders;
          permits.Release(side);
        }
      });
    }
    for (auto& th : threads) th.join();
  });
  ASSERT_EQ(run.wait_for(300s), std::future_status::ready) << "a waiter slept beside a permit";
  EXPECT_LE(most.load(), permits.Total());
  EXPECT_EQ(permits.Held(0) + permits.Held(1), 0);
}

}  // namespace

#include "internal/utils/worker_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;

// One thread, held by a first task while the table's tasks are posted: they
// then run in the pool's order, one at a time.
TEST(WorkerPoolFairness, OrderOfQueuedTasks) {
  struct Post {
    const char* key;
    bool flagged;
    const char* name;
  };
  struct Case {
    const char* what;
    std::vector<Post> posts;
    std::vector<std::string> order;
  };
  const std::vector<Case> cases = {
      {"unkeyed: clean tasks in submission order, flagged after them", {{"", false, "a"}, {"", true, "b"}, {"", false, "c"}}, {"a", "c", "b"}},
      {"flagged addresses wait behind clean ones",
       {{"10.0.0.1", true, "f1"}, {"10.0.0.2", true, "f2"}, {"10.0.0.3", false, "c1"}, {"10.0.0.4", false, "c2"}},
       {"c1", "c2", "f1", "f2"}},
      {"one address cannot jump the queue",
       {{"10.0.0.1", false, "a1"}, {"10.0.0.1", false, "a2"}, {"10.0.0.9", false, "b1"}},
       {"a1", "a2", "b1"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> ran;
    std::mutex mu;
    {
      utils::WorkerPool pool(1, 1);
      std::promise<void> go, held;
      auto gate = go.get_future().share();
      pool.Post([gate, &held] {
        held.set_value();
        gate.wait();
      });
      held.get_future().wait();
      for (const auto& p : c.posts) {
        pool.Post(utils::FairKey{p.key, p.flagged}, [&, name = std::string(p.name)] {
          std::lock_guard lock(mu);
          ran.push_back(name);
        });
      }
      EXPECT_EQ(pool.Queued(), c.posts.size()) << c.what;
      go.set_value();
    }  // the destructor finishes every queued task
    EXPECT_EQ(ran, c.order) << c.what;
  }
}

// Many threads, many tasks of one address: never more than the cap at once,
// and an unkeyed task is not held behind them.
TEST(WorkerPoolFairness, PerKeyCapHoldsUnderLoad) {
  constexpr int kCap = 2;
  utils::WorkerPool pool(8, kCap);
  std::atomic<int> running{0}, most{0}, done{0};
  for (int i = 0; i < 40; ++i) {
    pool.Post(utils::FairKey{"127.0.0.71", false}, [&] {
      int now = ++running;
      int seen = most.load();
      while (now > seen && !most.compare_exchange_weak(seen, now)) {
      }
      std::this_thread::sleep_for(2ms);
      --running;
      ++done;
    });
  }
  std::promise<void> other;
  pool.Post([&] { other.set_value(); });
  EXPECT_EQ(other.get_future().wait_for(2min), std::future_status::ready);
  for (auto end = std::chrono::steady_clock::now() + 2min; done.load() < 40 && std::chrono::steady_clock::now() < end;)
    std::this_thread::sleep_for(5ms);
  EXPECT_EQ(done.load(), 40);
  EXPECT_LE(most.load(), kCap);
}

}  // namespace

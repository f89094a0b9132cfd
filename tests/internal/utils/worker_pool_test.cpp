#include "internal/utils/worker_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/utils/keyed_permits.hpp"
#include "internal/utils/trouble.hpp"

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
      utils::WorkerPool pool(1, 0, 1);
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
  utils::WorkerPool pool(8, 0, kCap);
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

// A gate the waiting tasks block on until the test opens it.
class Gate {
 public:
  void Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return open_; });
  }
  void Open() {
    {
      std::lock_guard lock(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// Waits (with a generous hang guard) until cond holds.
bool Eventually(const std::function<bool()>& cond) {
  auto until = std::chrono::steady_clock::now() + 2min;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// Tasks inside a WaitScope do not hold the pool's workers: other work runs
// beside any number of them (within the spare bound); tasks that wait
// without saying so hold their worker as before.
TEST(WorkerPool, WaitingTasksLeaveTheWorkersToOthers) {
  struct Case {
    const char* name;
    size_t workers, spare;
    int waiting;
    bool scoped;       // the waiting tasks wait inside a WaitScope
    bool others_run;   // a later task runs while they wait
  };
  const std::vector<Case> cases = {
      {"scoped waits beside two workers", 2, 64, 40, true, true},
      {"scoped waits past the spare bound", 2, 4, 40, true, false},
      {"unscoped waits hold the workers", 2, 64, 2, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Gate gate;
    std::atomic<int> started{0};
    std::promise<void> other;
    {
      utils::WorkerPool pool(c.workers, c.spare);
      for (int i = 0; i < c.waiting; ++i) {
        pool.Post([&] {
          ++started;
          if (c.scoped) {
            utils::WorkerPool::WaitScope waiting;
            gate.Wait();
          } else {
            gate.Wait();
          }
        });
      }
      auto f = other.get_future();
      pool.Post([&] { other.set_value(); });
      if (c.others_run) {
        EXPECT_EQ(f.wait_for(2min), std::future_status::ready);
        EXPECT_TRUE(Eventually([&] { return started == c.waiting; }));
      } else {
        // Blocked behind the waiters: it has not run while they hold on.
        EXPECT_TRUE(Eventually([&] { return started >= std::min<int>(c.waiting, c.workers + c.spare); }));
        EXPECT_EQ(f.wait_for(200ms), std::future_status::timeout);
      }
      EXPECT_LE(pool.Threads(), c.workers + c.spare);
      gate.Open();
      EXPECT_EQ(f.wait_for(2min), std::future_status::ready);
      // The extra threads end once idle.
      EXPECT_TRUE(Eventually([&] { return pool.Threads() == c.workers; })) << pool.Threads();
    }
    EXPECT_EQ(started, c.waiting);
  }
}

// A key's waiters for a permit are waits of the pool, and the trouble of a
// request: a refused or timed-out permit is noted on its record.
TEST(WorkerPool, PermitWaitsAreWaitsAndRefusalsAreTrouble) {
  utils::KeyedPermits permits(1, 1);
  auto held = permits.Acquire("k", utils::Deadline::Never());
  ASSERT_TRUE(held);
  utils::WorkerPool pool(1, 8);
  std::promise<bool> waited, refused;
  pool.Post([&] {
    utils::TroubleRecord record;
    auto p = permits.Acquire("k", utils::Deadline::In(std::chrono::seconds(30)));
    waited.set_value(p.has_value() && !record.Seen());
  });
  ASSERT_TRUE(Eventually([&] { return permits.Waiting("k") == 1; }));
  EXPECT_EQ(pool.Waiting(), 1u);
  std::vector<std::unique_ptr<utils::HashPermit>> all;
  for (size_t i = 0; i < utils::HashPermit::Total(); ++i) {
    all.push_back(std::make_unique<utils::HashPermit>(utils::HashSide::kPanel));
  }
  pool.Post([&] {
    utils::TroubleRecord record;
    utils::HashPermit none(utils::HashSide::kPanel, std::chrono::steady_clock::now() + 50ms);
    refused.set_value(!none.held() && record.Seen());
  });
  auto r = refused.get_future();
  // The second task ran while the first waited on its single worker.
  ASSERT_EQ(r.wait_for(2min), std::future_status::ready);
  EXPECT_TRUE(r.get());
  all.clear();
  held.reset();
  EXPECT_TRUE(waited.get_future().get());
}

}  // namespace

#include "database/session_finish.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using database::SessionFinishRetry;

// Waits until `done` holds, for at most a generous minute.
template <typename Pred>
bool WaitFor(Pred done) {
  for (int i = 0; i < 600 && !done(); ++i) std::this_thread::sleep_for(100ms);
  return done();
}

// Finishes wait while the writer fails (the database away) and are written
// in order once it succeeds again; a full queue gives up its oldest entry.
TEST(SessionFinishRetry, WaitsForTheDatabaseAndKeepsABound) {
  std::mutex mu;
  bool up = false;
  std::atomic<int> attempts{0};
  std::vector<std::string> written;
  SessionFinishRetry::Options o;
  o.retry_every = 20ms;
  o.capacity = 3;
  SessionFinishRetry retry(
      [&](const SessionFinishRetry::Finish& f) -> utils::Status {
        ++attempts;
        std::lock_guard lock(mu);
        if (!up) return utils::Error("db down");
        written.push_back(f.id + ":" + std::to_string(f.bytes_down) + "/" + std::to_string(f.bytes_up));
        return utils::Status::Ok();
      },
      o);
  retry.Add({"a", 1, 1});
  retry.Add({"b", 2, 3});
  retry.Add({"c", 4, 5});
  retry.Add({"d", 6, 7});  // the queue holds three: "a" goes
  EXPECT_EQ(retry.Pending(), 3u);
  // While the writer fails, nothing leaves the queue.
  ASSERT_TRUE(WaitFor([&] { return attempts >= 3; }));
  EXPECT_EQ(retry.Pending(), 3u);
  {
    std::lock_guard lock(mu);
    up = true;
  }
  ASSERT_TRUE(WaitFor([&] { return retry.Pending() == 0; }));
  std::lock_guard lock(mu);
  EXPECT_EQ(written, (std::vector<std::string>{"b:2/3", "c:4/5", "d:6/7"}));
}

TEST(SessionFinishRetry, StopsPromptlyWithWorkWaiting) {
  SessionFinishRetry::Options o;
  o.retry_every = std::chrono::hours(1);
  auto retry = std::make_unique<SessionFinishRetry>(
      [](const SessionFinishRetry::Finish&) -> utils::Status { return utils::Error("db down"); }, o);
  retry->Add({"x", 0, 0});
  retry.reset();  // returns without waiting for the hour
  SUCCEED();
}

}  // namespace

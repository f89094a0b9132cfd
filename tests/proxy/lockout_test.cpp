#include "proxy/lockout.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "internal/sessions/manager.hpp"
#include "proxy/start.hpp"

namespace proxy {
namespace {

using namespace std::chrono_literals;

TEST(Lockout, TenthFailureLocksAndSuccessClears) {
  LoginLockout l;
  for (int i = 0; i < 9; ++i) l.RecordFailure("1.2.3.4");
  EXPECT_TRUE(l.CheckAllowed("1.2.3.4"));
  l.RecordFailure("1.2.3.4");
  EXPECT_FALSE(l.CheckAllowed("1.2.3.4"));
  EXPECT_TRUE(l.CheckAllowed("1.2.3.5"));
  EXPECT_EQ(l.GetState("1.2.3.4")->failures, 0);  // the count starts again
  l.RecordSuccess("1.2.3.4");
  EXPECT_TRUE(l.CheckAllowed("1.2.3.4"));
}

TEST(Lockout, LockExpiresAndCleanupKeepsPendingFailures) {
  LoginLockout l(2, std::chrono::minutes(0));
  l.RecordFailure("a");
  l.RecordFailure("a");  // locked for zero minutes: free again at once
  std::this_thread::sleep_for(2ms);
  EXPECT_TRUE(l.CheckAllowed("a"));
  l.RecordFailure("b");  // one pending failure: kept by the clean-up
  l.GetState("c");       // nothing pending: dropped
  l.Cleanup();
  EXPECT_EQ(l.Size(), 1u);
  EXPECT_EQ(l.GetState("b")->failures, 1);
}

// Attempts count from their start: with the threshold's worth running or
// failed, a new one waits; one dropped unsettled counts nothing.
TEST(Lockout, AttemptsCountFromTheirStart) {
  using S = LoginLockout::Start;
  LoginLockout l(3, std::chrono::minutes(15));
  auto a = l.Begin("ip");
  auto b = l.Begin("ip");
  auto c = l.Begin("ip");
  ASSERT_EQ(a.start, S::kGo);
  ASSERT_EQ(b.start, S::kGo);
  ASSERT_EQ(c.start, S::kGo);
  EXPECT_FALSE(a.flagged);
  EXPECT_EQ(l.Begin("ip").start, S::kWait);
  EXPECT_EQ(l.Begin("other").start, S::kGo);  // other addresses are free
  a.attempt->Fail();
  EXPECT_EQ(l.Begin("ip").start, S::kWait);  // 1 failure + 2 running
  b.attempt.reset();                        // its check never ran
  auto d = l.Begin("ip");
  ASSERT_EQ(d.start, S::kGo);
  EXPECT_TRUE(d.flagged);
  c.attempt->Fail();
  d.attempt->Fail();
  EXPECT_EQ(l.Begin("ip").start, S::kLocked);
  EXPECT_FALSE(l.CheckAllowed("ip"));
  l.RecordSuccess("ip");
  auto e = l.Begin("ip");
  ASSERT_EQ(e.start, S::kGo);
  EXPECT_FALSE(e.flagged);
  e.attempt->Succeed();
  EXPECT_EQ(l.GetState("ip")->in_flight, 0);
}

TEST(Lockout, DurationText) {
  EXPECT_EQ(DurationText(std::chrono::minutes(15)), "15m0s");
  EXPECT_EQ(DurationText(std::chrono::seconds(5)), "5s");
  EXPECT_EQ(DurationText(std::chrono::seconds(3661)), "1h1m1s");
}

TEST(Sweeper, ClosesOnlyIdleSessions) {
  sessions::Manager reg;
  auto now = sessions::Clock::now();
  struct Case {
    const char* id;
    std::chrono::minutes idle;
    bool want_closed;
  } cases[] = {{"fresh", std::chrono::minutes(0), false},
               {"nine", std::chrono::minutes(9), false},
               {"ten", std::chrono::minutes(10), true},
               {"hour", std::chrono::minutes(60), true}};
  std::map<std::string, int> closed;
  for (const auto& c : cases) {
    auto s = std::make_shared<sessions::Sessao>();
    s->ID = c.id;
    s->IniciadaEm = s->UltimaAtiv = now - c.idle;
    s->CloseFunc = [&closed, id = std::string(c.id)] { closed[id]++; };
    reg.Adicionar(s);
  }
  EXPECT_EQ(SweepSessions(reg, now, std::chrono::minutes(10)), 2);
  for (const auto& c : cases) EXPECT_EQ(closed[c.id], c.want_closed ? 1 : 0) << c.id;
  // The sweeper closes; it does not take sessions out of the registry.
  EXPECT_EQ(reg.Listar().size(), 4u);
}

}  // namespace
}  // namespace proxy

#include "proxy/lockout.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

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
  auto a = l.Begin("ip", "ana", "g1");
  auto b = l.Begin("ip", "ana", "g2");
  auto c = l.Begin("ip", "ana", "g3");
  ASSERT_EQ(a.start, S::kGo);
  ASSERT_EQ(b.start, S::kGo);
  ASSERT_EQ(c.start, S::kGo);
  EXPECT_FALSE(a.flagged);
  EXPECT_EQ(l.Begin("ip", "ana", "g4").start, S::kWait);
  EXPECT_EQ(l.Begin("other", "ana", "g4").start, S::kGo);  // other addresses are free
  a.attempt->Fail();
  EXPECT_EQ(l.Begin("ip", "ana", "g4").start, S::kWait);  // 1 failure + 2 running
  b.attempt.reset();                                     // its check never ran
  auto d = l.Begin("ip", "ana", "g4");
  ASSERT_EQ(d.start, S::kGo);
  EXPECT_TRUE(d.flagged);
  c.attempt->Fail();
  d.attempt->Fail();
  EXPECT_EQ(l.Begin("ip", "ana", "g5").start, S::kLocked);
  EXPECT_FALSE(l.CheckAllowed("ip"));
  l.RecordSuccess("ip");
  auto e = l.Begin("ip", "ana", "certa");
  ASSERT_EQ(e.start, S::kGo);
  EXPECT_FALSE(e.flagged);
  e.attempt->Succeed();
  EXPECT_EQ(l.GetState("ip")->in_flight, 0);
}

// What one address's failures count, as sequences of settled attempts
// against a threshold of 4: (login, password, outcome) where the outcome is
// 'f' (wrong credentials), 'a' (right password, account refused) or 's'.
TEST(Lockout, CountsGuessesNotRepeats) {
  struct Step {
    const char* user;
    const char* pass;
    char outcome;
  };
  struct Case {
    const char* what;
    std::vector<Step> steps;
    int failures;  // counted at the end
    bool locked;
  };
  const std::vector<Case> cases = {
      {"the same wrong pair again and again counts once",
       {{"ana", "velha", 'f'}, {"ana", "velha", 'f'}, {"ana", "velha", 'f'}, {"ana", "velha", 'f'},
        {"ana", "velha", 'f'}},
       1, false},
      {"an expired account's right password counts once per login",
       {{"bia", "certa", 'a'}, {"bia", "certa", 'a'}, {"bia", "certa", 'a'}, {"bia", "certa", 'a'}}, 1, false},
      {"the same password for two logins is two guesses",
       {{"ana", "x", 'f'}, {"bia", "x", 'f'}, {"ana", "x", 'f'}}, 2, false},
      {"login and password are not run together",
       {{"ab", "c", 'f'}, {"a", "bc", 'f'}}, 2, false},
      {"four different guesses lock",
       {{"ana", "1", 'f'}, {"ana", "2", 'f'}, {"ana", "3", 'f'}, {"ana", "4", 'f'}}, 0, true},
      {"stale apps beside guesses: only the guesses add up",
       {{"ana", "velha", 'f'}, {"bia", "certa", 'a'}, {"ana", "velha", 'f'}, {"bia", "certa", 'a'}, {"eva", "1", 'f'},
        {"ana", "velha", 'f'}},
       3, false},
      {"a success clears the count, and a repeat after it stays uncounted",
       {{"ana", "velha", 'f'}, {"bia", "1", 'f'}, {"caio", "certa", 's'}, {"ana", "velha", 'f'}, {"bia", "1", 'f'}},
       0, false},
  };
  for (const auto& c : cases) {
    LoginLockout l(4, std::chrono::minutes(15));
    for (const auto& st : c.steps) {
      auto b = l.Begin("ip", st.user, st.pass);
      ASSERT_TRUE(b.attempt) << c.what;
      if (st.outcome == 'f') b.attempt->Fail();
      if (st.outcome == 'a') b.attempt->FailAccount();
      if (st.outcome == 's') b.attempt->Succeed();
    }
    EXPECT_EQ(l.GetState("ip")->failures, c.failures) << c.what;
    EXPECT_EQ(!l.CheckAllowed("ip"), c.locked) << c.what;
    EXPECT_EQ(l.GetState("ip")->in_flight, 0) << c.what;
    EXPECT_LE(l.GetState("ip")->counted.size(), 8u) << c.what;
  }
}

// Parallel attempts: a pair already counted goes without a place, any other
// holds one (also the twin of a pair being checked, which may yet end
// uncounted), so distinct guesses never run past the threshold.
TEST(Lockout, RepeatsInFlightNeverOpenRoomForGuesses) {
  using S = LoginLockout::Start;
  LoginLockout l(3, std::chrono::minutes(15));
  auto first = l.Begin("ip", "ana", "velha");
  auto twin = l.Begin("ip", "ana", "velha");
  auto guess = l.Begin("ip", "ana", "g1");
  ASSERT_EQ(first.start, S::kGo);
  ASSERT_EQ(twin.start, S::kGo);
  ASSERT_EQ(guess.start, S::kGo);
  EXPECT_EQ(l.Begin("ip", "ana", "g2").start, S::kWait);  // three places taken
  first.attempt.reset();  // ended unchecked: the twin may still count
  auto again = l.Begin("ip", "ana", "velha");
  ASSERT_EQ(again.start, S::kGo);  // took the place the first gave back
  EXPECT_EQ(l.Begin("ip", "ana", "g2").start, S::kWait);
  twin.attempt->Fail();  // counted now
  EXPECT_EQ(l.GetState("ip")->failures, 1);
  // The counted pair needs no place, however many run at once.
  std::vector<LoginLockout::Begun> repeats;
  for (int i = 0; i < 20; ++i) {
    repeats.push_back(l.Begin("ip", "ana", "velha"));
    ASSERT_EQ(repeats.back().start, S::kGo);
  }
  EXPECT_EQ(l.GetState("ip")->in_flight, 2);  // the guess and `again`
  for (auto& r : repeats) r.attempt->Fail();
  again.attempt->Fail();  // its twin counted first: a repeat
  EXPECT_EQ(l.GetState("ip")->failures, 1);
  guess.attempt->Fail();
  EXPECT_EQ(l.GetState("ip")->failures, 2);
}

// The digests forget the oldest past twice the threshold; a repeat that
// began as one stays uncounted even if its digest is forgotten meanwhile.
TEST(Lockout, DigestMemoryIsBounded) {
  LoginLockout l(4, std::chrono::minutes(15));
  l.Begin("ip", "ana", "p0").attempt->Fail();
  auto repeat = l.Begin("ip", "ana", "p0");  // a known repeat: no place
  ASSERT_TRUE(repeat.attempt);
  for (int i = 1; i <= 10; i += 2) {
    l.Begin("ip", "ana", "p" + std::to_string(i)).attempt->Fail();
    l.Begin("ip", "ana", "p" + std::to_string(i + 1)).attempt->Fail();
    l.Begin("ip", "caio", "certa").attempt->Succeed();  // the count starts again
  }
  EXPECT_EQ(l.GetState("ip")->counted.size(), 8u);
  repeat.attempt->Fail();
  EXPECT_EQ(l.GetState("ip")->failures, 0);
  l.Begin("ip", "ana", "p0").attempt->Fail();  // forgotten: a guess again
  EXPECT_EQ(l.GetState("ip")->failures, 1);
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

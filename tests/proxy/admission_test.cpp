#include "proxy/admission.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/error.hpp>

#include "internal/utils/fd.hpp"

namespace proxy {
namespace {

using namespace std::chrono_literals;

PreLoginLimits L(int per_address, int start, int rate, int full, int reserve = 1024) {
  return {per_address, start, rate, full, reserve};
}

// Connected socket pairs: the gate is given `near`, the test reads `far` to
// see whether the gate shut the connection down.
struct Sockets {
  struct Pair {
    utils::UniqueFd near, far;
  };
  std::vector<Pair> pairs;
  int New() {
    int sv[2] = {-1, -1};
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    pairs.push_back({utils::UniqueFd(sv[0]), utils::UniqueFd(sv[1])});
    return sv[0];
  }
  // Whether the gate shut pair `i` down (its far end reads the end).
  bool ShutDown(std::size_t i) const {
    char c;
    return ::recv(pairs[i].far.get(), &c, 1, MSG_DONTWAIT) == 0;
  }
};

void ExpectLimits(const PreLoginLimits& got, const PreLoginLimits& want, const std::string& name) {
  EXPECT_EQ(got.per_address, want.per_address) << name;
  EXPECT_EQ(got.start, want.start) << name;
  EXPECT_EQ(got.rate, want.rate) << name;
  EXPECT_EQ(got.full, want.full) << name;
  EXPECT_EQ(got.fd_reserve, want.fd_reserve) << name;
}

TEST(PreLoginAdmission, DecideTable) {
  struct Row {
    const char* name;
    int address_held, total_held;
    PreLoginLimits limits;
    int draw;
    Refusal want;
    int penalty = 0;
  };
  const PreLoginLimits l = L(4, 10, 30, 20);
  const std::vector<Row> rows = {
      {"empty", 0, 0, l, 0, Refusal::kNone},
      {"address below its cap", 3, 3, l, 0, Refusal::kNone},
      {"address at its cap, total below start: a shared address is admitted", 4, 4, l, 99, Refusal::kNone},
      {"address far past its cap below start", 9, 9, l, 0, Refusal::kNone},
      {"address at its cap under pressure", 4, 10, l, 99, Refusal::kPerAddress},
      {"address cap wins over the total", 4, 25, l, 99, Refusal::kPerAddress},
      {"below start: any draw admitted", 0, 9, l, 0, Refusal::kNone},
      {"at start: rate percent refused", 0, 10, l, 29, Refusal::kEarly},
      {"at start: the rest admitted", 0, 10, l, 30, Refusal::kNone},
      {"half way: 65 percent refused", 0, 15, l, 64, Refusal::kEarly},
      {"half way: 65 percent refused, 66th admitted", 0, 15, l, 65, Refusal::kNone},
      {"one below full: 93 percent", 0, 19, l, 92, Refusal::kEarly},
      {"one below full: 93rd admitted", 0, 19, l, 93, Refusal::kNone},
      {"at full: everything refused", 0, 20, l, 99, Refusal::kFull},
      {"past full", 0, 500, l, 99, Refusal::kFull},
      {"rate 0 at start admits", 0, 10, L(4, 10, 0, 20), 0, Refusal::kNone},
      {"rate 100 refuses from start", 0, 10, L(4, 10, 100, 20), 99, Refusal::kEarly},
      {"start equal to full", 0, 19, L(4, 20, 30, 20), 0, Refusal::kNone},
      {"start equal to full, at full", 0, 20, L(4, 20, 30, 20), 0, Refusal::kFull},
      {"penalised, below start: admitted", 0, 9, l, 0, Refusal::kNone, 100},
      {"penalised under pressure: refused in proportion", 0, 10, L(4, 10, 0, 20), 59, Refusal::kPenalised, 60},
      {"penalised under pressure: the rest go on", 0, 10, L(4, 10, 0, 20), 60, Refusal::kNone, 60},
      {"fully penalised at full: refused as penalised", 0, 20, l, 99, Refusal::kPenalised, 100},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(Decide(r.address_held, r.total_held, r.limits, r.draw, r.penalty), r.want) << r.name;
  }
}

TEST(PreLoginAdmission, PenaltyChanceTable) {
  struct Row {
    const char* name;
    double failures, logins;
    int want;
  };
  const std::vector<Row> rows = {
      {"nothing known", 0, 0, 0},
      {"two failures alone are not a record", 2, 0, 0},
      {"a flood's address: only failures", 20, 0, 100},
      {"a carrier address: customers log in, some apps give up", 30, 200, 0},
      {"as many failures as logins", 10, 10, 0},
      {"three quarters failing", 30, 10, 50},
      {"nine in ten failing", 90, 10, 80},
  };
  for (const auto& r : rows) EXPECT_EQ(PenaltyChance(r.failures, r.logins), r.want) << r.name;
}

TEST(PreLoginAdmission, FitToDescriptorsTable) {
  struct Row {
    const char* name;
    PreLoginLimits in;
    long open_files;
    PreLoginLimits want;
  };
  const PreLoginLimits d;  // the defaults
  const std::vector<Row> rows = {
      {"unlimited: unchanged", d, -1, d},
      {"large limit: unchanged", d, 1 << 20, d},
      // 20,000: 1,024 reserved, (18,976 / 2) / 5 = 1,897 unfinished logins.
      {"20000", d, 20000, L(64, 474, 30, 1897, 1024)},
      // 2,048: a quarter (512) reserved, (1,536 / 2) / 5 = 153.
      {"2048", d, 2048, L(64, 38, 30, 153, 512)},
      // 64: 16 reserved, 4 logins, the address cap no larger than the total.
      {"64", d, 64, L(4, 1, 30, 4, 16)},
      {"tiny limit keeps one", d, 4, L(1, 1, 30, 1, 1)},
      {"small reserve asked", L(10, 100, 50, 400, 10), 2048, L(10, 50, 50, 203, 10)},
  };
  for (const auto& r : rows) {
    ExpectLimits(FitToDescriptors(r.in, r.open_files), r.want, r.name);
  }
}

TEST(PreLoginAdmission, SettingsFromEnvironmentTable) {
  struct Row {
    const char* per_addr;
    const char* startups;
    const char* reserve;
    PreLoginLimits want;
  };
  const PreLoginLimits d;
  const std::vector<Row> rows = {
      {nullptr, nullptr, nullptr, d},
      {"8", "50:10:200", "300", L(8, 50, 10, 200, 300)},
      {"", "", "", d},
      {"0", "200:30:100", "-5", d},      // no zero cap, start past full, negative
      {"12x", "10:101:20", "1e3", d},    // not numbers, rate past 100
      {"3", "10:0:10", "2", L(3, 10, 0, 10, 2)},
      {"5", "10:30", "9", L(5, d.start, d.rate, d.full, 9)},  // two fields only
  };
  auto set = [](const char* name, const char* v) {
    if (v) {
      ::setenv(name, v, 1);
    } else {
      ::unsetenv(name);
    }
  };
  for (const auto& r : rows) {
    set("LUMO_PRELOGIN_PER_ADDR", r.per_addr);
    set("LUMO_PRELOGIN_STARTUPS", r.startups);
    set("LUMO_FD_RESERVE", r.reserve);
    const std::string name = std::string(r.per_addr ? r.per_addr : "-") + " " + (r.startups ? r.startups : "-");
    ExpectLimits(PreLoginLimitsFromEnv(), r.want, name);
  }
  for (const char* n : {"LUMO_PRELOGIN_PER_ADDR", "LUMO_PRELOGIN_STARTUPS", "LUMO_FD_RESERVE"}) ::unsetenv(n);
}

// The gate counts per address and in total, refuses past the caps and past
// the descriptor ceiling, and every permit gives its place back exactly once.
TEST(PreLoginAdmission, GateCountsAndReleasesOnce) {
  Sockets s;
  auto gate = PreLoginGate::Make(L(2, 2, 0, 3), 1000);
  // Under pressure from the third: the per-address cap applies from there.
  PreLoginPermit a1 = gate->Admit(s.New(), "10.0.0.1", 99);
  PreLoginPermit a2 = gate->Admit(s.New(), "10.0.0.1", 99);
  ASSERT_TRUE(a1.Held());
  ASSERT_TRUE(a2.Held());
  EXPECT_FALSE(gate->Admit(s.New(), "10.0.0.1", 99).Held());  // third from one address
  EXPECT_EQ(gate->Refused(Refusal::kPerAddress), 1);
  PreLoginPermit b1 = gate->Admit(s.New(), "10.0.0.2", 99);
  ASSERT_TRUE(b1.Held());
  EXPECT_FALSE(gate->Admit(s.New(), "10.0.0.3", 99).Held());  // total at full
  EXPECT_EQ(gate->Refused(Refusal::kFull), 1);
  EXPECT_FALSE(gate->Admit(1000, "10.0.0.4", 0).Held());  // into the reserve
  EXPECT_EQ(gate->Refused(Refusal::kDescriptors), 1);
  EXPECT_EQ(gate->Total(), 3);
  EXPECT_EQ(gate->HeldBy("10.0.0.1"), 2);

  a1.Release();
  a1.Release();  // the second call gives nothing back
  EXPECT_EQ(gate->Total(), 2);
  EXPECT_EQ(gate->HeldBy("10.0.0.1"), 1);

  PreLoginPermit moved = std::move(a2);
  EXPECT_FALSE(a2.Held());
  a2.Release();  // moved from: nothing
  EXPECT_EQ(gate->HeldBy("10.0.0.1"), 1);
  moved = gate->Admit(s.New(), "10.0.0.5", 0);  // assigning over gives the old place back
  EXPECT_EQ(gate->HeldBy("10.0.0.1"), 0);
  EXPECT_EQ(gate->HeldBy("10.0.0.5"), 1);
  {
    PreLoginPermit gone = std::move(b1);
  }  // destroyed: released
  EXPECT_EQ(gate->HeldBy("10.0.0.2"), 0);
  moved.Release();
  EXPECT_EQ(gate->Total(), 0);
  EXPECT_EQ(gate->Addresses(), 0u);  // addresses leave with their last permit
  EXPECT_EQ(gate->Evicted(), 0);     // all of it within a moment: nobody stalled
  for (std::size_t i = 0; i < s.pairs.size(); ++i) EXPECT_FALSE(s.ShutDown(i)) << i;
}

// At the total cap (or on an early draw) a newcomer takes the place of a
// stalled connection: the one that has got least far, among equals a
// penalised address's first, then the oldest. Connections still moving and
// those that sent their credentials are never taken; a penalised newcomer
// takes nobody's place.
TEST(PreLoginAdmission, FullGateDisplacesByProgress) {
  using Clock = PreLoginGate::Clock;
  const auto t0 = Clock::now();
  const auto quiet = PreLoginGate::kQuietAfter;
  Sockets s;
  auto gate = PreLoginGate::Make(L(8, 4, 0, 4), -1);  // full at 4
  // Three failures of 10.9.9.9: its newcomers are penalised.
  for (int i = 0; i < 3; ++i) gate->NoteEnded("10.9.9.9", false, t0);
  std::vector<PreLoginPermit> held;
  auto admit = [&](const char* address, Clock::time_point at) {
    PreLoginPermit p = gate->Admit(s.New(), address, 99, at);
    EXPECT_TRUE(p.Held()) << address;
    held.push_back(std::move(p));
    return held.size() - 1;
  };
  // 0: a customer that sent its credentials long ago (its check queued).
  const auto creds = admit("10.0.0.1", t0);
  gate->Advance(1, Progress::kCredentials, t0 + 1s);
  // 1: a typist at the password prompt (key exchange done).
  const auto typist = admit("10.0.0.2", t0 + 1s);
  gate->Advance(2, Progress::kKeyExchange, t0 + 2s);
  // 2: a silent connection, older than 3.
  const auto silent_old = admit("10.0.0.3", t0 + 2500ms);
  // 3: a silent connection of the penalised address, younger.
  const auto silent_pen = admit("10.9.9.9", t0 + 3s);
  ASSERT_EQ(gate->Total(), 4);

  struct Row {
    const char* name;
    std::string address;
    Clock::time_point now;
    bool admitted;
    int shut_down;  // which earlier pair the gate shut down, -1: none
  };
  // Pairs: 0-3 above, then one per row.
  const auto late = t0 + 3s + PreLoginGate::kQuietAccepted;
  const std::vector<Row> rows = {
      {"everyone heard from or new: refused", "10.0.1.1", t0 + 3400ms, false, -1},  // 4
      {"a penalised newcomer takes nobody's place", "10.9.9.9", late, false, -1},  // 5
      {"silent ones first, the penalised address's before the older", "10.0.1.2", late, true,
       static_cast<int>(silent_pen)},                                                       // 6
      {"then the older silent one", "10.0.1.3", late + 1ms, true, static_cast<int>(silent_old)},  // 7
      {"newcomers new, the typist within its quiet time: refused", "10.0.1.4", late + 500ms, false, -1},  // 8
      {"silent newcomers go before the stalled typist", "10.0.1.5", t0 + 2s + quiet + 1ms, true, 6},    // 9
      {"the next silent newcomer", "10.0.1.6", t0 + 2s + quiet + 2ms, true, 7},                       // 10
      {"then the stalled typist, before anyone with credentials", "10.0.1.7", t0 + 2s + quiet + 3ms, true,
       static_cast<int>(typist)},  // 11
  };
  for (const auto& r : rows) {
    const long evicted = gate->Evicted();
    const std::size_t before = s.pairs.size();
    PreLoginPermit p = gate->Admit(s.New(), r.address, 99, r.now);
    EXPECT_EQ(p.Held(), r.admitted) << r.name;
    EXPECT_EQ(gate->Total(), 4) << r.name;
    EXPECT_EQ(gate->Evicted() - evicted, r.shut_down >= 0 ? 1 : 0) << r.name;
    for (std::size_t i = 0; i < before; ++i) {
      if (static_cast<int>(i) == r.shut_down) EXPECT_TRUE(s.ShutDown(i)) << r.name << ": pair " << i;
    }
    if (p.Held()) held.push_back(std::move(p));
  }
  // The displaced ones were tallied against their addresses.
  EXPECT_EQ(gate->Penalty("10.9.9.9", late + 1ms), 100);
  // Once everyone has stalled, the one that sent its credentials is still
  // never taken.
  EXPECT_FALSE(s.ShutDown(creds));
  const auto much_later = t0 + 60s;
  PreLoginPermit p = gate->Admit(s.New(), "10.0.2.1", 99, much_later);
  EXPECT_TRUE(p.Held());
  EXPECT_FALSE(s.ShutDown(creds));
  EXPECT_EQ(gate->HeldBy("10.0.0.1"), 1);
  EXPECT_EQ(gate->Refused(Refusal::kPenalised), 1);
  EXPECT_EQ(gate->Refused(Refusal::kFull), 2);
  p.Release();
  held.clear();
  EXPECT_EQ(gate->Total(), 0);
  EXPECT_EQ(gate->Addresses(), 0u);

  // An early refusal displaces too; the displaced one's own release gives
  // nothing.
  auto early = PreLoginGate::Make(L(8, 1, 100, 8), -1);
  Sockets e;
  PreLoginPermit first = early->Admit(e.New(), "10.0.1.1", 0, t0);
  PreLoginPermit second = early->Admit(e.New(), "10.0.1.2", 0, t0 + PreLoginGate::kQuietAccepted);
  EXPECT_TRUE(second.Held());
  EXPECT_TRUE(e.ShutDown(0));
  first.Release();
  EXPECT_EQ(early->Total(), 1);
  EXPECT_EQ(early->HeldBy("10.0.1.2"), 1);
  // Drawn for an early refusal with nobody stalled: an address in good
  // standing comes in all the same; one with a failing record does not.
  PreLoginPermit third = early->Admit(e.New(), "10.0.1.3", 0, t0 + PreLoginGate::kQuietAccepted);
  EXPECT_TRUE(third.Held());
  for (int i = 0; i < 2; ++i) early->NoteEnded("10.0.1.4", false, t0, true);  // given up
  EXPECT_FALSE(early->Admit(e.New(), "10.0.1.4", 0, t0 + PreLoginGate::kQuietAccepted).Held());
  EXPECT_EQ(early->Refused(Refusal::kEarly), 1);

  // Below full a customer at the password prompt keeps its place, however
  // long it types: the newcomer drawn for an early refusal comes in beside.
  auto prompt = PreLoginGate::Make(L(8, 1, 100, 8), -1);
  Sockets q;
  PreLoginPermit typing = prompt->Admit(q.New(), "10.0.3.1", 0, t0);
  prompt->Advance(1, Progress::kKeyExchange, t0 + 100ms);
  PreLoginPermit beside = prompt->Admit(q.New(), "10.0.3.2", 0, t0 + 100ms + PreLoginGate::kQuietAfter + 5s);
  EXPECT_TRUE(beside.Held());
  EXPECT_FALSE(q.ShutDown(0));
  EXPECT_EQ(prompt->Total(), 2);
}

// An address's record: failures and logins tallied as connections end,
// fading with time; under pressure a failing address is refused, one whose
// customers log in is not.
TEST(PreLoginAdmission, ReputationDecidesUnderPressure) {
  using Clock = PreLoginGate::Clock;
  const auto t0 = Clock::now();
  Sockets s;
  auto gate = PreLoginGate::Make(L(64, 1, 0, 100), -1);  // under pressure from the first
  PreLoginPermit anchor = gate->Admit(s.New(), "10.0.0.254", 99, t0);
  ASSERT_TRUE(anchor.Held());
  for (int i = 0; i < 20; ++i) gate->NoteEnded("10.0.0.1", false, t0);  // a flood's address
  for (int i = 0; i < 200; ++i) gate->NoteEnded("10.0.0.2", true, t0);  // a carrier address...
  for (int i = 0; i < 30; ++i) gate->NoteEnded("10.0.0.2", false, t0);  // ...whose apps give up at times
  struct Row {
    const char* name;
    std::string address;
    Clock::time_point now;
    int penalty;
    bool admitted;
  };
  const std::vector<Row> rows = {
      {"the flood's address", "10.0.0.1", t0, 100, false},
      {"the carrier address", "10.0.0.2", t0, 0, true},
      {"an unknown address", "10.0.0.3", t0, 0, true},
      {"the flood's failures faded after ten minutes", "10.0.0.1", t0 + 10min, 0, true},
  };
  std::vector<PreLoginPermit> held;
  for (const auto& r : rows) {
    EXPECT_EQ(gate->Penalty(r.address, r.now), r.penalty) << r.name;
    PreLoginPermit p = gate->Admit(s.New(), r.address, 99, r.now);
    EXPECT_EQ(p.Held(), r.admitted) << r.name;
    if (p.Held()) held.push_back(std::move(p));
  }
  // A permit given back for a login counts a login; released, a failure;
  PreLoginPermit ok = gate->Admit(s.New(), "10.0.0.7", 99, t0);
  ok.LoggedIn();
  for (int i = 0; i < 3; ++i) gate->Admit(s.New(), "10.0.0.8", 99, t0).Release();
  // Passed on (a connection that goes on outside the count): no verdict.
  for (int i = 0; i < 3; ++i) gate->Admit(s.New(), "10.0.0.9", 99, t0).Pass();
  EXPECT_EQ(gate->Penalty("10.0.0.7"), 0);
  EXPECT_EQ(gate->Penalty("10.0.0.8"), 100);
  EXPECT_EQ(gate->Penalty("10.0.0.9"), 0);
}

// Who may take a stalled connection's place when the total is full: a
// connection given up before its credentials (closed or timed out by its
// own side, as a flood that recycles its connections does) costs its
// address that right for a while; refusals and displacements cost it only
// from two failures' worth, so a customer refused and displaced still gets
// in on its next try. Nobody takes the place of an address with a better
// record, unless that address is not in good standing. An address not in
// good standing is displaced first.
TEST(PreLoginAdmission, GivingUpCostsTheRightToDisplace) {
  using Clock = PreLoginGate::Clock;
  using namespace std::chrono;
  struct Row {
    const char* name;
    // Earlier ends of the newcomer's address and of the stalled one's: R
    // refused, D displaced, G given up, C ended after its credentials, L
    // logged in.
    std::string ends, victim_ends;
    bool displaces;
    Clock::duration later = Clock::duration::zero();  // the try comes this long after the ends
  };
  const std::vector<Row> rows = {
      {"no record", "", "", true},
      {"refused and displaced: a customer's next try, beside a flood", "RD", "G", true},
      {"ended after its credentials (a wrong password): the lockout's business", "C", "G", true},
      {"one connection given up", "G", "G", false},
      {"given up once, 30 s ago", "G", "G", true, 30s},
      {"displaced twice and refused", "DDR", "G", false},
      {"giving up and refused at times, but its customers log in", "GGRRLLL", "", true},
      {"refused once: not in place of an address with no record", "R", "", false},
      {"refused once, in place of one refused once", "R", "R", true},
  };
  for (const auto& r : rows) {
    Sockets s;
    auto gate = PreLoginGate::Make(L(8, 1, 0, 1), -1);  // full at 1
    const std::string address = "10.1.1.1", victim_address = "10.4.4.4";
    auto t = Clock::now();
    auto happened = [&](const std::string& at_address, const std::string& ends) {
      for (char e : ends) {
        t += 2s;
        if (e == 'R' || e == 'D') {
          // R: the total held by a fresh connection; D: by one of the address.
          PreLoginPermit first = gate->Admit(s.New(), e == 'R' ? "10.2.2.2" : at_address, 99, t);
          ASSERT_TRUE(first.Held()) << r.name;
          const std::string second = e == 'R' ? at_address : "10.3.3.3";
          PreLoginPermit p = gate->Admit(s.New(), second, 99, e == 'R' ? t : t + 2s);
          ASSERT_EQ(p.Held(), e == 'D') << r.name;
          first.Pass();
          p.Pass();
          continue;
        }
        PreLoginPermit p = gate->Admit(s.New(), at_address, 99, t);
        ASSERT_TRUE(p.Held()) << r.name;
        if (e == 'L') {
          p.LoggedIn();
          continue;
        }
        p.Advance(e == 'C' ? Progress::kCredentials : Progress::kHeader);
        p.Release();
      }
    };
    happened(victim_address, r.victim_ends);
    happened(address, r.ends);
    t += 2s;
    PreLoginPermit victim = gate->Admit(s.New(), victim_address, 99, t);
    ASSERT_TRUE(victim.Held()) << r.name;
    const long evicted = gate->Evicted();
    const auto at = t + PreLoginGate::kQuietAccepted + r.later;
    PreLoginPermit p = gate->Admit(s.New(), address, 99, at);
    EXPECT_EQ(p.Held(), r.displaces) << r.name << " (penalty " << gate->Penalty(address, at) << ")";
    EXPECT_EQ(gate->Evicted() - evicted, r.displaces ? 1 : 0) << r.name;
  }

  // Among stalled connections of equal progress, one of an address not in
  // good standing goes before an older one.
  Sockets s;
  auto gate = PreLoginGate::Make(L(8, 2, 0, 2), -1);  // full at 2
  const auto t = Clock::now();
  gate->NoteEnded("10.5.5.5", false, t, true);  // it gave a connection up
  PreLoginPermit older = gate->Admit(s.New(), "10.6.6.6", 99, t);
  PreLoginPermit suspect = gate->Admit(s.New(), "10.5.5.5", 99, t + 100ms);
  ASSERT_TRUE(older.Held() && suspect.Held());
  PreLoginPermit newcomer = gate->Admit(s.New(), "10.7.7.7", 99, t + 2s);
  EXPECT_TRUE(newcomer.Held());
  EXPECT_TRUE(s.ShutDown(1));
  EXPECT_FALSE(s.ShutDown(0));

  // Once heard from, such a connection has the short quiet limit too; one of
  // an address in good standing keeps the long one.
  Sockets q;
  auto g = PreLoginGate::Make(L(8, 2, 0, 2), -1);
  g->NoteEnded("10.5.5.5", false, t, true);
  PreLoginPermit trusted = g->Admit(q.New(), "10.6.6.6", 99, t);
  PreLoginPermit doubtful = g->Admit(q.New(), "10.5.5.5", 99, t);
  g->Advance(1, Progress::kHeader, t + 200ms);
  g->Advance(2, Progress::kHeader, t + 200ms);
  PreLoginPermit first = g->Admit(q.New(), "10.7.7.7", 99, t + 1300ms);
  EXPECT_TRUE(first.Held());
  EXPECT_TRUE(q.ShutDown(1));
  EXPECT_FALSE(q.ShutDown(0));
  EXPECT_FALSE(g->Admit(q.New(), "10.7.7.8", 99, t + 1600ms).Held());
}

TEST(PreLoginAdmission, PermitOutlivesItsOwner) {
  Sockets s;
  PreLoginPermit p;
  {
    auto gate = PreLoginGate::Make(L(1, 1, 0, 1), -1);
    p = gate->Admit(s.New(), "::1", 0);
    ASSERT_TRUE(p.Held());
  }
  p.Release();  // the permit keeps the gate alive
  EXPECT_FALSE(p.Held());
}

TEST(PreLoginAdmission, AcceptPauseTable) {
  namespace error = boost::asio::error;
  struct Row {
    boost::system::error_code ec;
    bool pause;
  };
  const std::vector<Row> rows = {
      {error::no_descriptors, true},
      {boost::system::error_code(ENFILE, boost::system::system_category()), true},
      {error::no_buffer_space, true},
      {error::no_memory, true},
      {error::connection_aborted, false},
      {error::operation_aborted, false},
      {{}, false},
  };
  for (const auto& r : rows) EXPECT_EQ(AcceptPause(r.ec).count() > 0, r.pause) << r.ec.message();
}

}  // namespace
}  // namespace proxy

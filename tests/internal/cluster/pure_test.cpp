// The cluster's pure decisions: the election message rules, the quorum,
// the /proc parsers, the overload test and the cluster summary.
#include <gtest/gtest.h>

#include "internal/cluster/election.hpp"
#include "internal/cluster/metrics.hpp"
#include "internal/cluster/model.hpp"

namespace cluster {
namespace {

// Feeds literal values to the cluster's decision functions and compares what comes back, with no
// server or database involved. Decide changes the ElectionState passed to it and returns a
// Decision with the reply, the record flag and a possible new leader, so a test can chain calls on
// one state or start each case from a fresh copy. ParseCPUStat and the JSON readers return a
// result that must be checked with ok() before its value is read. The tests share no state and can
// run in any order.
struct ElectionCase {
  const char* name;
  ElectionState before;
  ElectionMessage msg;
  ElectionState after;
  ElectionMessage reply;
  // Expected record_heartbeat. True for an accepted heartbeat or leader announcement and also for
  // a granted vote; false when the message is refused, outdated or of unknown type.
  bool recorded;
  const char* new_leader;  // nullptr: onNewLeader not called
};

TEST(ElectionDecide, Table) {
  // The deciding node is b in each case. States read term, leader, is_leader, voted_for,
  // voted_for_term; messages read type, term, candidate, voter, granted.
  const std::string self = "b";
  // A heartbeat reply carries the term held before the message: at term 3, a heartbeat of term 7
  // moves the state to 7 but is answered with 3. A vote needs a strictly higher term, so 2 against
  // 1 is granted and 2 against 2 is not. Granting clears the leader only if the node itself was
  // leading; a follower keeps the name it had.
  const std::vector<ElectionCase> cases = {
      {"equal-term heartbeat makes a leader follow", {3, "b", true, "", 0}, {"heartbeat", 3, "a"},
       {3, "a", false, "", 0}, {"heartbeat", 3, "b", "", true}, true, "a"},
      {"higher-term heartbeat adopts the term", {3, "c", false, "", 0}, {"heartbeat", 7, "a"},
       {7, "a", false, "", 0}, {"heartbeat", 3, "b", "", true}, true, "a"},
      {"lower-term heartbeat changes nothing", {5, "c", false, "", 0}, {"heartbeat", 4, "a"},
       {5, "c", false, "", 0}, {"heartbeat", 5, "b", "", true}, false, nullptr},
      {"own heartbeat keeps leading", {2, "b", true, "", 0}, {"heartbeat", 2, "b"},
       {2, "b", true, "", 0}, {"heartbeat", 2, "b", "", true}, true, "b"},
      {"leader announcement", {2, "", false, "", 0}, {"leader", 3, "c"},
       {3, "c", false, "", 0}, {"leader", 0, "", "", true}, true, "c"},
      {"lower-term announcement ignored", {4, "x", false, "", 0}, {"leader", 3, "c"},
       {4, "x", false, "", 0}, {"leader", 0, "", "", true}, false, nullptr},
      {"vote for a higher term", {1, "a", false, "", 0}, {"vote_request", 2, "c"},
       {2, "a", false, "c", 2}, {"vote", 2, "c", "b", true}, true, nullptr},
      {"vote refused at the own term, even without a vote", {2, "a", false, "", 0}, {"vote_request", 2, "c"},
       {2, "a", false, "", 0}, {"vote", 2, "c", "b", false}, false, nullptr},
      {"vote refused at a lower term", {5, "a", false, "", 0}, {"vote_request", 4, "c"},
       {5, "a", false, "", 0}, {"vote", 5, "c", "b", false}, false, nullptr},
      {"a leader voting for another's higher term steps down", {1, "b", true, "", 0}, {"vote_request", 3, "c"},
       {3, "", false, "c", 3}, {"vote", 3, "c", "b", true}, true, nullptr},
      {"unknown type: empty reply", {1, "a", false, "", 0}, {"bogus", 9, "c"},
       {1, "a", false, "", 0}, {"", 0, "", "", false}, false, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Decide edits the state in place, so it gets a copy and the table's starting state stays
    // intact.
    ElectionState s = c.before;
    Decision d = Decide(s, self, c.msg);
    EXPECT_EQ(s.term, c.after.term);
    EXPECT_EQ(s.leader, c.after.leader);
    EXPECT_EQ(s.is_leader, c.after.is_leader);
    EXPECT_EQ(s.voted_for, c.after.voted_for);
    EXPECT_EQ(s.voted_for_term, c.after.voted_for_term);
    EXPECT_EQ(ToJSON(d.reply), ToJSON(c.reply));
    EXPECT_EQ(d.record_heartbeat, c.recorded);
    if (c.new_leader) {
      // The optional must hold a value before it is dereferenced, so a miss ends the test here
      // instead of going on.
      ASSERT_TRUE(d.new_leader.has_value());
      EXPECT_EQ(*d.new_leader, c.new_leader);
    } else {
      EXPECT_FALSE(d.new_leader.has_value());
    }
  }
}

TEST(ElectionDecide, TwoCandidatesOfOneTerm) {
  // Candidates a and c both asked for term 4: each has voted for itself and
  // refuses the other; a third node grants only the first request it handles.
  ElectionState a{4, "", false, "a", 4}, c{4, "", false, "c", 4}, third{3, "m", false, "", 0};
  EXPECT_FALSE(Decide(a, "a", {"vote_request", 4, "c"}).reply.Granted);
  EXPECT_FALSE(Decide(c, "c", {"vote_request", 4, "a"}).reply.Granted);
  // Granting moves the third node from term 3 to 4. That makes the next request at 4 no longer
  // higher, so it fails by the same rule that made a and c refuse each other.
  EXPECT_TRUE(Decide(third, "t", {"vote_request", 4, "a"}).reply.Granted);
  EXPECT_FALSE(Decide(third, "t", {"vote_request", 4, "c"}).reply.Granted);
  // The same candidate asking again at a later term is granted again.
  EXPECT_TRUE(Decide(third, "t", {"vote_request", 5, "a"}).reply.Granted);
}

TEST(ElectionQuorum, CountsEveryEntry) {
  // Two entries (master and one node): the node needs both votes, so it can
  // never win while the master is silent; three entries need two.
  EXPECT_EQ(Quorum(2), 2);
  EXPECT_EQ(Quorum(3), 2);
  // Half is not a majority: with 2 of 4, two candidates could both win the same term.
  EXPECT_EQ(Quorum(4), 3);
  EXPECT_EQ(Quorum(1), 1);
}

TEST(ElectionMessageJSON, OmitsEmptyVoterAndFalseGrant) {
  // The exact text can be compared because nlohmann::json sorts object keys by default.
  EXPECT_EQ(ToJSON(ElectionMessage{"heartbeat", 2, "a", "", false}).dump(),
            R"({"candidate_id":"a","term":2,"type":"heartbeat"})");
  // A term given as a string comes back as an error, not as a converted or zero term.
  auto bad = ElectionMessageFromJSON(nlohmann::json::parse(R"({"type":"vote","term":"x"})"));
  EXPECT_FALSE(bad.ok());
}

TEST(FormatSeconds, LikeTheLogShowsIt) {
  // Fractions of a second are not shown, and leading units that would be zero are left out: 65 s
  // has no hour part, while 3725 s splits into 3600 + 120 + 5.
  EXPECT_EQ(FormatSeconds(Ms(9400)), "9s");
  EXPECT_EQ(FormatSeconds(Ms(65000)), "1m5s");
  EXPECT_EQ(FormatSeconds(Ms(3725000)), "1h2m5s");
}

TEST(ProcStat, Parser) {
  struct Case {
    const char* name;
    std::string text;
    bool ok;
    uint64_t total, busy;
  };
  // Busy is the total without the fourth and fifth numbers: 531 - (400 + 50) = 81. In the
  // non-number case the first field counts 0, giving 35 - (4 + 5) = 26. Seven numbers are too few,
  // and a cpu0 line does not stand in for the aggregate one.
  const std::vector<Case> cases = {
      {"normal", "cpu  10 20 30 400 50 6 7 8 0 0\ncpu0 1 2 3 4 5 6 7 8\n", true, 531, 81},
      {"short aggregate line", "cpu  1 2 3 4 5 6 7\n", false, 0, 0},
      {"no aggregate line", "cpu0 1 2 3 4 5 6 7 8\nintr 5\n", false, 0, 0},
      {"non-number counts 0", "cpu  x 2 3 4 5 6 7 8\n", true, 35, 26},
      {"empty", "", false, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ParseCPUStat(c.text);
    ASSERT_EQ(r.ok(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(r.error().message, "cpu line não encontrada");
      continue;
    }
    EXPECT_EQ(r->Total(), c.total);
    EXPECT_EQ(r->Busy(), c.busy);
  }
}

TEST(ProcStat, Percent) {
  // The totals are 1000 and then 1200, while the fourth field goes from 800 to 900.
  CPUStat a{100, 0, 100, 800, 0, 0, 0, 0};
  CPUStat b{150, 0, 150, 900, 0, 0, 0, 0};  // 100 busy of 200
  EXPECT_DOUBLE_EQ(CPUPercent(a, b), 50);
  EXPECT_DOUBLE_EQ(CPUPercent(a, a), 0);  // equal counters
  EXPECT_DOUBLE_EQ(CPUPercent(b, a), 0);  // backward counters: no reading, no overflow
  CPUStat idle_back{200, 0, 200, 100, 0, 0, 0, 0};  // total up, idle down
  double p = CPUPercent(a, idle_back);
  EXPECT_GE(p, 0);
  EXPECT_LE(p, 100);
}

TEST(ProcMeminfo, Percent) {
  // Used memory is what is not available: (1000 - 250) / 1000. MemFree plays no part, so without
  // MemAvailable the next case gives 100 and not 99.
  EXPECT_DOUBLE_EQ(MemPercent("MemTotal: 1000 kB\nMemFree: 10 kB\nMemAvailable: 250 kB\n"), 75);
  EXPECT_DOUBLE_EQ(MemPercent("MemTotal: 1000 kB\nMemFree: 10 kB\n"), 100);  // no MemAvailable
  EXPECT_DOUBLE_EQ(MemPercent("MemFree: 10 kB\n"), 0);                        // no MemTotal
  // Lines without a value are skipped, and the later complete MemTotal is used: (400 - 100) / 400.
  EXPECT_DOUBLE_EQ(MemPercent("MemTotal:\nshort\nMemTotal: 400 kB\nMemAvailable: 100 kB\n"), 75);
  EXPECT_DOUBLE_EQ(MemPercent("MemTotal: 100 kB\nMemAvailable: 300 kB\n"), 0);  // clamped, never negative
}

TEST(LoadBalancer, Overloaded) {
  NodeMetrics m;
  m.CargaLimite = 20;
  m.UsuariosOnline = 17;
  EXPECT_TRUE(Overloaded(m));  // 0.85 exactly
  // 16 of 20 is 0.80, below the limit that 0.85 already meets.
  m.UsuariosOnline = 16;
  EXPECT_FALSE(Overloaded(m));
  m.CargaLimite = 0;
  m.UsuariosOnline = 0;
  EXPECT_TRUE(Overloaded(m));  // no limit scores 1.0
}

TEST(LoadBalancer, ClusterStatusOfThreeEntries) {
  NodeInfo placeholder{"10.0.0.9", "10.0.0.9", 9443, "", "offline"};
  NodeInfo online{"n1", "10.0.0.1", 9443, "node", "online"};
  NodeInfo offline{"n2", "10.0.0.2", 9443, "node", "offline"};
  NodeMetrics m1, m2;
  m1.NodeID = "n1";
  m1.CargaLimite = 100;
  m1.UsuariosOnline = 25;
  m2.NodeID = "n2";
  m2.CargaLimite = 50;
  // Metrics of an offline node still add capacity: 100 + 50 = 150, although n2 is down. The
  // placeholder has no metrics and counts only as an offline entry.
  auto s = Summarize({placeholder, online, offline}, {m1, m2}, "n1", false);
  EXPECT_EQ(s.TotalNodes, 3);
  EXPECT_EQ(s.OnlineNodes, 1);
  EXPECT_EQ(s.OfflineNodes, 2);
  EXPECT_EQ(s.TotalCapacity, 150);
  EXPECT_EQ(s.TotalOnline, 25);
  EXPECT_DOUBLE_EQ(s.LoadPct, 25.0 / 150.0 * 100);
  EXPECT_EQ(s.Leader, "n1");
  NodeInfo degraded{"n3", "x", 1, "node", "degraded"}, empty{"n4", "x", 1, "node", ""};
  // Both a degraded node and one with an empty status count as online.
  EXPECT_EQ(Summarize({degraded, empty}, {}, "", false).OnlineNodes, 2);
  // Without metrics the capacity is 0, and the load is then 0 instead of a division by zero.
  EXPECT_DOUBLE_EQ(Summarize({degraded}, {}, "", false).LoadPct, 0);
}

TEST(Model, TimesAndJSON) {
  EXPECT_EQ(FormatRFC3339(TimePoint{}), "0001-01-01T00:00:00Z");
  auto t = ParseRFC3339("2026-12-17T06:21:26.5-03:00");
  ASSERT_TRUE(t.has_value());
  // The -03:00 offset is converted to UTC, 06:21 + 3 h = 09:21, and the fraction keeps no padding
  // zeros.
  EXPECT_EQ(FormatRFC3339(*t), "2026-12-17T09:21:26.5Z");
  NodeInfo n{"n1", "127.0.0.2", 9555, "node", "online", 20, "1.1.26", 3, *t, TimePoint{}};
  auto back = NodeInfoFromJSON(ToJSON(n));
  ASSERT_TRUE(back.ok());
  // The round trip covers both a set time and an unset one.
  EXPECT_EQ(ToJSON(*back), ToJSON(n));
  EXPECT_EQ(n.Addr(), "127.0.0.2:9555");
  EXPECT_FALSE(NodeInfoFromJSON(nlohmann::json::parse(R"({"port":"9443"})")).ok());
  // Each element is quoted, with quotes and backslashes escaped by a backslash.
  EXPECT_EQ(ArrayLiteral({"a", "b\"c", "d\\e"}), R"({"a","b\"c","d\\e"})");
}

TEST(Model, TimingsScale) {
  // The factor divides the intervals, so a larger one makes the cluster react faster; a factor of
  // 1 keeps the defaults.
  Timings t = Timings{}.Scaled(10);
  EXPECT_EQ(t.node_heartbeat, Ms(500));
  EXPECT_EQ(t.follower_silence, Ms(800));
  EXPECT_EQ(t.follower_jitter, Ms(15));
  EXPECT_EQ(t.client_timeout, Ms(1000));
  EXPECT_EQ(Timings{}.Scaled(1).sweep_cutoff, Ms(15000));
}

}  // namespace
}  // namespace cluster

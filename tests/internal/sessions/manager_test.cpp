/*
 * Covers a registry of live sessions shared between threads. Adicionar stores a session under its
 * ID, Listar and Remover hand out shared pointers to it, and KickExcedentes closes a user's oldest
 * sessions until the slots in use fit a limit. A session carries its own counters, activity time
 * and close callback, which stay usable after it leaves the registry. Closing can be started from
 * several places, so MarkFinished decides which caller does the final accounting.
 */
#include "internal/sessions/manager.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

namespace sessions {
namespace {

using namespace std::chrono_literals;

// Builds an unregistered session whose last activity equals its start. CloseFunc stays unset, so
// tests that need to see a close must assign it before Adicionar.
SessaoPtr Make(const std::string& id, const std::string& user, Clock::time_point start, int udp = 0) {
  auto s = std::make_shared<Sessao>();
  s->ID = id;
  s->UsuarioID = user;
  s->IniciadaEm = start;
  s->UltimaAtiv = start;
  s->ConexoesUDP = udp;
  return s;
}

TEST(Registry, RemoverUnknownAndTwice) {
  Manager m;
  EXPECT_EQ(m.Remover("nope"), nullptr);
  auto s = Make("a", "u", Clock::now());
  m.Adicionar(s);
  auto got = m.Remover("a");
  ASSERT_EQ(got, s);
  // Remover also sets Encerrada on the session it returns, so holders of other pointers can tell
  // that it has ended.
  EXPECT_TRUE(got->Encerrada.load());
  EXPECT_EQ(m.Remover("a"), nullptr);
  EXPECT_TRUE(m.Listar().empty());
}

// A second session with the same ID replaces the first, even across users: u1 drops to 0 slots and
// u2 gains 1.
TEST(Registry, AdicionarReplacesSameID) {
  Manager m;
  auto a = Make("x", "u1", Clock::now());
  auto b = Make("x", "u2", Clock::now());
  m.Adicionar(a);
  m.Adicionar(b);
  auto list = m.Listar();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0], b);
  EXPECT_EQ(m.TotalSlotsUsuario("u1"), 0);
  EXPECT_EQ(m.TotalSlotsUsuario("u2"), 1);
}

TEST(Registry, TotalSlotsCountsUDP) {
  Manager m;
  m.Adicionar(Make("a", "u", Clock::now()));
  m.Adicionar(Make("b", "u", Clock::now(), 3));
  m.Adicionar(Make("c", "U", Clock::now()));
  // A session takes one slot plus one for each UDP connection: 1 + (1 + 3) = 5. User names are
  // case-sensitive, so "U" adds nothing.
  EXPECT_EQ(m.TotalSlotsUsuario("u"), 5);
  EXPECT_EQ(m.TotalSlotsUsuario("nobody"), 0);
}

// The slots are a = 1, b = 1 + 2 = 3 and c = 1, 5 in total. With limit 3, removing a leaves 4,
// which is still too many, and removing b leaves 1. The return value counts sessions, not slots,
// hence 2.
TEST(Registry, KickExcedentesTable) {
  const auto t0 = Clock::now();
  struct Case {
    const char* name;
    int limit;
    int want_kicked;
    std::set<std::string> want_left;
  };
  const Case cases[] = {
      {"limit 3 kicks two oldest", 3, 2, {"c"}},
      {"below limit kicks nothing", 6, 0, {"a", "b", "c"}},
      {"limit 0 kicks all", 0, 3, {}},
      {"negative limit kicks all", -1, 3, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Manager m;
    std::atomic<int> closed{0};
    auto a = Make("a", "u", t0, 0);
    auto b = Make("b", "u", t0 + 5min, 2);
    auto cc = Make("c", "u", t0 + 10min, 0);
    for (auto& s : {a, b, cc}) {
      // The callback only counts and does not call Remover, so a kicked session can vanish from
      // Listar only because KickExcedentes takes it out itself.
      s->CloseFunc = [&closed] { closed++; };
      m.Adicionar(s);
    }
    // The oldest session of all belongs to another user and must survive each case.
    m.Adicionar(Make("other", "v", t0 - 1h));
    EXPECT_EQ(m.KickExcedentes("u", c.limit), c.want_kicked);
    EXPECT_EQ(closed.load(), c.want_kicked);
    std::set<std::string> left;
    for (auto& s : m.Listar())
      if (s->UsuarioID == "u") left.insert(s->ID);
    EXPECT_EQ(left, c.want_left);
    EXPECT_EQ(m.TotalSlotsUsuario("v"), 1);
  }
}

TEST(Registry, KickUnknownUserReturnsZero) {
  Manager m;
  EXPECT_EQ(m.KickExcedentes("u", 0), 0);
}

TEST(Registry, ListarSnapshotAndEmpty) {
  Manager m;
  EXPECT_TRUE(m.Listar().empty());
  m.Adicionar(Make("a", "u", Clock::now()));
  auto list = m.Listar();
  m.Remover("a");
  ASSERT_EQ(list.size(), 1u);
  // The list was taken before Remover, so its shared pointer keeps the session alive and its
  // counters still work.
  list[0]->AddBytes(10, 20);
  EXPECT_EQ(list[0]->GetStats().BytesRx, 10u);
}

TEST(Registry, CountersAndActivity) {
  auto start = Clock::now() - 1h;
  auto s = Make("a", "u", start);
  EXPECT_EQ(s->GetUltimaAtividade(), start);
  Manager m;
  m.Adicionar(s);
  // Registering a session must not count as activity; only AtualizarAtividade moves the time. As
  // the start lies an hour back, the check for 59 minutes leaves a minute of slack.
  EXPECT_EQ(s->GetUltimaAtividade(), start);
  s->AtualizarAtividade();
  EXPECT_GT(s->GetUltimaAtividade(), start + 59min);
  s->AddBytes(1, 2);
  s->AddPacotes(3, 4);
  auto st = s->GetStats();
  EXPECT_EQ(st.BytesRx, 1u);
  EXPECT_EQ(st.BytesTx, 2u);
  EXPECT_EQ(st.PacotesRx, 3u);
  EXPECT_EQ(st.PacotesTx, 4u);
  EXPECT_EQ(s->AddUDPConn(), 1);
  EXPECT_EQ(s->TotalSlots(), 2);
  EXPECT_EQ(s->RemoveUDPConn(), 0);
  // The first call claims the finish and every later one gets false, which makes it usable as a
  // once-only gate.
  EXPECT_TRUE(s->MarkFinished());
  EXPECT_FALSE(s->MarkFinished());
}

TEST(Registry, NewPlanoFromDB) {
  PlanoDB p{"pro", 50, 20, 3, 0, 7, 9, "q"};
  Plano out = NewPlanoFromDB(p);
  EXPECT_EQ(out.Tipo, "pro");
  EXPECT_EQ(out.BandwidthMbps, 0);
  EXPECT_EQ(out.BurstMultiply, 1);
  EXPECT_EQ(out.MaxConexoes, 3);
  // A UDP limit of 0 falls back to MaxConexoes, here 3, while a non-zero value such as the 5 below
  // is kept.
  EXPECT_EQ(out.MaxUDPConns, 3);
  EXPECT_EQ(out.Prioridade, 7);
  EXPECT_EQ(out.FwmarkBase, 9);
  p.MaxUDPConns = 5;
  EXPECT_EQ(NewPlanoFromDB(p).MaxUDPConns, 5);
}

TEST(Registry, GetManagerOnceAcrossThreads) {
  std::vector<std::thread> ts;
  std::vector<Manager*> seen(16);
  // i is captured by value because the loop changes it while threads are starting; seen is shared,
  // with one element per thread.
  for (int i = 0; i < 16; ++i) ts.emplace_back([&, i] { seen[i] = &GetManager(); });
  for (auto& t : ts) t.join();
  for (auto* p : seen) EXPECT_EQ(p, seen[0]);
}

// CloseFunc racing the session's own close path and readers: run under
// ThreadSanitizer (LUMO_TSAN=ON) to check the registry for data races.
TEST(Registry, CloseRacesClosePath) {
  Manager m;
  for (int round = 0; round < 200; ++round) {
    auto s = Make("s" + std::to_string(round), "u", Clock::now());
    std::atomic<int> closes{0};
    std::atomic<int> finishes{0};
    s->CloseFunc = [&closes] { closes++; };
    m.Adicionar(s);
    // Remover may return null here if the kicker got to the session first, so the totals depend on
    // MarkFinished and not on who removed it.
    auto close_path = [&] {
      auto got = m.Remover(s->ID);
      if (s->MarkFinished()) {
        m.AddTotais(s->GetStats());
        finishes++;
      }
      (void)got;
    };
    std::thread kicker([&] { m.KickExcedentes("u", 0); });
    std::thread sweeper([&] {
      for (auto& x : m.Listar())
        if (x->CloseFunc) x->CloseFunc();
    });
    std::thread relay([&] {
      for (int i = 0; i < 100; ++i) {
        s->AddBytes(1, 1);
        s->AtualizarAtividade();
      }
    });
    std::thread owner(close_path);
    kicker.join();
    sweeper.join();
    relay.join();
    owner.join();
    // A repeated close after all threads have joined must change nothing, so finishes stays at 1.
    // The closes counter is not checked, since its value depends on thread timing.
    close_path();
    EXPECT_EQ(finishes.load(), 1);
    EXPECT_TRUE(m.Listar().empty());
  }
}

}  // namespace
}  // namespace sessions

// Panel writes of accounts whose row is held elsewhere, on the real
// program: a write past its account's queue is refused at once, the
// account's queued writes spend no hash and no lasting connection, and
// everyone else (panel logins, the administrator's dashboard, a free
// reseller's balance and creations) is served meanwhile. The figures
// printed go to bench/README.md; the bounds below are generous.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <future>
#include <iostream>
#include <string>
#include <vector>

#include <pqxx/pqxx>

#include "painel_helpers.hpp"
#include "support/pg.hpp"

namespace {

using namespace paineltest;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A write refused for its account's queue answers well before the write's
// own deadline (10 s for a creation), even on a slow, busy machine.
constexpr auto kPrompt = 6s;
// A panel login beside the waiting writes (alone it takes well under 1 s).
constexpr auto kLoginBound = 10s;
// Every answer comes within the request's budget and a margin.
constexpr auto kAnswerBound = 45s;

long Ms(Clock::duration d) { return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()); }

long MedianMs(std::vector<Clock::duration> v) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  return Ms(v[v.size() / 2]);
}

long MaxMs(const std::vector<Clock::duration>& v) {
  return v.empty() ? -1 : Ms(*std::max_element(v.begin(), v.end()));
}

struct Timed {
  Reply reply;
  Clock::duration took{};
};

class PanelWrites : public ::testing::Test {
 protected:
  Timed Call(const std::string& method, const std::string& path, const std::string& sid, const std::string& body) {
    auto t0 = Clock::now();
    Reply r = p.Call(method, path, sid, body);
    return {r, Clock::now() - t0};
  }

  // A panel login from an address of its own (the limiter stays out of it).
  Timed Login(const std::string& usuario) {
    auto t0 = Clock::now();
    auto c = testsupport::Curl({"-X", "POST", "-H", "X-Real-IP: 10.252." + std::to_string(++login_ip_ / 250) + "." +
                                                        std::to_string(login_ip_ % 250 + 1),
                                "--data-binary", json{{"usuario", usuario}, {"senha", kSenha}}.dump()},
                               p.Server().Url("/login"));
    Timed t;
    t.took = Clock::now() - t0;
    t.reply.status = c.status;
    t.reply.body = c.body;
    return t;
  }

  Timed Creation(const std::string& sid, const std::string& usuario) {
    return Call("POST", "/api/revenda/clientes", sid,
                json{{"nome", "E"}, {"usuario", usuario}, {"senha", "123456"}, {"limite_conexoes", 1}}.dump());
  }

  std::string ConnInfo() { return testsupport::PgServer::Get().ConnInfo(p.DbName()); }

  static bool AllReady(std::vector<std::future<Timed>>& fs) {
    return std::all_of(fs.begin(), fs.end(), [](auto& f) { return f.wait_for(0s) == std::future_status::ready; });
  }

  Panels p;
  int login_ip_ = 0;
};

// One reseller's row held FOR UPDATE while it sends 32 creations at once:
// the 2 running and 8 waiting ones answer 503 at their deadline, every
// other one 503 at once; logins of other accounts go on meanwhile.
TEST_F(PanelWrites, QueueRefusesAtOnceAndLoginsGoOn) {
  p.Credit(kRev, 100);
  std::vector<Clock::duration> idle_logins, busy_logins;
  for (const char* who : {"rev2", "adm", "rep1"}) {
    Timed t = Login(who);
    EXPECT_EQ(t.reply.status, 200) << t.reply.body;
    idle_logins.push_back(t.took);
  }

  pqxx::connection holder(ConnInfo());
  pqxx::work hold(holder);
  hold.exec("SELECT 1 FROM usuarios WHERE id = '" + kRev + "' FOR UPDATE");

  constexpr int kOwn = 32;
  constexpr int kQueue = 2 + 8;  // running and waiting writes of one account
  const std::string rev = p.sid["rev"];
  std::vector<std::future<Timed>> own;
  for (int i = 0; i < kOwn; ++i) {
    own.push_back(std::async(std::launch::async, [this, rev, i] { return Creation(rev, "q" + std::to_string(i)); }));
  }
  const char* others[] = {"rev2", "adm", "rep1"};
  auto until = Clock::now() + kAnswerBound;
  for (int i = 0; (i < 3 || !AllReady(own)) && Clock::now() < until; ++i) {
    Timed t = Login(others[i % 3]);
    EXPECT_EQ(t.reply.status, 200) << t.reply.body;
    EXPECT_LT(t.took, kLoginBound) << "a login waited behind the locked account's writes";
    busy_logins.push_back(t.took);
  }

  std::vector<Clock::duration> prompt, queued;
  for (auto& f : own) {
    ASSERT_EQ(f.wait_for(kAnswerBound), std::future_status::ready) << "a write never answered";
    Timed t = f.get();
    EXPECT_EQ(t.reply.status, 503) << t.reply.body;
    (t.took < kPrompt ? prompt : queued).push_back(t.took);
  }
  EXPECT_GE(prompt.size(), static_cast<size_t>(kOwn - kQueue))
      << "writes past the account's queue must be refused at once";
  hold.abort();
  std::cout << "[ figures ] panel logins: median " << MedianMs(idle_logins) << " ms idle, " << MedianMs(busy_logins)
            << " ms (max " << MaxMs(busy_logins) << " ms, " << busy_logins.size() << " logins) beside " << kOwn
            << " creations of a locked reseller; " << prompt.size() << " refused at once (median "
            << MedianMs(prompt) << " ms, max " << MaxMs(prompt) << " ms), " << queued.size()
            << " at their deadline (median " << MedianMs(queued) << " ms)\n";

  // The row free again, the reseller creates as usual.
  Timed after = Creation(p.sid["rev"], "depois");
  EXPECT_EQ(after.reply.status, 201) << after.reply.body;
}

// 16 resellers with their rows held FOR UPDATE, 5 creations each waiting:
// the administrator's dashboard, a free reseller's balance and creations
// and panel logins answer as usual throughout.
TEST_F(PanelWrites, ManyLockedAccountsLeaveOthersServed) {
  constexpr int kAccounts = 16;
  constexpr int kWrites = 5;
  std::vector<std::string> ids, sids;
  for (int i = 0; i < kAccounts; ++i) {
    char id[40];
    std::snprintf(id, sizeof id, "d0000000-0000-4000-8000-%012d", i + 1);
    ids.push_back(id);
    p.Exec("INSERT INTO usuarios (id, nome, usuario, senha_hash, perfil) VALUES ('" + ids.back() + "', 'L', 'lk" +
           std::to_string(i) + "', '" + p.hash + "', 'revenda'); INSERT INTO revendas (id) VALUES ('" + ids.back() +
           "')");
    p.Credit(ids.back(), 100);
  }
  p.Credit(kRev2, 100);
  {
    std::vector<std::future<std::string>> logins;
    for (int i = 0; i < kAccounts; ++i) {
      logins.push_back(std::async(std::launch::async, [this, i] { return p.Login("lk" + std::to_string(i)); }));
    }
    for (auto& f : logins) sids.push_back(f.get());
  }

  struct Other {
    const char* name;
    std::function<Timed(int)> call;
    int expect;
  };
  const std::vector<Other> others = {
      {"the administrator's dashboard", [&](int) { return Call("GET", "/api/admin/dashboard", p.sid["admin"], ""); },
       200},
      {"a free reseller's balance", [&](int) { return Call("GET", "/api/revenda/saldo", p.sid["rev2"], ""); }, 200},
      {"a free reseller's creation",
       [&](int i) { return Creation(p.sid["rev2"], "livre" + std::to_string(i)); }, 201},
      {"a panel login", [&](int i) { return Login(i % 2 ? "adm" : "rev2"); }, 200},
  };
  std::vector<std::vector<Clock::duration>> idle(others.size()), busy(others.size());
  for (size_t k = 0; k < others.size(); ++k) {
    Timed t = others[k].call(1000 + static_cast<int>(k));
    EXPECT_EQ(t.reply.status, others[k].expect) << others[k].name << " (idle): " << t.reply.body;
    idle[k].push_back(t.took);
  }

  pqxx::connection holder(ConnInfo());
  pqxx::work hold(holder);
  for (const auto& id : ids) hold.exec("SELECT 1 FROM usuarios WHERE id = '" + id + "' FOR UPDATE");

  std::vector<std::future<Timed>> own;
  for (int i = 0; i < kAccounts; ++i) {
    for (int w = 0; w < kWrites; ++w) {
      own.push_back(std::async(std::launch::async, [this, &sids, i, w] {
        return Creation(sids[i], "m" + std::to_string(i) + "x" + std::to_string(w));
      }));
    }
  }
  auto until = Clock::now() + kAnswerBound;
  int round = 0;
  for (; (round < 3 || !AllReady(own)) && Clock::now() < until; ++round) {
    for (size_t k = 0; k < others.size(); ++k) {
      Timed t = others[k].call(round);
      EXPECT_EQ(t.reply.status, others[k].expect) << others[k].name << " (round " << round << "): " << t.reply.body;
      busy[k].push_back(t.took);
    }
  }
  int refused = 0;
  for (auto& f : own) {
    ASSERT_EQ(f.wait_for(kAnswerBound), std::future_status::ready) << "a write never answered";
    Timed t = f.get();
    EXPECT_EQ(t.reply.status, 503) << t.reply.body;
    refused += t.reply.status == 503;
  }
  hold.abort();
  std::cout << "[ figures ] " << kAccounts << " locked resellers x " << kWrites << " creations (" << refused
            << " answered 503), " << round << " rounds beside them:\n";
  for (size_t k = 0; k < others.size(); ++k) {
    std::cout << "[ figures ]   " << others[k].name << ": median " << MedianMs(idle[k]) << " ms idle, "
              << MedianMs(busy[k]) << " ms beside (max " << MaxMs(busy[k]) << " ms)\n";
  }
}

}  // namespace

// The panel under waits and database trouble, on the real program: one
// account's requests stuck behind its locked row never take the workers
// other accounts need; a locked table or a database that cannot be reached
// is answered 503 in the route's own format, within the request's budget;
// a slow client behind a trusted proxy fills only its own cap.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <functional>
#include <future>
#include <thread>

#include <pqxx/pqxx>

#include "painel_helpers.hpp"
#include "support/pg.hpp"

namespace {

using namespace paineltest;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Every request's budget (the panel's request time-out), and the margin an
// answer may take beyond it on a busy machine.
constexpr auto kBudget = 30s;
constexpr auto kMargin = 15s;

class PanelWaits : public ::testing::Test {
 protected:
  void SetUp() override {
    p.Credit(kRev, 100);
    auto r = p.Call("POST", "/api/revenda/clientes", p.sid["rev"],
                    json{{"nome", "Fixo"}, {"usuario", "fixo1"}, {"senha", "123456"}, {"limite_conexoes", 1}});
    ASSERT_EQ(r.status, 201) << r.body;
    client_ = r.j.value("id", "");
  }

  std::string ConnInfo(const std::string& db) { return testsupport::PgServer::Get().ConnInfo(db); }

  // A request and how long its answer took.
  struct Timed {
    Reply reply;
    Clock::duration took{};
  };
  Timed TimedCall(const std::string& method, const std::string& path, const std::string& sid,
                  const std::string& body) {
    auto t0 = Clock::now();
    Reply r = path == "/login" ? LoginReply(body) : p.Call(method, path, sid, body);
    return {r, Clock::now() - t0};
  }
  Reply LoginReply(const std::string& body) {
    auto c = testsupport::Curl({"-X", "POST", "-H", "X-Real-IP: 10.251.0." + std::to_string(++login_ip_ & 255),
                                "--data-binary", body},
                               p.Server().Url("/login"));
    Reply r;
    r.status = c.status;
    r.body = c.body;
    r.content_type = c.Header("Content-Type");
    r.j = json::parse(c.body, nullptr, false);
    if (r.j.is_discarded()) r.j = nullptr;
    return r;
  }

  // A refusal in a route's error format: a JSON object with its one key.
  static bool ErrorShaped(const Reply& r) {
    return r.j.is_object() && r.j.size() == 1 && (r.j.contains("erro") || r.j.contains("error"));
  }

  Panels p;
  std::string client_;
  int login_ip_ = 0;
};

std::string Creation(int i) {
  return json{{"nome", "W"}, {"usuario", "w" + std::to_string(i)}, {"senha", "123456"}, {"limite_conexoes", 1}}
      .dump();
}

// A reseller's row held FOR UPDATE while that reseller sends 32 edits and
// creations at once: the others (another reseller, the administrator) are
// served as when idle throughout; the locked account's requests are
// answered 503 (past its bound of waiters at once, the others at their
// deadline), never 500 or 404.
// The median of some durations, in milliseconds (for the figures printed).
long MedianMs(std::vector<Clock::duration> v) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(v[v.size() / 2]).count());
}

TEST_F(PanelWaits, LockedAccountRowKeepsItsWaitersToItself) {
  struct Other {
    const char* name;
    const char* who;
    const char* path;
  };
  const std::vector<Other> others = {
      {"another reseller's balance", "rev2", "/api/revenda/saldo"},
      {"another reseller's clients", "rev2", "/api/revenda/clientes"},
      {"the administrator's dashboard", "admin", "/api/admin/dashboard"},
      {"the representative's balance", "rep", "/api/representante/saldo"},
  };
  // One round of the others' calls; each must answer 200.
  auto round_of_others = [&](const char* phase, std::vector<Clock::duration>& took) {
    for (const auto& o : others) {
      Timed t = TimedCall("GET", o.path, p.sid[o.who], "");
      EXPECT_EQ(t.reply.status, 200) << o.name << " (" << phase << "): " << t.reply.body;
      took.push_back(t.took);
    }
  };
  std::vector<Clock::duration> idle, locked;
  for (int i = 0; i < 3; ++i) round_of_others("idle", idle);

  pqxx::connection holder(ConnInfo(p.DbName()));
  pqxx::work hold(holder);
  hold.exec("SELECT 1 FROM usuarios WHERE id = '" + kRev + "' FOR UPDATE");

  constexpr int kOwn = 32;
  std::vector<std::future<Timed>> own;
  for (int i = 0; i < kOwn; ++i) {
    own.push_back(std::async(std::launch::async, [this, i] {
      if (i % 2 == 0) return TimedCall("PUT", "/api/revenda/clientes/" + client_, p.sid["rev"], R"({"nome":"N"})");
      return TimedCall("POST", "/api/revenda/clientes", p.sid["rev"], Creation(i));
    }));
  }

  auto all_done = [&] {
    for (auto& f : own) {
      if (f.wait_for(0s) != std::future_status::ready) return false;
    }
    return true;
  };
  int rounds = 0;
  auto until = Clock::now() + kBudget + kMargin;
  while ((rounds < 3 || !all_done()) && Clock::now() < until) {
    round_of_others("beside the waiters", locked);
    ++rounds;
  }
  int refused = 0;
  std::vector<Clock::duration> own_took;
  for (auto& f : own) {
    ASSERT_EQ(f.wait_for(kBudget + kMargin), std::future_status::ready) << "a waiting request never answered";
    Timed t = f.get();
    own_took.push_back(t.took);
    EXPECT_EQ(t.reply.status, 503) << t.reply.body;
    EXPECT_TRUE(ErrorShaped(t.reply)) << t.reply.body;
    EXPECT_LT(t.took, kBudget + kMargin);
    if (t.reply.status == 503) ++refused;
  }
  EXPECT_EQ(refused, kOwn);
  hold.commit();
  std::cout << "[ figures ] others' calls: median " << MedianMs(idle) << " ms idle, " << MedianMs(locked)
            << " ms beside " << kOwn << " waiting requests of the locked account (" << locked.size()
            << " calls); the locked account's answers: median " << MedianMs(own_took) << " ms, last "
            << MedianMs({*std::max_element(own_took.begin(), own_took.end())}) << " ms\n";

  // The row free again, the same edit goes through.
  Reply after = p.Call("PUT", "/api/revenda/clientes/" + client_, p.sid["rev"], R"({"nome":"Depois"})");
  EXPECT_EQ(after.status, 200) << after.body;
}

// A table locked ACCESS EXCLUSIVE: each route answers 503 in its own format
// within the request's budget (never 404 for a client that exists, never
// 500); once the lock is gone the same calls answer as usual.
TEST_F(PanelWaits, ExclusiveTableLockAnswers503InTheRouteFormat) {
  struct Route {
    const char* name;
    const char* who;  // "" for the login
    const char* method;
    std::string path;
    std::string body;
    int after;            // the answer once the lock is gone
    bool needs_usuarios;  // answers as usual while only clientes is locked
  };
  const std::vector<Route> routes = {
      {"own client read", "rev", "GET", "/api/revenda/clientes/" + client_, "", 200, false},
      {"own client edit", "rev", "PUT", "/api/revenda/clientes/" + client_, R"({"nome":"T"})", 200, false},
      {"client creation", "rev", "POST", "/api/revenda/clientes", Creation(900), 201, false},
      {"admin dashboard", "admin", "GET", "/api/admin/dashboard", "", 200, false},
      {"panel login", "", "POST", "/login", json{{"usuario", "rev2"}, {"senha", kSenha}}.dump(), 200, true},
  };
  for (const char* table : {"usuarios", "clientes"}) {
    SCOPED_TRACE(table);
    {
      pqxx::connection holder(ConnInfo(p.DbName()));
      pqxx::work hold(holder);
      hold.exec(std::string("LOCK TABLE ") + table + " IN ACCESS EXCLUSIVE MODE");
      std::vector<std::future<Timed>> answers;
      for (const auto& r : routes) {
        answers.push_back(std::async(std::launch::async, [&] {
          return TimedCall(r.method, r.path, *r.who ? p.sid[r.who] : "", r.body);
        }));
      }
      for (size_t i = 0; i < routes.size(); ++i) {
        const Route& r = routes[i];
        Timed t = answers[i].get();
        if (std::string(table) == "clientes" && r.needs_usuarios) continue;
        EXPECT_EQ(t.reply.status, 503) << r.name << ": " << t.reply.body;
        EXPECT_TRUE(ErrorShaped(t.reply)) << r.name << ": " << t.reply.body;
        EXPECT_LT(t.took, kBudget + kMargin) << r.name;
        std::cout << "[ lock " << table << " ] " << r.name << ": " << t.reply.status << " after "
                  << std::chrono::duration_cast<std::chrono::milliseconds>(t.took).count() << " ms\n";
      }
      hold.abort();
    }
    for (const auto& r : routes) {
      std::string body = r.body;
      if (r.path == "/api/revenda/clientes") body = Creation(901 + (table[0] == 'c'));
      Timed t = TimedCall(r.method, r.path, *r.who ? p.sid[r.who] : "", body);
      EXPECT_EQ(t.reply.status, r.after) << r.name << " after the lock: " << t.reply.body;
    }
  }
}

// The package checkout tells an unknown package (404) from a database that
// cannot be reached (503).
TEST_F(PanelWaits, PackageCheckoutTellsAnOutageFromAnUnknownPackage) {
  const std::string known = "c0000000-0000-4000-8000-00000000a001";
  const std::string unknown = "c0000000-0000-4000-8000-00000000a002";
  p.Exec("INSERT INTO pacotes_credito (id, nome, creditos, preco_brl) VALUES ('" + known + "', 'p', 5, 5)");
  auto buy = [&](const std::string& id) {
    return p.Call("POST", "/api/public/comprar-pacote", "", json{{"pacote_id", id}, {"email", "a@b.com"}});
  };
  Reply missing = buy(unknown);
  EXPECT_EQ(missing.status, 404) << missing.body;
  EXPECT_EQ(missing.Erro(), "Pacote não encontrado.");

  pqxx::connection admin(ConnInfo("postgres"));
  auto outage = [&](bool on) {
    pqxx::nontransaction t(admin);
    t.exec("ALTER DATABASE " + t.quote_name(p.DbName()) + " ALLOW_CONNECTIONS " + (on ? "false" : "true"));
    if (on) {
      t.exec_params("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = $1", p.DbName());
    }
  };
  outage(true);
  Reply down = buy(known);
  Reply down_unknown = buy(unknown);
  outage(false);
  EXPECT_EQ(down.status, 503) << down.body;
  EXPECT_TRUE(ErrorShaped(down)) << down.body;
  EXPECT_EQ(down_unknown.status, 503) << "an unknown package cannot be told during an outage: " << down_unknown.body;

  // Back up: the unknown package is unknown again.
  auto until = Clock::now() + 2min;
  Reply again;
  do {
    again = buy(unknown);
  } while (again.status == 503 && Clock::now() < until);
  EXPECT_EQ(again.status, 404) << again.body;
}

// 40 slow bodies of one client behind the trusted proxy fill that client's
// cap of requests being read, not the proxy's: the others behind the same
// proxy are served, logins included.
TEST_F(PanelWaits, ReadingCapBehindTheProxyCountsTheForwardedClient) {
  std::vector<std::unique_ptr<testsupport::RawConn>> slow;
  for (int i = 0; i < 40; ++i) {
    auto c = std::make_unique<testsupport::RawConn>("127.0.0.1", p.Server().Port());
    ASSERT_TRUE(c->ok());
    c->Send("POST /api/revenda/clientes HTTP/1.1\r\nHost: x\r\nX-Real-IP: 10.77.0.1\r\n"
            "Content-Type: application/json\r\nContent-Length: 1000\r\n\r\n{");
    slow.push_back(std::move(c));
  }
  std::vector<std::future<Reply>> others;
  for (int i = 0; i < 10; ++i) {
    others.push_back(std::async(std::launch::async, [&] { return p.Call("GET", "/api/admin/dashboard", p.sid["admin"]); }));
  }
  for (const char* who : {"rev1", "rev2", "rep1", "adm"}) {
    others.push_back(std::async(std::launch::async, [&, who] {
      return LoginReply(json{{"usuario", who}, {"senha", kSenha}}.dump());
    }));
  }
  for (auto& f : others) {
    Reply r = f.get();
    EXPECT_EQ(r.status, 200) << r.body;
  }
  // The slow client's own requests past its cap were refused.
  int refused = 0;
  for (auto& c : slow) {
    if (c->ReadAll(300ms).find(" 429 ") != std::string::npos) ++refused;
  }
  EXPECT_GE(refused, 1);
  EXPECT_LE(refused, 8);
}

}  // namespace

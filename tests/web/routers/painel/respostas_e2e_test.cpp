// Answers that say what happened, on the real program: reads that the
// database could not make answer 503 in their route's own format (never a
// 200 with empty figures), a manual confirmation held up by a locked ledger
// is no "other road confirming", and a login held by a pending store order
// is refused in the store's words on every road that creates accounts.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <iostream>
#include <vector>

#include <pqxx/pqxx>

#include "painel_helpers.hpp"
#include "support/pg.hpp"

namespace {

using namespace paineltest;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The one text of a login held by a pending store order.
constexpr const char* kHeld = "Já existe um pedido pendente para este usuário ou e-mail.";

const std::string kPacote = "c0000000-0000-4000-8000-00000000b001";
const std::string kPedidoPacote = "d0000000-0000-4000-8000-00000000b001";

class TrueAnswers : public ::testing::Test {
 protected:
  // A request as one of the cast ("" for none), and how long it took.
  struct Timed {
    Reply reply;
    Clock::duration took{};
  };
  Timed TimedCall(const std::string& who, const std::string& method, const std::string& path,
                  const std::string& body) {
    auto t0 = Clock::now();
    Reply r = p.Call(method, path, who.empty() ? "" : p.sid[who], body);
    return {r, Clock::now() - t0};
  }

  Panels p;
};

// Each table locked ACCESS EXCLUSIVE from a second connection: every route
// that needs it answers 503 with the trouble's text under its own format's
// key ({"erro"} for the panels and the store, {"error"} for the login), well
// within the request's budget; with the lock gone the same calls answer as
// usual (the balance with its figures, the order confirmed).
TEST_F(TrueAnswers, LockedTablesAnswer503InEachRouteFormat) {
  p.Credit(kRev, 7);
  p.Credit(kRep, 3);
  p.Exec("INSERT INTO pacotes_credito (id, nome, creditos, preco_brl) VALUES ('" + kPacote + "', 'p', 5, 5);"
         "INSERT INTO pedidos_publicos (id, contato_email, pacote_id, valor_brl, status, pix_txid) VALUES ('" +
         kPedidoPacote + "', 'c@x.com', '" + kPacote + "', 5, 'pendente', 'TXPACOTE1')");
  struct Route {
    const char* name;
    const char* table;  // locked while the call runs
    const char* who;
    const char* method;
    std::string path;
    std::string body;
    const char* key;  // the route's error key
    int after;        // the answer once the lock is gone
  };
  const std::vector<Route> routes = {
      {"reseller balance", "usuarios", "rev", "GET", "/api/revenda/saldo", "", "erro", 200},
      {"representative balance", "usuarios", "rep", "GET", "/api/representante/saldo", "", "erro", 200},
      {"reseller dashboard", "usuarios", "rev", "GET", "/api/revenda/dashboard", "", "erro", 200},
      {"panel login", "usuarios", "", "POST", "/login", json{{"usuario", "rev2"}, {"senha", kSenha}}.dump(), "error",
       200},
      {"manual confirmation, ledger locked", "transacoes_credito", "admin", "POST", "/api/financeiro/webhook/proprio",
       json{{"pedido_id", kPedidoPacote}}.dump(), "erro", 200},
  };
  for (const char* table : {"usuarios", "transacoes_credito"}) {
    SCOPED_TRACE(table);
    pqxx::connection holder(testsupport::PgServer::Get().ConnInfo(p.DbName()));
    pqxx::work hold(holder);
    hold.exec(std::string("LOCK TABLE ") + table + " IN ACCESS EXCLUSIVE MODE");
    std::vector<std::pair<const Route*, std::future<Timed>>> answers;
    for (const auto& r : routes) {
      if (std::string(r.table) != table) continue;
      answers.emplace_back(&r, std::async(std::launch::async, [&, rr = &r] {
                             return TimedCall(rr->who, rr->method, rr->path, rr->body);
                           }));
    }
    for (auto& [r, f] : answers) {
      Timed t = f.get();
      EXPECT_EQ(t.reply.status, 503) << r->name << ": " << t.reply.body;
      EXPECT_EQ(t.reply.j, (json{{r->key, "timeout"}})) << r->name << ": " << t.reply.body;
      EXPECT_LT(t.took, 45s) << r->name;
      std::cout << "[ lock " << table << " ] " << r->name << ": " << t.reply.status << " after "
                << std::chrono::duration_cast<std::chrono::milliseconds>(t.took).count() << " ms\n";
    }
    hold.abort();
  }
  EXPECT_EQ(p.Q("SELECT status FROM pedidos_publicos WHERE id = '" + kPedidoPacote + "'"), "pendente");

  for (const auto& r : routes) {
    Timed t = TimedCall(r.who, r.method, r.path, r.body);
    EXPECT_EQ(t.reply.status, r.after) << r.name << " after the lock: " << t.reply.body;
  }
  Reply saldo = p.Call("GET", "/api/revenda/saldo", p.sid["rev"]);
  EXPECT_EQ(saldo.j.value("saldo", -1), 7) << saldo.body;
  EXPECT_EQ(p.Q("SELECT status FROM pedidos_publicos WHERE id = '" + kPedidoPacote + "'"), "pago");
  // An account without a balance row (the administrator on the reseller's
  // routes) still reads zeros, as before: no row is no trouble.
  Reply admin = p.Call("GET", "/api/revenda/saldo", p.sid["admin"]);
  EXPECT_EQ(admin.status, 200) << admin.body;
  EXPECT_EQ(admin.j.value("saldo", -1), 0) << admin.body;
}

// While a plan order waits for its payment its login is held: every road
// that creates an account with that login is refused with the store's own
// text (no account has the login, so "login já existe" would not be true),
// and nothing is written.
TEST_F(TrueAnswers, HeldLoginIsNamedOnEveryRoad) {
  p.Credit(kRev, 20);
  p.Credit(kRep, 20);
  p.Exec("INSERT INTO pedidos_planos_publicos (contato_email, plano_id, valor_brl, status, pix_txid, pix_expira_em, "
         "nome, usuario, senha_hash) VALUES ('h@x.com', '" + kPlano + "', 10, 'pendente', 'TXHELD1', "
         "now() + interval '1 hour', 'Comprador', 'reservado1', 'x')");
  const std::string login = "reservado1";
  struct Road {
    const char* name;
    const char* who;
    std::string path;
    json body;
  };
  const std::vector<Road> roads = {
      {"administrator: client", "admin", "/api/admin/clientes",
       {{"nome", "C"}, {"usuario", login}, {"senha", "123456"}, {"plano_id", kPlano}}},
      {"administrator: reseller", "admin", "/api/admin/revendas",
       {{"nome", "R"}, {"usuario", login}, {"senha", "123456"}, {"duracao_dias", 3}}},
      {"administrator: representative", "admin", "/api/admin/representantes",
       {{"nome", "P"}, {"usuario", login}, {"senha", "abcdef"}, {"revenda_id", kRev}, {"duracao_dias", 3}}},
      {"reseller: client", "rev", "/api/revenda/clientes",
       {{"nome", "C"}, {"usuario", login}, {"senha", "123456"}, {"limite_conexoes", 1}}},
      {"reseller: representative", "rev", "/api/revenda/representantes",
       {{"nome", "P"}, {"usuario", login}, {"senha", "segredo-123"}}},
      {"representative: client", "rep", "/api/representante/clientes",
       {{"nome", "C"}, {"usuario", login}, {"senha", "123456"}, {"limite_conexoes", 1}}},
  };
  for (const auto& r : roads) {
    Reply a = p.Call("POST", r.path, p.sid[r.who], r.body);
    EXPECT_EQ(a.status, 409) << r.name << ": " << a.body;
    EXPECT_EQ(a.Erro(), kHeld) << r.name << ": " << a.body;
  }
  EXPECT_EQ(p.Q("SELECT count(*) FROM usuarios WHERE usuario = '" + login + "'"), "0");
  EXPECT_EQ(p.Saldo(kRev), 20);
  EXPECT_EQ(p.Saldo(kRep), 20);
  // A login an account has keeps each road's own taken-login text.
  Reply taken = p.Call("POST", "/api/revenda/clientes", p.sid["rev"],
                       json{{"nome", "C"}, {"usuario", "rev2"}, {"senha", "123456"}, {"limite_conexoes", 1}});
  EXPECT_EQ(taken.status, 409) << taken.body;
  EXPECT_EQ(taken.Erro(), "login já existe");
  // Once the order's charge has expired, the login is free.
  p.Exec("UPDATE pedidos_planos_publicos SET pix_expira_em = now() - interval '1 minute'");
  Reply freed = p.Call("POST", roads[3].path, p.sid["rev"], roads[3].body);
  EXPECT_EQ(freed.status, 201) << freed.body;
}

}  // namespace

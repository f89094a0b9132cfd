// The financial routes on the real program and PostgreSQL, as the
// administrator, a reseller, its representative and a second reseller.
#include <future>
#include <set>
#include <thread>

#include <gtest/gtest.h>
#include <pqxx/pqxx>

#include "../routers/painel/painel_helpers.hpp"
#include "support/pg.hpp"
#include "web/pagamentos/pagamentos.hpp"

namespace {

using paineltest::json;
using paineltest::kAdmin;
using paineltest::kPlano;
using paineltest::kRep;
using paineltest::kRev;
using paineltest::kRev2;

// Clients of the cast, one per creator.
const std::string kCliAdmin = "d0000000-0000-4000-8000-000000000001";
const std::string kCliRev = "d0000000-0000-4000-8000-000000000002";
const std::string kCliRep = "d0000000-0000-4000-8000-000000000003";
const std::string kCliRev2 = "d0000000-0000-4000-8000-000000000004";

// One program and one database serve the whole suite, and rows written by one test stay for the
// next. Tests therefore start by deleting the payment, subscription or delinquency rows they are
// going to count.
class Financeiro : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    p_ = new paineltest::Panels();
    Cliente(kCliAdmin, "cli_admin", kAdmin, "admin");
    Cliente(kCliRev, "cli_rev", kRev, "revenda");
    Cliente(kCliRep, "cli_rep", kRep, "representante");
    Cliente(kCliRev2, "cli_rev2", kRev2, "revenda");
  }
  static void TearDownTestSuite() {
    delete p_;
    p_ = nullptr;
  }
  // A client is two rows with the same id: the login in usuarios and the record in clientes that
  // names its creator. extra_usuario goes unquoted into the ativo column, so it must be an SQL
  // boolean. The other arguments are placed between quotes and must not contain one.
  static void Cliente(const std::string& id, const std::string& login, const std::string& criador,
                      const std::string& tipo, const std::string& extra_usuario = "true") {
    p_->Exec("INSERT INTO usuarios (id, nome, usuario, senha_hash, perfil, ativo) VALUES ('" + id + "', 'Nome " +
             login + "', '" + login + "', 'x', 'cliente', " + extra_usuario + ");"
             "INSERT INTO clientes (id, criado_por_id, criado_por_tipo, plano_id) VALUES ('" + id + "', '" +
             criador + "', '" + tipo + "', '" + kPlano + "')");
  }
  // Writes the row directly, past the route and its checks. An empty dono stores NULL, a payment
  // without owner. valor and pago_em are pasted as SQL expressions, which is why a caller can pass
  // "now() - interval '1 day'".
  static void Pagamento(const std::string& dono, const std::string& cliente, const std::string& valor,
                        const std::string& pago_em = "now()") {
    p_->Exec("INSERT INTO pagamentos_recebidos (dono_id, cliente_id, valor_brl, pago_em) VALUES (" +
             (dono.empty() ? std::string("NULL") : "'" + dono + "'") + ", '" + cliente + "', " + valor + ", " +
             pago_em + ")");
  }
  // who is the short name of a session, such as "rev", and not the user's id.
  static paineltest::Reply Get(const std::string& who, const std::string& path) {
    return p_->Call("GET", path, p_->sid[who]);
  }
  static paineltest::Panels* p_;
};
// A static data member that is not inline needs this one definition outside the class.
paineltest::Panels* Financeiro::p_ = nullptr;

// Every route checks the caller's scope: each owner sees its own rows only,
// the administrator all of them (rows without owner included).
TEST_F(Financeiro, ScopeTable) {
  p_->Exec("DELETE FROM pagamentos_recebidos");
  Pagamento("", kCliAdmin, "10");
  Pagamento(kRev, kCliRev, "20");
  Pagamento(kRep, kCliRep, "40");
  // The amounts 10, 20 and 40 give a different sum for each combination, so a wrong total tells
  // which rows leaked in: a reseller that also saw its representative's payment would read 60
  // instead of 20.
  struct Row {
    std::string who;
    long long pagamentos;
    double total;
    std::set<std::string> clientes;
  };
  const Row rows[] = {
      {"admin", 3, 70, {kCliAdmin, kCliRev, kCliRep}},
      {"rev", 1, 20, {kCliRev}},
      {"rep", 1, 40, {kCliRep}},
      {"rev2", 0, 0, {}},
  };
  for (const auto& r : rows) {
    auto w = Get(r.who, "/api/financeiro/carteira");
    ASSERT_EQ(w.status, 200) << r.who << w.body;
    EXPECT_EQ(w.content_type, "application/json; charset=utf-8");
    EXPECT_EQ(w.j["totalPagamentos"], r.pagamentos) << r.who;
    EXPECT_EQ(w.j["totalRecebido"].get<double>(), r.total) << r.who;
    auto l = Get(r.who, "/api/financeiro/pagamentos");
    ASSERT_EQ(l.status, 200) << l.body;
    // A set ignores order and repetition; the number of payments was already checked through
    // totalPagamentos.
    std::set<std::string> vistos;
    for (const auto& it : l.j["pagamentos"]) vistos.insert(it["cliente_id"].get<std::string>());
    EXPECT_EQ(vistos, r.clientes) << r.who;
  }
  // A row without owner has no owner keys; the amount is the stored text.
  auto l = Get("admin", "/api/financeiro/pagamentos");
  // Without this flag the test would also pass if the row without owner were missing from the list
  // and its checks never ran.
  bool achou = false;
  for (const auto& it : l.j["pagamentos"]) {
    if (it["cliente_id"] == kCliAdmin) {
      achou = true;
      // Absent values are left out of the object altogether, so a reader must test for the key and
      // not for null.
      EXPECT_FALSE(it.contains("dono_id"));
      EXPECT_FALSE(it.contains("dono_nome"));
      EXPECT_FALSE(it.contains("dono_perfil"));
      EXPECT_FALSE(it.contains("pedido_id"));
      // The amount is a string and keeps the scale it was inserted with: "10", not "10.00".
      EXPECT_EQ(it["valor_brl"], "10");
      EXPECT_EQ(it["observacao"], "");
      EXPECT_EQ(it["gateway_ref"], "");
      // The row was inserted without a method and reads as this value. A payment registered
      // through the route without one is stored as "manual" instead, as Registration shows.
      EXPECT_EQ(it["metodo"], "pix_proprio");
    } else {
      EXPECT_TRUE(it.contains("dono_perfil"));
    }
  }
  EXPECT_TRUE(achou);
  EXPECT_TRUE(l.j["calculado_em"].is_string());
  // The reply escapes markup characters.
  EXPECT_EQ(l.body.find('<'), std::string::npos);
}

TEST_F(Financeiro, WalletEdges) {
  p_->Exec("DELETE FROM pagamentos_recebidos; DELETE FROM clientes_inadimplentes_hist;");
  Pagamento(kRev, kCliRev, "0.10");
  Pagamento(kRev, kCliRev, "0.20");
  // The two older payments lie one hour on either side of the 30-day limit: 1.00 still counts for
  // recebido30d and 5.00 does not, so the sum is 0.10 + 0.20 + 1.00 = 1.3.
  Pagamento(kRev, kCliRev, "1.00", "now() - interval '29 days 23 hours'");
  Pagamento(kRev, kCliRev, "5.00", "now() - interval '30 days 1 hour'");
  auto w = Get("rev", "/api/financeiro/carteira");
  ASSERT_EQ(w.status, 200) << w.body;
  EXPECT_EQ(w.j["totalPagamentos"], 4);
  // The raw text is searched because parsing would hide the digits. Adding 0.10 and 0.20 in binary
  // floating point gives 0.30000000000000004, so the sums must be formed in decimal. The comma in
  // the pattern ends the number and rules out further digits.
  EXPECT_NE(w.body.find("\"totalRecebido\":6.3,"), std::string::npos) << w.body;
  EXPECT_NE(w.body.find("\"recebido30d\":1.3,"), std::string::npos) << w.body;
  EXPECT_NE(w.body.find("\"recebidoHoje\":0.3,"), std::string::npos) << w.body;
  EXPECT_TRUE(w.j["calculadoEm"].is_string());

  // An owner without payments still reads its delinquency and new clients.
  p_->Exec("INSERT INTO clientes_inadimplentes_hist (dono_id, cliente_id, valor_em_aberto, status) VALUES "
           "('" + kRev2 + "', '" + kCliRev2 + "', 12.50, 'aberto'), ('" + kRev2 + "', '" + kCliRev2 +
           "', 1.25, 'notificado'), ('" + kRev2 + "', '" + kCliRev2 + "', 100, 'resolvido')");
  auto w2 = Get("rev2", "/api/financeiro/carteira");
  ASSERT_EQ(w2.status, 200);
  EXPECT_EQ(w2.j["totalPagamentos"], 0);
  EXPECT_EQ(w2.j["totalRecebido"], 0);
  // Open and notified records count, 12.50 + 1.25 = 13.75; the resolved 100 does not.
  EXPECT_EQ(w2.j["totalInadimplente"].get<double>(), 13.75);
  // Two records that still count belong to the same client, so clients are counted once and not
  // per record.
  EXPECT_EQ(w2.j["clientesInadimplentes"], 1);
  EXPECT_EQ(w2.j["novosClientesMes"], 1);
  // The administrator counts every owner's records, those of owners without payments too.
  auto wa = Get("admin", "/api/financeiro/carteira");
  EXPECT_EQ(wa.j["totalInadimplente"].get<double>(), 13.75);
  // The suite setup creates four clients. Other tests of the suite may have added more to the same
  // database, hence a lower bound.
  EXPECT_GE(wa.j["novosClientesMes"].get<long long>(), 4);
}

TEST_F(Financeiro, Paging) {
  p_->Exec("DELETE FROM pagamentos_recebidos");
  // Payment i is i minutes old and worth i + 1, so in a newest-first list the amount equals the
  // row's position, starting at 1.
  for (int i = 0; i < 45; ++i) {
    Pagamento(kRev, kCliRev, std::to_string(i + 1), "now() - interval '" + std::to_string(i) + " minutes'");
  }
  struct Case {
    std::string query;
    long long page, limit;
    size_t n;
    std::string first;  // valor_brl of the first row ("" when empty)
  };
  // Missing, zero, negative or unreadable values fall back to page 1 and limit 50, and a limit of
  // 1000 is cut to 200. Page 3 of 20 skips 40 rows, so it starts at "41" and holds the last 5. The
  // largest 64-bit page times 200 no longer fits 64 bits, yet it must give an empty page and not
  // an error; a number too long for 64 bits counts as unreadable.
  const Case cases[] = {
      {"", 1, 50, 45, "1"},
      {"?page=0&limit=0", 1, 50, 45, "1"},
      {"?page=-3&limit=x", 1, 50, 45, "1"},
      {"?page=3&limit=20", 3, 20, 5, "41"},
      {"?page=2&limit=1000", 2, 200, 0, ""},
      {"?page=9223372036854775807&limit=200", 9223372036854775807LL, 200, 0, ""},
      {"?page=99999999999999999999999", 1, 50, 45, "1"},
  };
  for (const auto& c : cases) {
    auto r = Get("rev", "/api/financeiro/pagamentos" + c.query);
    ASSERT_EQ(r.status, 200) << c.query << r.body;
    EXPECT_EQ(r.j["page"], c.page) << c.query;
    EXPECT_EQ(r.j["limit"], c.limit) << c.query;
    // A page past the end is an empty array, never null.
    ASSERT_TRUE(r.j["pagamentos"].is_array()) << c.query;
    EXPECT_EQ(r.j["pagamentos"].size(), c.n) << c.query;
    if (!c.first.empty()) EXPECT_EQ(r.j["pagamentos"][0]["valor_brl"], c.first) << c.query;
  }
}

TEST_F(Financeiro, Registration) {
  p_->Exec("DELETE FROM pagamentos_recebidos");
  p_->Exec("INSERT INTO pedidos_recarga (usuario_id, creditos, valor_brl) VALUES ('" + kRev + "', 10, 20)");
  // The database generates the order's id, so it is read back for use in the request bodies below.
  std::string pedido = p_->Q("SELECT id FROM pedidos_recarga WHERE usuario_id = '" + kRev + "' LIMIT 1");
  // A top-up order of the second reseller: no other reseller may register against it.
  p_->Exec("INSERT INTO pedidos_recarga (usuario_id, creditos, valor_brl) VALUES ('" + kRev2 + "', 5, 10)");
  std::string pedido_rev2 = p_->Q("SELECT id FROM pedidos_recarga WHERE usuario_id = '" + kRev2 + "' LIMIT 1");
  struct Case {
    std::string who, body;
    int status;
    std::string erro;
  };
  const std::string longo(151, 'r');
  // Each refusal has its own status and text. 1.005 is refused rather than rounded to cents. A
  // malformed client id reads as not found, while a malformed order id is a bad request. A client
  // or order of somebody else gets the same 404 and text as one that does not exist, so the reply
  // does not reveal that it does.
  const Case cases[] = {
      {"admin", "não é json", 400, "body inválido"},
      {"admin", "[1]", 400, "body inválido"},
      {"admin", R"({"cliente_id": 5, "valor_brl": 1})", 400, "body inválido"},
      {"admin", R"({"valor_brl": 1})", 400, "cliente_id obrigatório"},
      {"admin", R"({"cliente_id": ")" + kCliRev + R"("})", 400, "valor_brl deve ser positivo"},
      {"admin", R"({"cliente_id": ")" + kCliRev + R"(", "valor_brl": 0})", 400, "valor_brl deve ser positivo"},
      {"admin", R"({"cliente_id": ")" + kCliRev + R"(", "valor_brl": -2.5})", 400, "valor_brl deve ser positivo"},
      {"admin", R"({"cliente_id": ")" + kCliRev + R"(", "valor_brl": 1.005})", 400, "valor_brl inválido"},
      {"admin", R"({"cliente_id": ")" + kCliRev + R"(", "valor_brl": 1, "metodo": "boleto"})", 400, "metodo inválido"},
      {"admin", R"({"cliente_id": ")" + kCliRev + R"(", "valor_brl": 1, "gateway_ref": ")" + longo + R"("})", 400,
       "gateway_ref muito longo"},
      {"admin", R"({"cliente_id": "abc", "valor_brl": 1})", 404, "cliente não encontrado"},
      {"admin", R"({"cliente_id": "d0000000-0000-4000-8000-0000000000ff", "valor_brl": 1})", 404,
       "cliente não encontrado"},
      {"admin", R"({"cliente_id": ")" + kCliRev + R"(", "valor_brl": 1, "pedido_id": "x"})", 400, "pedido_id inválido"},
      {"admin", R"({"cliente_id": ")" + kCliRev + R"(", "valor_brl": 1, "pedido_id": "d0000000-0000-4000-8000-0000000000ff"})",
       404, "pedido não encontrado"},
      {"rev", R"({"cliente_id": ")" + kCliRev + R"(", "valor_brl": 1, "pedido_id": ")" + pedido_rev2 + R"("})", 404,
       "pedido não encontrado"},
      {"rep", R"({"cliente_id": ")" + kCliRep + R"(", "valor_brl": 1, "pedido_id": ")" + pedido + R"("})", 404,
       "pedido não encontrado"},
      {"rev2", R"({"cliente_id": ")" + kCliRev2 + R"(", "valor_brl": 1, "pedido_id": ")" + pedido + R"("})", 404,
       "pedido não encontrado"},
      {"rev", R"({"cliente_id": ")" + kCliRep + R"(", "valor_brl": 1})", 404, "cliente não encontrado"},
      {"rep", R"({"cliente_id": ")" + kCliRev + R"(", "valor_brl": 1})", 404, "cliente não encontrado"},
      {"rev2", R"({"cliente_id": ")" + kCliRev + R"(", "valor_brl": 1})", 404, "cliente não encontrado"},
  };
  for (const auto& c : cases) {
    auto r = p_->Call("POST", "/api/financeiro/pagamentos", p_->sid[c.who], c.body);
    EXPECT_EQ(r.status, c.status) << c.who << " " << c.body << " -> " << r.body;
    EXPECT_EQ(r.Erro(), c.erro) << c.body;
  }
  // No refused request may leave a row behind, not even one refused as late as the order check.
  EXPECT_EQ(p_->Q("SELECT count(*) FROM pagamentos_recebidos"), "0");

  // Stored rows.
  auto a = p_->Call("POST", "/api/financeiro/pagamentos", p_->sid["admin"],
                    R"({"cliente_id": ")" + kCliRev + R"(", "valor_brl": 19.9, "pago_em": "ontem", "observacao": "<b>x</b>"})");
  ASSERT_EQ(a.status, 201) << a.body;
  EXPECT_EQ(a.j["status"], "registrado");
  std::string id = a.j["id"];
  // The administrator's payment has no owner, a missing method becomes "manual", 19.9 is stored as
  // 19.90, and the unreadable date "ontem" is replaced by the current time, give or take 60
  // seconds. A boolean joined with || prints as "true", while one selected alone comes back as
  // "t".
  EXPECT_EQ(p_->Q("SELECT coalesce(dono_id::text, 'NULL') || ' ' || metodo || ' ' || valor_brl || ' ' || "
                  "(abs(extract(epoch FROM now() - pago_em)) < 60) FROM pagamentos_recebidos WHERE id = '" + id + "'"),
            "NULL manual 19.90 true");
  auto b = p_->Call("POST", "/api/financeiro/pagamentos", p_->sid["rev"],
                    R"({"cliente_id": ")" + kCliRev + R"(", "valor_brl": 5, "metodo": "efibank", "gateway_ref": "",
                        "pedido_id": ")" + pedido + R"(", "pago_em": "2026-03-10T12:00:00Z"})");
  ASSERT_EQ(b.status, 201) << b.body;
  std::string id2 = b.j["id"];
  // A reseller's payment carries the reseller as owner, and an empty gateway_ref is stored as NULL
  // rather than as an empty text.
  EXPECT_EQ(p_->Q("SELECT dono_id || ' ' || metodo || ' ' || (gateway_ref IS NULL) || ' ' || pedido_id FROM "
                  "pagamentos_recebidos WHERE id = '" + id2 + "'"),
            kRev + " efibank true " + pedido);
  // The instant with an offset is kept as that instant in the server's zone.
  EXPECT_EQ(p_->Q("SELECT pago_em::timestamptz = timestamptz '2026-03-10T12:00:00Z' FROM pagamentos_recebidos WHERE "
                  "id = '" + id2 + "'"),
            "t");
  auto l = Get("admin", "/api/financeiro/pagamentos");
  ASSERT_EQ(l.j["pagamentos"].size(), 2u);
  // Newest first: the one paid now, then the one of March.
  EXPECT_FALSE(l.j["pagamentos"][0].contains("pedido_id"));
  EXPECT_EQ(l.j["pagamentos"][1]["pedido_id"], pedido);
  // The parser turns the escapes back into characters, so the parsed note shows the tags while the
  // raw body must not contain them.
  EXPECT_EQ(l.j["pagamentos"][0]["observacao"], "<b>x</b>");
  EXPECT_EQ(l.body.find("<b>"), std::string::npos);
}

TEST_F(Financeiro, Overdue) {
  p_->Exec("DELETE FROM assinaturas_clientes");
  // The clients differ from c49 in one respect each: c23 expired more recently, cin is inactive,
  // cdel is deleted, and crep belongs to the representative.
  const std::string c23 = "d0000000-0000-4000-8000-000000000011", c49 = "d0000000-0000-4000-8000-000000000012",
                    cin = "d0000000-0000-4000-8000-000000000013", cdel = "d0000000-0000-4000-8000-000000000014",
                    crep = "d0000000-0000-4000-8000-000000000015";
  Cliente(c23, "atraso23", kRev, "revenda");
  Cliente(c49, "atraso49", kRev, "revenda");
  Cliente(cin, "inativo49", kRev, "revenda", "false");
  Cliente(cdel, "apagado49", kRev, "revenda");
  Cliente(crep, "rep49", kRep, "representante");
  // Deletion is a mark on the user row; the client and its subscription remain and must be
  // filtered out by the query.
  p_->Exec("UPDATE usuarios SET deletado_em = now() WHERE id = '" + cdel + "'");
  // The subscription starts 40 days ago and ends the given number of hours ago, so it has already
  // run out.
  auto assin = [](const std::string& c, const std::string& horas) {
    p_->Exec("INSERT INTO assinaturas_clientes (cliente_id, plano_id, inicia_em, expira_em) VALUES ('" + c + "', '" +
             kPlano + "', now() - interval '40 days', now() - interval '" + horas + " hours')");
  };
  for (const auto& c : {c23}) assin(c, "23");
  for (const auto& c : {c49, cin, cdel, crep}) assin(c, "49");
  auto r = Get("rev", "/api/financeiro/inadimplentes");
  ASSERT_EQ(r.status, 200) << r.body;
  // Only c49 is left for the reseller. An expiry of 23 hours ago is not yet listed.
  ASSERT_EQ(r.j["total"], 1) << r.body;
  const auto& it = r.j["inadimplentes"][0];
  EXPECT_EQ(it["cliente_id"], c49);
  // Whole days are counted: 49 hours are two days and one hour.
  EXPECT_EQ(it["dias_atraso"], 2);
  EXPECT_EQ(it["dono_id"], kRev);
  EXPECT_EQ(it["criado_por_tipo"], "revenda");
  EXPECT_EQ(it["plano"], "Basico");
  // Ten characters are a plain date such as 2026-03-10, without a time.
  EXPECT_EQ(it["expira_em"].get<std::string>().size(), 10u);
  // The reseller does not see its representative's client; the administrator sees both.
  EXPECT_EQ(Get("rep", "/api/financeiro/inadimplentes").j["total"], 1);
  // The two are c49 and crep; the inactive and the deleted client stay hidden from the
  // administrator too.
  EXPECT_EQ(Get("admin", "/api/financeiro/inadimplentes").j["total"], 2);
  // Position 1 is right after the opening brace, so the list is the first key, and with no rows it
  // is an empty array and not null.
  EXPECT_EQ(Get("rev2", "/api/financeiro/inadimplentes").body.find("\"inadimplentes\":[]"), 1u);
}

TEST_F(Financeiro, Closing) {
  p_->Exec("DELETE FROM clientes_inadimplentes_hist");
  // Status is not given, so the record takes the column's default, which the route must treat as
  // still open.
  p_->Exec("INSERT INTO clientes_inadimplentes_hist (dono_id, cliente_id) VALUES ('" + kRev + "', '" + kCliRev + "')");
  std::string id = p_->Q("SELECT id FROM clientes_inadimplentes_hist LIMIT 1");
  auto put = [](const std::string& who, const std::string& rid) {
    return p_->Call("PUT", "/api/financeiro/inadimplentes/" + rid + "/resolver", p_->sid[who]);
  };
  // Neither another reseller nor the representative may close the reseller's record, and they get
  // the reply of a missing one. The record stays open, which the successful close below relies on.
  EXPECT_EQ(put("rev2", id).status, 404);
  EXPECT_EQ(put("rep", id).status, 404);
  EXPECT_EQ(put("rev", "nao-e-uuid").Erro(), "registro não encontrado ou já resolvido");
  auto ok = put("rev", id);
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.j["status"], "resolvido");
  // The table holds a single row here, so the query needs no condition.
  EXPECT_EQ(p_->Q("SELECT status || ' ' || (resolvido_em IS NOT NULL) FROM clientes_inadimplentes_hist"),
            "resolvido true");
  auto again = put("rev", id);
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(again.Erro(), "registro não encontrado ou já resolvido");

  // Two closes at once: one 200, one 404.
  p_->Exec("UPDATE clientes_inadimplentes_hist SET status = 'aberto', resolvido_em = NULL");
  // launch::async forces real threads; with the default policy both calls could run one after the
  // other on this thread. The administrator and the owner are both entitled to close the record,
  // so only its state can decide who loses.
  auto f1 = std::async(std::launch::async, [&] { return put("admin", id).status; });
  auto f2 = std::async(std::launch::async, [&] { return put("rev", id).status; });
  // Either caller may win, so the two statuses are compared without regard to order. Two 200s
  // would mean that checking the state and changing it were separate steps.
  std::multiset<int> got = {f1.get(), f2.get()};
  EXPECT_EQ(got, (std::multiset<int>{200, 404}));
}

// An owner's reads are planned on the owner indexes.
TEST_F(Financeiro, OwnerReadsUseIndexes) {
  // A direct connection to the suite's database, since plans cannot be read through the routes.
  pqxx::connection c(testsupport::PgServer::Get().ConnInfo(p_->DbName()));
  pqxx::work w(c);  // rolled back: the rows below stay in this transaction
  // A realistic spread: 300 owners, 6000 clients, 12000 payments.
  w.exec("INSERT INTO usuarios (id, nome, usuario, senha_hash, perfil) SELECT "
         "('e0000000-0000-4000-8000-' || lpad(g::text, 12, '0'))::uuid, 'R', 'dono' || g, 'x', 'revenda' "
         "FROM generate_series(1, 300) g");
  w.exec("INSERT INTO usuarios (id, nome, usuario, senha_hash, perfil) SELECT "
         "('f0000000-0000-4000-8000-' || lpad(g::text, 12, '0'))::uuid, 'C', 'cli' || g, 'x', 'cliente' "
         "FROM generate_series(1, 6000) g");
  // g % 300 + 1 spreads the rows evenly, 20 clients to each of the 300 owners; the payments below
  // come to 40 for each. With so small a share per owner an index is cheaper than a full scan.
  w.exec("INSERT INTO clientes (id, criado_por_id, criado_por_tipo) SELECT "
         "('f0000000-0000-4000-8000-' || lpad(g::text, 12, '0'))::uuid, "
         "('e0000000-0000-4000-8000-' || lpad((g % 300 + 1)::text, 12, '0'))::uuid, 'revenda' "
         "FROM generate_series(1, 6000) g");
  w.exec("INSERT INTO pagamentos_recebidos (dono_id, cliente_id, valor_brl, pago_em) SELECT "
         "('e0000000-0000-4000-8000-' || lpad((g % 300 + 1)::text, 12, '0'))::uuid, "
         "('f0000000-0000-4000-8000-' || lpad((g % 6000 + 1)::text, 12, '0'))::uuid, 10, "
         "now() - g * interval '1 minute' FROM generate_series(1, 12000) g");
  // The planner works from statistics, and the new rows are not in them until ANALYZE has run. It
  // is allowed inside a transaction and sees the transaction's own rows.
  w.exec("ANALYZE usuarios; ANALYZE clientes; ANALYZE pagamentos_recebidos; ANALYZE assinaturas_clientes");
  auto plan = [&](std::string_view sql) {
    // Each plan prepares a statement under the same name q, so the previous one must be released
    // first.
    w.exec("DEALLOCATE ALL");
    // q takes the owner's id as its only parameter. A query that pages has further ones from
    // "LIMIT $2" on, so its text is cut there and fixed numbers, 50 and 0, take their place.
    w.exec("PREPARE q(uuid) AS " + std::string(sql).substr(0, std::string(sql).find("LIMIT $2")) +
           (std::string(sql).find("LIMIT $2") != std::string::npos ? " LIMIT 50 OFFSET 0" : ""));
    std::string out;
    // EXPLAIN returns the plan one line per row. They are joined into one text that the checks
    // search and that is printed when one fails.
    for (const auto& row : w.exec("EXPLAIN EXECUTE q('" + kRev + "')")) out += std::string(row[0].c_str()) + "\n";
    return out;
  };
  // The clients' owner condition may be served by idx_clientes_criado_por or
  // by idx_clientes_hierarquia (same leading column); either way no full scan.
  auto owner_index = [](const std::string& p) {
    // Both conditions are needed: a plan may use the index in one part and still scan the whole
    // table in another.
    return p.find("Index Cond: (criado_por_id = ") != std::string::npos &&
           p.find("Seq Scan on clientes") == std::string::npos;
  };
  auto carteira = plan(pagamentos::SQLCarteira());
  // The wallet query reads payments and clients in one statement, so both tables are checked in
  // the same plan.
  EXPECT_NE(carteira.find("Index Cond: (dono_id = "), std::string::npos) << carteira;
  EXPECT_NE(carteira.find("idx_pgto_dono"), std::string::npos) << carteira;
  EXPECT_EQ(carteira.find("Seq Scan on pagamentos_recebidos"), std::string::npos) << carteira;
  EXPECT_TRUE(owner_index(carteira)) << carteira;
  auto lista = plan(pagamentos::SQLPagamentos());
  EXPECT_NE(lista.find("idx_pgto_dono"), std::string::npos) << lista;
  EXPECT_EQ(lista.find("Seq Scan on pagamentos_recebidos"), std::string::npos) << lista;
  auto inad = plan(pagamentos::SQLInadimplentes());
  // The overdue list reaches its rows through the clients, so the owner condition on that table is
  // the one that matters here.
  EXPECT_TRUE(owner_index(inad)) << inad;
}

}  // namespace

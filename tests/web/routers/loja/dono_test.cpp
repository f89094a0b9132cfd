// Store sales owned by a reseller or a representative cost the owner the
// credits its panel charges; a paid order is never lost; and the roads that
// answer for a confirmation never claim one they did not see committed.
#include <pqxx/pqxx>

#include <future>
#include <thread>

#include "loja_fixture.hpp"
#include "support/pg.hpp"

namespace lojatest {
namespace {

using namespace std::chrono_literals;

constexpr const char* kRepresentante = "aaaaaaaa-0000-4000-8000-000000000004";

class LojaDono : public Loja {
 protected:
  void SetUp() override {
    Loja::SetUp();
    X(std::string("INSERT INTO usuarios (id, nome, usuario, senha_hash, perfil, ativo) VALUES ('") + kRepresentante +
      "', 'Rep', 'repres1', 'x', 'representante', true); INSERT INTO representantes (id, revenda_id) VALUES ('" +
      kRepresentante + "', '" + kRevenda + "'); INSERT INTO precos_planos (plano_id, dono_id, preco) VALUES ('" +
      kPlano + "', '" + kRepresentante + "', 30)");
  }
  testsupport::CurlResult Checkout(const std::string& usuario, const std::string& dono) {
    auto body = PlanoBody(usuario, usuario + "@x.com");
    body["dono_id"] = dono;
    return Post("/api/public/comprar-plano", body.dump());
  }
  std::string Erro(const testsupport::CurlResult& r) { return Json(r).value("erro", ""); }
  // The ledger rows that refer to the client made from the order.
  std::string Lancamentos(const std::string& pedido) {
    return Q("SELECT string_agg(concat_ws('|', t.para_usuario_id, t.de_usuario_id, t.valor, t.tipo, t.observacao), "
             "';') FROM transacoes_credito t JOIN pedidos_planos_publicos p ON p.usuario_criado_id = t.referencia_id "
             "WHERE p.id = '" + pedido + "'");
  }
};

TEST_F(LojaDono, CheckoutRefusesWhatThePanelWouldRefuseBeforeAnyCharge) {
  // The plan gives 2 connections: 2 credits, as the panel charges.
  struct Caso {
    std::string nome, dono;
    long long saldo;
    std::string limite;  // the account's cap (limite_credito; 0: none)
    int status;
    std::string erro;
  };
  // The anonymous buyer hears a neutral refusal: the owner's balance, cap
  // and needs stay in the owner's panel.
  const std::string neutro = "Este plano não está disponível para compra no momento.";
  const std::vector<Caso> casos = {
      {"revenda sem saldo", kRevenda, 0, "0", 402, neutro},
      {"revenda com 1", kRevenda, 1, "0", 402, neutro},
      {"revenda acima do teto", kRevenda, 5, "1", 402, neutro},
      {"representante sem saldo", kRepresentante, 0, "0", 402, neutro},
      {"revenda com 2", kRevenda, 2, "0", 201, ""},
      {"representante com 2", kRepresentante, 2, "0", 201, ""},
  };
  int n = 0;
  for (const auto& c : casos) {
    X("DELETE FROM transacoes_credito; UPDATE revendas SET limite_credito = " + c.limite +
      "; UPDATE representantes SET limite_credito = " + c.limite);
    if (c.saldo) Credito(c.dono, c.saldo);
    stub_->ClearRequests();
    auto r = Checkout("dono_caso" + std::to_string(++n), c.dono);
    EXPECT_EQ(r.status, c.status) << c.nome << ": " << r.body;
    if (c.status == 402) {
      EXPECT_EQ(Erro(r), c.erro) << c.nome;
      EXPECT_EQ(r.body.find_first_of("0123456789"), std::string::npos) << c.nome << ": " << r.body;
      EXPECT_EQ(stub_->Requests().size(), 0u) << c.nome << ": a refused checkout made a charge";
      EXPECT_EQ(Q("SELECT count(*) FROM pedidos_planos_publicos WHERE usuario = 'dono_caso" + std::to_string(n) + "'"),
                "0");
    }
    // The checkout itself books nothing.
    EXPECT_EQ(Saldo(c.dono), c.saldo) << c.nome;
  }
  // The administrator's store is unchanged: no owner, no credits.
  auto r = Post("/api/public/comprar-plano", PlanoBody("sem_dono1", "sem@x.com").dump());
  EXPECT_EQ(r.status, 201) << r.body;
}

TEST_F(LojaDono, ConfirmationBooksTheCostWithTheClientAndNeverLosesAPaidOrder) {
  // A reseller's sale, covered: confirmed by the provider's notification.
  Credito(kRevenda, 3);
  auto [coberto, tx1] = ComprarPlano("coberto_1", "coberto@x.com", kRevenda);
  std::string pay1 = stub_->SetStatus(tx1, "approved", "25");
  auto r = Post("/api/financeiro/webhook/mercadopago", nlohmann::json{{"type", "payment"}, {"data", {{"id", pay1}}}}.dump());
  EXPECT_EQ(r.status, 200);
  std::string cliente = Q("SELECT usuario_criado_id FROM pedidos_planos_publicos WHERE id = '" + coberto + "'");
  ASSERT_EQ(cliente.size(), 36u);
  EXPECT_EQ(Lancamentos(coberto), std::string(kRevenda) + "|" + kRevenda +
                                      "|-2|consumo|Criação de cliente coberto_1 — 2 conexão(ões) — plano " + kPlano +
                                      " (30 dias)");
  EXPECT_EQ(Saldo(kRevenda), 1);

  // A representative's sale whose balance fell after the checkout: the order
  // was paid, so the client is still made and the shortfall stays with the owner.
  Credito(kRepresentante, 2);
  auto [falta, tx2] = ComprarPlano("faltou_1", "faltou@x.com", kRepresentante);
  Credito(kRepresentante, -2);
  r = Post("/api/financeiro/webhook/proprio", nlohmann::json{{"pedido_id", falta}}.dump(), {"Cookie: sid=" + AdminSid()});
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Q("SELECT status FROM pedidos_planos_publicos WHERE id = '" + falta + "'"), "pago");
  EXPECT_EQ(Q("SELECT concat_ws('|', c.criado_por_id, c.criado_por_tipo, c.limite_conexoes) FROM clientes c JOIN "
              "pedidos_planos_publicos p ON p.usuario_criado_id = c.id WHERE p.id = '" + falta + "'"),
            std::string(kRepresentante) + "|representante|2");
  EXPECT_EQ(Saldo(kRepresentante), -2);
  EXPECT_EQ(Saldo(kRevenda), 1);

  // The administrator's sale books nothing.
  auto [admin, tx3] = ComprarPlano("do_admin1", "admin1@x.com");
  stub_->SetStatus(tx3, "approved", "19.90");
  EXPECT_EQ(StatusPedido(admin), "pago");
  EXPECT_EQ(Lancamentos(admin), "NULL");
  EXPECT_EQ(Q("SELECT count(*) FROM transacoes_credito"), "5");
}

// While a second connection holds the order's row, the notification and the
// manual confirmation wait: the holder failing leaves the confirmation to
// them; the holder committing makes them answer its outcome; a row held past
// the deadline is answered 503 with no success logged.
TEST_F(LojaDono, AHeldOrderRowGetsNoFalseSuccess) {
  Gateway("mercadopago");
  const std::string sid = AdminSid();
  pqxx::connection c(testsupport::PgServer::Get().ConnInfo(panel_->Database().Name()));
  auto notificar = [&](const std::string& payment) {
    return std::async(std::launch::async, [&, payment] {
      return Post("/api/financeiro/webhook/mercadopago",
                  nlohmann::json{{"type", "payment"}, {"data", {{"id", payment}}}}.dump());
    });
  };

  // 1. The holder fails (rolls back): the waiting notification confirms.
  auto [pacote, txp] = ComprarPacote("segurado@x.com", kRevenda);
  std::string pay = stub_->SetStatus(txp, "approved", "49.90");
  {
    pqxx::work hold(c);
    hold.exec_params("SELECT 1 FROM pedidos_publicos WHERE id = $1 FOR UPDATE", pacote);
    auto r = notificar(pay);
    EXPECT_EQ(r.wait_for(1500ms), std::future_status::timeout) << "the notification did not wait for the holder";
    hold.abort();
    auto got = r.get();
    EXPECT_EQ(got.status, 200) << got.body;
  }
  EXPECT_EQ(Q("SELECT status FROM pedidos_publicos WHERE id = '" + pacote + "'"), "pago");
  EXPECT_EQ(Saldo(kRevenda), 100);
  EXPECT_EQ(Q("SELECT count(*) FROM webhook_logs WHERE sucesso"), "1");

  // 2. The holder commits the confirmation: the manual road answers its outcome.
  auto [plano, txl] = ComprarPlano("segurado_1", "segurado1@x.com");
  {
    pqxx::work hold(c);
    hold.exec_params("SELECT 1 FROM pedidos_planos_publicos WHERE id = $1 FOR UPDATE", plano);
    auto r = std::async(std::launch::async, [&] {
      return Post("/api/financeiro/webhook/proprio", nlohmann::json{{"txid", txl}}.dump(), {"Cookie: sid=" + sid});
    });
    EXPECT_EQ(r.wait_for(1500ms), std::future_status::timeout);
    hold.exec_params("UPDATE pedidos_planos_publicos SET status = 'pago' WHERE id = $1", plano);
    hold.commit();
    auto got = r.get();
    EXPECT_EQ(got.status, 200) << got.body;
  }
  EXPECT_EQ(Q("SELECT count(*) FROM webhook_logs WHERE sucesso"), "2");

  // 3. The holder keeps the row past the notification's deadline: 503, the
  // order stays pending, nothing is booked and no success is logged.
  auto [segundo, txs] = ComprarPacote("segundo@x.com", kRevenda);
  std::string pay2 = stub_->SetStatus(txs, "approved", "49.90");
  {
    pqxx::work hold(c);
    hold.exec_params("SELECT 1 FROM pedidos_publicos WHERE id = $1 FOR UPDATE", segundo);
    auto got = notificar(pay2).get();
    EXPECT_EQ(got.status, 503) << got.body;
    auto manual = Post("/api/financeiro/webhook/proprio", nlohmann::json{{"txid", txs}}.dump(), {"Cookie: sid=" + sid});
    EXPECT_EQ(manual.status, 503) << manual.body;
    hold.abort();
  }
  EXPECT_EQ(Q("SELECT status FROM pedidos_publicos WHERE id = '" + segundo + "'"), "pendente");
  EXPECT_EQ(Saldo(kRevenda), 100);
  EXPECT_EQ(Q("SELECT count(*) FROM webhook_logs WHERE sucesso"), "2");
  // The provider's retry, with the row free, confirms it.
  EXPECT_EQ(notificar(pay2).get().status, 200);
  EXPECT_EQ(Saldo(kRevenda), 200);
  EXPECT_EQ(Q("SELECT count(*) FROM webhook_logs WHERE sucesso"), "3");
}

}  // namespace
}  // namespace lojatest

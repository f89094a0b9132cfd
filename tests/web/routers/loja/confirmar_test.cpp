// Confirmation and provisioning: by polling, and exactly once when every
// road reaches the same order at once.
#include <pqxx/pqxx>

#include <functional>
#include <thread>

#include "loja_fixture.hpp"
#include "middleware/password.hpp"
#include "support/pg.hpp"

namespace lojatest {
namespace {

TEST_F(Loja, PaidPlanOrderBecomesOneClientAccount) {
  auto [id, txid] = ComprarPlano("comprador1", "c1@x.com");
  EXPECT_EQ(StatusPedido(id), "pendente");
  // A poll of a pending order asks the provider once, by reference. There is no need to wait for a
  // notification.
  EXPECT_EQ(stub_->Count("GET", "/v1/payments/search"), 1);
  // The limit and the length come from the plan as it is at confirmation.
  X(std::string("UPDATE planos SET maximo_conexoes = 3, maximo_dias = 10 WHERE id = '") + kPlano + "'");
  stub_->SetStatus(txid, "approved", "19.90");
  auto r = Call("GET", "/api/public/pedidos/" + id + "/status");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"id\":\"" + id + "\",\"status\":\"pago\",\"usuario\":\"comprador1\"}\n");

  std::string conta = Q("SELECT usuario_criado_id FROM pedidos_planos_publicos WHERE id = '" + id + "'");
  // A UUID in text form has 36 characters. The test stops here if it is missing, because the
  // queries below are built from it.
  ASSERT_EQ(conta.size(), 36u) << conta;
  // The hash is copied from the order unchanged, so the password typed at checkout opens the
  // account. Without an owner, the administrator counts as its creator.
  EXPECT_EQ(Q("SELECT concat_ws('|', u.nome, u.usuario, u.email, u.perfil, u.criado_por, u.ativo, "
              "u.senha_hash = p.senha_hash) FROM usuarios u, pedidos_planos_publicos p WHERE u.id = '" + conta +
              "' AND p.id = '" + id + "'"),
            "Maria Souza|comprador1|c1@x.com|cliente|" + admin_id_ + "|t|t");
  // The client's row shares the id of its login account and points to a snapshot of the plan. The
  // snapshot holds the changed values, 3 connections and 10 days, not the 2 and 30 offered at
  // checkout.
  EXPECT_EQ(Q("SELECT concat_ws('|', c.plano_id, c.limite_conexoes, c.criado_por_id, c.criado_por_tipo, c.ativo, "
              "s.plano_id, s.nome, s.maximo_conexoes, s.maximo_dias, s.download_mbps, s.protocolo_udp) "
              "FROM clientes c JOIN snapshots_planos s ON s.id = c.snapshot_plano_id WHERE c.id = '" + conta + "'"),
            std::string(kPlano) + "|3|" + admin_id_ + "|admin|t|" + kPlano + "|Mensal|3|10|50|t");
  // Ten calendar days from the confirmation, in the zone of every other writer.
  EXPECT_EQ(Q("SELECT concat_ws('|', plano_id, status, ativo, expira_em - inicia_em, "
              "abs(extract(epoch FROM inicia_em - now()::timestamp)) < 120) FROM assinaturas_clientes "
              "WHERE cliente_id = '" + conta + "'"),
            std::string(kPlano) + "|ativo|t|10 days|t");
  EXPECT_EQ(Q("SELECT concat_ws('|', status, external_id) FROM pedidos_planos_publicos WHERE id = '" + id + "'"),
            "pago|3000000001");
  // A paid order is answered from the database alone.
  stub_->ClearRequests();
  // With the stub's record cleared, a count of zero proves that this poll made no call.
  EXPECT_EQ(StatusPedido(id), "pago");
  EXPECT_EQ(stub_->Requests().size(), 0u);

  // An owner's order: the owner creates the account, with its role.
  Credito(kRevenda, 3);
  auto [dono_id, dono_txid] = ComprarPlano("comprador2", "c2@x.com", kRevenda);
  stub_->SetStatus(dono_txid, "approved", "25");
  EXPECT_EQ(StatusPedido(dono_id), "pago");
  EXPECT_EQ(Q("SELECT concat_ws('|', u.criado_por, c.criado_por_id, c.criado_por_tipo) FROM usuarios u "
              "JOIN clientes c ON c.id = u.id WHERE u.usuario = 'comprador2'"),
            std::string(kRevenda) + "|" + kRevenda + "|revenda");
}

TEST_F(Loja, PaidPackageBooksCreditsToTheOwnerElseTheAdmin) {
  auto [com_dono, txid1] = ComprarPacote("p@x.com", kRevenda);
  auto [sem_dono, txid2] = ComprarPacote("q@x.com");
  // The package is raised from 100 to 120 credits after both checkouts. The booking follows the
  // package as it is at confirmation, so 120 is expected below.
  X(std::string("UPDATE pacotes_credito SET creditos = 120 WHERE id = '") + kPacote + "'");
  stub_->SetStatus(txid1, "approved", "49.90");
  // 50 is more than the price of 49.90. Paying too much confirms the order and books the same
  // credits.
  stub_->SetStatus(txid2, "approved", "50");
  auto r = Call("GET", "/api/public/pedidos/" + com_dono + "/status");
  EXPECT_EQ(r.body, "{\"id\":\"" + com_dono + "\",\"status\":\"pago\",\"creditos\":120}\n");
  EXPECT_EQ(StatusPedido(sem_dono), "pago");
  EXPECT_EQ(Q("SELECT string_agg(concat_ws('|', para_usuario_id, de_usuario_id IS NULL, valor, tipo, referencia_id, "
              "observacao), ';' ORDER BY right(observacao, 7)) FROM transacoes_credito"),
            std::string(kRevenda) + "|t|120|compra|" + com_dono + "|Compra pacote de créditos — pedido " + com_dono +
                " — email p@x.com;" + admin_id_ + "|t|120|compra|" + sem_dono +
                "|Compra pacote de créditos — pedido " + sem_dono + " — email q@x.com");
  EXPECT_EQ(Q("SELECT string_agg(status::text, ',') FROM pedidos_publicos"), "pago,pago");
}

// A login taken by another account after the checkout (by a road that
// does not look at orders) does not keep a paid order from its account:
// every road provisions it under the first free variant, records it and
// shows it; an underpaid order stays pending.
TEST_F(Loja, PaidOrderWhoseLoginWasTakenGetsAVariant) {
  Gateway("mercadopago");
  // Each login shows how variants are found: a number is added, starting at 2. conflito1 and
  // conflito12 are both taken, so the first buyer gets conflito13, while the next two get
  // conflito22 and conflito32.
  auto [poll, tx_poll] = ComprarPlano("conflito1", "k1@x.com");
  auto [mp, tx_mp] = ComprarPlano("conflito2", "k2@x.com");
  auto [manual, tx_manual] = ComprarPlano("conflito3", "k3@x.com");
  auto [abaixo, tx_abaixo] = ComprarPlano("abaixo_1", "k4@x.com");
  auto [pacote, tx_pacote] = ComprarPacote("k5@x.com");
  X("INSERT INTO usuarios (nome, usuario, senha_hash, perfil, email) VALUES "
    "('Outro', 'conflito1', 'x', 'cliente', NULL), ('Outro', 'conflito12', 'x', 'cliente', NULL), "
    "('Outro', 'conflito2', 'x', 'cliente', 'k2@x.com'), ('Outro', 'conflito3', 'x', 'cliente', NULL)");
  stub_->SetStatus(tx_poll, "approved", "19.90");
  // SetStatus returns the provider's payment id. The notification needs it, as it names the
  // payment and not the order.
  std::string pay_mp = stub_->SetStatus(tx_mp, "approved", "19.90");
  // 19.89 is one centavo short of 19.90, the smallest underpayment there is.
  stub_->SetStatus(tx_abaixo, "approved", "19.89");
  stub_->SetStatus(tx_pacote, "approved", "10.00");

  // One way of confirming an order: dado is the login the buyer must end up with, and an empty
  // email means the account is stored without one because the address was taken too.
  struct Road {
    std::string nome, pedido, dado, email;
    std::function<int()> confirmar;
  };
  const std::string sid = AdminSid();
  const std::vector<Road> roads = {
      {"polling", poll, "conflito13", "k1@x.com",
       [&] { return Call("GET", "/api/public/pedidos/" + poll + "/status").status; }},
      {"notification (its e-mail taken too)", mp, "conflito22", "",
       [&] {
         // The notification says nothing about status or amount, so the server has to fetch the
         // payment from the provider before it confirms anything.
         return Post("/api/financeiro/webhook/mercadopago",
                     nlohmann::json{{"type", "payment"}, {"data", {{"id", pay_mp}}}}.dump())
             .status;
       }},
      {"manual by id", manual, "conflito32", "k3@x.com",
       [&] {
         auto r = Post("/api/financeiro/webhook/proprio", nlohmann::json{{"pedido_id", manual}}.dump(),
                       {"Cookie: sid=" + sid});
         // The answer names the login the account got: the variant, not the
         // login the order held.
         EXPECT_EQ(r.body,
                   "{\"status\":\"pago\",\"mensagem\":\"pedido confirmado com sucesso\",\"usuario\":\"conflito32\"}\n");
         return r.status;
       }},
  };
  for (const auto& road : roads) {
    EXPECT_EQ(road.confirmar(), 200) << road.nome;
    // Whatever road confirmed the order, the buyer's poll must show the delivered login, as the
    // one typed at checkout belongs to somebody else.
    auto r = Call("GET", "/api/public/pedidos/" + road.pedido + "/status");
    EXPECT_EQ(r.body, "{\"id\":\"" + road.pedido + "\",\"status\":\"pago\",\"usuario\":\"" + road.dado + "\"}\n")
        << road.nome;
    // The order keeps the login that was asked for in usuario and the one handed over in
    // usuario_entregue. Only the second must agree with the account.
    EXPECT_EQ(Q("SELECT concat_ws('|', p.usuario, p.usuario_entregue, u.usuario, COALESCE(u.email, ''), u.perfil) "
                "FROM pedidos_planos_publicos p JOIN usuarios u ON u.id = p.usuario_criado_id WHERE p.id = '" +
                road.pedido + "'"),
              Q("SELECT usuario FROM pedidos_planos_publicos WHERE id = '" + road.pedido + "'") + "|" + road.dado +
                  "|" + road.dado + "|" + road.email + "|cliente")
        << road.nome;
    EXPECT_TRUE(panel_->Process().WaitForStderr("conta criada com outro pedido_id=" + road.pedido,
                                                std::chrono::minutes(2)))
        << road.nome;
  }
  EXPECT_EQ(StatusPedido(abaixo), "pendente");
  EXPECT_EQ(StatusPedido(pacote), "pendente");
  EXPECT_EQ(Q("SELECT count(*) FROM usuarios WHERE usuario IN ('abaixo_1')"), "0");
  // The underpaid package books no credits at all, not even a share of them.
  EXPECT_EQ(Q("SELECT count(*) FROM transacoes_credito"), "0");
  // Paid in full later: confirmed under its own login, which it held.
  stub_->SetStatus(tx_abaixo, "approved", "19.90");
  auto r = Call("GET", "/api/public/pedidos/" + abaixo + "/status");
  EXPECT_EQ(r.body, "{\"id\":\"" + abaixo + "\",\"status\":\"pago\",\"usuario\":\"abaixo_1\"}\n");
}

// While a plan order waits for its payment, its login is held: a reseller
// creating a client with it is told so in the store's words; once the
// order is paid, the buyer has it.
TEST_F(Loja, PendingOrderHoldsItsLogin) {
  auto [id, txid] = ComprarPlano("reservado1", "r1@x.com");
  auto hash = middleware::HashPassword("senha-revenda-1");
  ASSERT_TRUE(hash.ok());
  // The hash is written straight to the database so that the reseller can log in with a known
  // password.
  X("UPDATE usuarios SET senha_hash = '" + *hash + "' WHERE id = '" + kRevenda + "'");
  Credito(kRevenda, 5);
  auto login = Post("/login", nlohmann::json{{"usuario", "revenda1"}, {"senha", "senha-revenda-1"}}.dump());
  ASSERT_EQ(login.status, 200) << login.body;
  std::string c = login.Header("Set-Cookie");
  ASSERT_EQ(c.rfind("sid=", 0), 0u) << "no session cookie: " << login.body;
  // Only the part before the first semicolon is sent back; the cookie's attributes are not part of
  // a request.
  const std::string cookie = "Cookie: " + c.substr(0, c.find(';'));
  auto criar = [&](const std::string& usuario) {
    return Post("/api/revenda/clientes",
                nlohmann::json{{"nome", "Cliente Novo"}, {"usuario", usuario}, {"senha", "segredo-cliente-1"}}.dump(),
                {cookie});
  };
  auto r = criar("reservado1");
  EXPECT_EQ(r.status, 409) << r.body;
  EXPECT_EQ(Json(r).value("erro", ""), "Já existe um pedido pendente para este usuário ou e-mail.") << r.body;
  EXPECT_EQ(Q("SELECT count(*) FROM usuarios WHERE usuario = 'reservado1'"), "0");
  // A refused creation must cost the reseller nothing: the balance is still 5.
  EXPECT_EQ(Saldo(kRevenda), 5);
  // The same request with a free login succeeds, so the 409 came from the held login and not from
  // the session or the balance.
  r = criar("livre_1");
  EXPECT_EQ(r.status, 201) << r.body;

  stub_->SetStatus(txid, "approved", "19.90");
  EXPECT_EQ(StatusPedido(id), "pago");
  EXPECT_EQ(Q("SELECT u.email FROM usuarios u WHERE u.usuario = 'reservado1'"), "r1@x.com");
  // Paid: the login is an account's, refused as such.
  EXPECT_EQ(criar("reservado1").status, 409);
}

TEST_F(Loja, PollOfAHeldOrderAnswersTheStoredState) {
  auto [id, txid] = ComprarPlano("travado_1", "t@x.com");
  stub_->SetStatus(txid, "approved", "19.90");
  {
    // A second connection, outside the server, locks the order's row the way another confirmation
    // in progress would.
    pqxx::connection c(testsupport::PgServer::Get().ConnInfo(panel_->Database().Name()));
    pqxx::work w(c);
    w.exec_params("SELECT id FROM pedidos_planos_publicos WHERE id = $1 FOR UPDATE", id);
    // The poll must answer at once with the stored state. If it waited for the lock the test would
    // hang, since the lock is released only after this line.
    EXPECT_EQ(StatusPedido(id), "pendente");
    w.abort();
  }
  EXPECT_EQ(StatusPedido(id), "pago");
}

TEST_F(Loja, EveryRoadAtOnceConfirmsExactlyOnce) {
  auto [plano, txid_plano] = ComprarPlano("corrida_1", "corrida@x.com");
  auto [pacote, txid_pacote] = ComprarPacote("corrida@x.com");
  std::string pay_plano = stub_->SetStatus(txid_plano, "approved", "19.90");
  std::string pay_pacote = stub_->SetStatus(txid_pacote, "approved", "49.90");
  std::string sid = AdminSid();
  ASSERT_FALSE(sid.empty());

  std::vector<std::thread> all;
  // The threads only count their failures, and the total is checked after the join.
  std::atomic<int> bad{0};
  // Each order gets 32 polls, one notification and one manual confirmation, so 68 threads run
  // together.
  for (const auto& [id, payment] : {std::pair{plano, pay_plano}, std::pair{pacote, pay_pacote}}) {
    for (int i = 0; i < 32; i++) {
      // The id is copied into the lambda because the loop variable is gone before the thread is
      // sure to have run.
      all.emplace_back([&, id = id] {
        auto r = Call("GET", "/api/public/pedidos/" + id + "/status");
        // Parsing is told not to throw: an exception leaving a thread would end the whole test
        // program.
        auto st = nlohmann::json::parse(r.body, nullptr, false);
        // "pendente" is a fair answer here, as a poll may meet the order while another road holds
        // it.
        if (r.status != 200 || st.is_discarded() || (st["status"] != "pago" && st["status"] != "pendente")) bad++;
      });
    }
    all.emplace_back([&, payment = payment] {
      auto r = Post("/api/financeiro/webhook/mercadopago",
                    nlohmann::json{{"type", "payment"}, {"data", {{"id", payment}}}}.dump());
      if (r.status != 200) bad++;
    });
    all.emplace_back([&, id = id] {
      auto r = Post("/api/financeiro/webhook/proprio", nlohmann::json{{"pedido_id", id}}.dump(),
                    {"Cookie: sid=" + sid});
      // The manual road may arrive after another one has confirmed the order, so 404 is accepted
      // along with 200.
      if (r.status != 200 && r.status != 404) bad++;
    });
  }
  for (auto& t : all) t.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(StatusPedido(plano), "pago");
  EXPECT_EQ(StatusPedido(pacote), "pago");
  // One account, one client, one snapshot, one subscription and one credit booking: a second
  // confirmation would show as a 2 in one of these counts.
  EXPECT_EQ(Q("SELECT count(*) FROM usuarios WHERE usuario = 'corrida_1'"), "1");
  EXPECT_EQ(Q("SELECT count(*) FROM clientes"), "1");
  EXPECT_EQ(Q("SELECT count(*) FROM snapshots_planos"), "1");
  EXPECT_EQ(Q("SELECT count(*) FROM assinaturas_clientes"), "1");
  EXPECT_EQ(Q("SELECT count(*) FROM transacoes_credito"), "1");
}

TEST_F(Loja, StatusOfUnknownOrBadIds) {
  auto r = Call("GET", "/api/public/pedidos/dddddddd-0000-4000-8000-000000000009/status");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "{\"erro\":\"Pedido não encontrado.\"}\n");
  // Text that is not a UUID is refused with 400, apart from the 404 for a well-formed id without
  // an order.
  r = Call("GET", "/api/public/pedidos/123/status");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "{\"erro\":\"ID inválido.\"}\n");
}

// Polls that wait on a slow provider queue on their own pool: the other
// routes keep answering (the margins are seconds, not a speed target).
TEST_F(Loja, SlowProviderHoldsNoOtherRoute) {
  auto [id, txid] = ComprarPlano("lento_1", "lento@x.com");
  // The delay is set after the checkout, which also calls the provider and would otherwise be
  // slowed down as well.
  stub_->SetLatency(std::chrono::milliseconds(3000));
  std::vector<std::thread> polls;
  for (int i = 0; i < 24; i++) polls.emplace_back([&, id = id] { (void)Call("GET", "/api/public/pedidos/" + id + "/status"); });
  // Gives the 24 polls time to reach the slow provider, so that the next request meets them while
  // they wait.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  auto start = std::chrono::steady_clock::now();
  auto r = Call("GET", "/api/public/pacotes");
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(r.status, 200);
  // The polls still have about 3000 - 500 = 2500 ms to go, so a route stuck behind them could not
  // answer within this limit.
  EXPECT_LT(took, std::chrono::milliseconds(2500));  // below the provider's 3 s
  // The threads use this test's fixture and must end before it does; destroying one that was not
  // joined would abort the program.
  for (auto& t : polls) t.join();
}

}  // namespace
}  // namespace lojatest

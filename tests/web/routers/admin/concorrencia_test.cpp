// Concurrent approvals, approval against cancellation, and creations of one
// login, through the real program.
#include <algorithm>
#include <thread>
#include <vector>

#include "web/routers/admin/admin_support.hpp"

namespace admintest {
namespace {

// Fires groups of requests at the admin API from several threads and checks that exactly one of
// each group wins. EmParalelo starts one thread per request, waits for them all and returns the
// statuses in request order. The tests count those statuses and then read the database, because
// the statuses alone would not show a credit booked twice. The orders belong to the one reseller
// seeded here.
const char* kRev = "b0000000-0000-4000-8000-000000000001";

class Concorrencia : public AdminAPI {
 protected:
  // The reseller needs a row in usuarios and one in revendas under the same id, and the account is
  // inserted first.
  void SetUp() override {
    AdminAPI::SetUp();
    Exec(std::string("INSERT INTO usuarios (id, nome, usuario, senha_hash, perfil) VALUES ('") + kRev +
         "', 'R', 'r', 'h', 'revenda'); INSERT INTO revendas (id) VALUES ('" + kRev + "')");
  }

  // Runs the requests at once and returns their statuses.
  std::vector<int> EmParalelo(const std::vector<std::pair<std::string, std::string>>& reqs,
                              const std::string& body = "") {
    // The vector has its full size before a thread starts, so each thread writes its own element
    // and no lock is needed.
    std::vector<int> status(reqs.size());
    std::vector<std::thread> ts;
    for (size_t i = 0; i < reqs.size(); ++i) {
      // The index is captured by value because the loop moves on while the thread runs. The rest
      // is captured by reference, which holds because the joins below come before the return.
      ts.emplace_back([&, i] { status[i] = Api(reqs[i].first, reqs[i].second, body).status; });
    }
    for (auto& t : ts) t.join();
    return status;
  }
};

TEST_F(Concorrencia, TwentyApprovalsBookOnce) {
  const std::string p = Q("SELECT gen_random_uuid()");
  Exec(std::string("INSERT INTO pedidos_recarga (id, usuario_id, creditos, valor_brl) VALUES ('") + p + "', '" +
       kRev + "', 50, 40)");
  std::vector<std::pair<std::string, std::string>> reqs(20, {"PUT", "/api/admin/pedidos/" + p + "/aprovar"});
  auto st = EmParalelo(reqs);
  EXPECT_EQ(std::count(st.begin(), st.end(), 200), 1);
  EXPECT_EQ(std::count(st.begin(), st.end(), 404), 19);
  // One ledger row of 50 credits. A second booking would read "2|100".
  EXPECT_EQ(Q("SELECT count(*) || '|' || sum(valor) FROM transacoes_credito"), "1|50");
}

TEST_F(Concorrencia, ApprovalAgainstCancellation) {
  // Which side wins depends on timing, so the race is run five times, each with an order of its
  // own.
  for (int i = 0; i < 5; ++i) {
    const std::string p = Q("SELECT gen_random_uuid()");
    Exec(std::string("INSERT INTO pedidos_recarga (id, usuario_id, creditos, valor_brl) VALUES ('") + p + "', '" +
         kRev + "', 5, 4)");
    auto st = EmParalelo({{"PUT", "/api/admin/pedidos/" + p + "/aprovar"},
                          {"PUT", "/api/admin/pedidos/" + p + "/cancelar"},
                          {"PUT", "/api/admin/pedidos/" + p + "/aprovar"},
                          {"PUT", "/api/admin/pedidos/" + p + "/cancelar"}});
    EXPECT_EQ(std::count(st.begin(), st.end(), 200), 1);
    const std::string status = Q("SELECT status FROM pedidos_recarga WHERE id = '" + p + "'");
    // Either winner is accepted, but the ledger has to agree with it: one entry for a paid order,
    // none for a cancelled one.
    EXPECT_EQ(Q("SELECT count(*) FROM transacoes_credito WHERE referencia_id = '" + p + "'"),
              status == "pago" ? "1" : "0")
        << status;
  }
}

TEST_F(Concorrencia, ParallelCreationsOfOneLogin) {
  std::vector<std::pair<std::string, std::string>> reqs(8, {"POST", "/api/admin/clientes"});
  auto st = EmParalelo(reqs, R"({"nome":"Dup","usuario":"duplo","senha":"123456"})");
  // Seven of the eight must get the ordinary 409 of a taken login, not a server error, even when
  // they arrive together.
  EXPECT_EQ(std::count(st.begin(), st.end(), 201), 1);
  EXPECT_EQ(std::count(st.begin(), st.end(), 409), 7);
  EXPECT_EQ(Q("SELECT count(*) FROM usuarios WHERE usuario = 'duplo'"), "1");
  // A loser that stopped halfway could leave a clientes row behind, so this table is counted too.
  EXPECT_EQ(Q("SELECT count(*) FROM clientes"), "1");
}

}  // namespace
}  // namespace admintest

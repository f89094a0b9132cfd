// The state of a store order as the buyer's page polls it: package orders
// with their package's credits, plan orders, and ids of neither.
#include <gtest/gtest.h>

#include "internal/catalogo/catalogo.hpp"
#include "support/migrated_db.hpp"

namespace {

utils::Deadline Soon() { return utils::Deadline::In(std::chrono::minutes(2)); }

// Row ids: a letter for the kind of row, then a fixed tail.
std::string Id(char kind) { return std::string(1, kind) + "0000000-0000-4000-8000-000000000001"; }
// The letters are all hex digits, which keeps the ids valid as UUIDs: Id('d') gives
// d0000000-0000-4000-8000-000000000001.
const std::string kDono = Id('d'), kPacote = Id('c'), kPlano = Id('e');
// kNenhum is never inserted and stands for an id found in neither order table.
const std::string kPedidoPacote = Id('a'), kPedidoSemTxid = Id('9'), kPedidoPlano = Id('b'), kNenhum = Id('f');

TEST(EstadoPedidoLoja, PackageAndPlanOrdersAndUnknownIds) {
  auto db = testsupport::MigratedDatabase();
  // The first package order sets owner, status and txid. The second leaves them out, so it shows
  // what the column defaults look like to the reader.
  db->Exec(std::string("INSERT INTO usuarios (id, nome, usuario, senha_hash, perfil) VALUES ('") + kDono +
           "', 'R', 'r1', 'h', 'revenda');"
           "INSERT INTO pacotes_credito (id, nome, creditos, preco_brl) VALUES ('" + kPacote + "', 'P', 250, 19.90);"
           "INSERT INTO planos (id, nome) VALUES ('" + kPlano + "', 'Plano');"
           "INSERT INTO pedidos_publicos (id, dono_id, contato_email, pacote_id, valor_brl, status, pix_txid) VALUES ('" +
           kPedidoPacote + "', '" + kDono + "', 'a@b.c', '" + kPacote + "', 19.90, 'pago', 'tx1');"
           "INSERT INTO pedidos_publicos (id, contato_email, pacote_id, valor_brl) VALUES ('" + kPedidoSemTxid +
           "', 'a@b.c', '" + kPacote + "', 19.90);"
           "INSERT INTO pedidos_planos_publicos (id, contato_email, plano_id, valor_brl, pix_txid) VALUES ('" +
           kPedidoPlano + "', 'a@b.c', '" + kPlano + "', 10, 'tx2');");
  struct Case {
    std::string id;
    bool existe, pacote;
    const char* status;
    std::int64_t creditos;
    const char* txid;
    std::optional<std::string> dono;
  };
  // Credits come from the package, hence 250 for both package orders and 0 for the plan order. An
  // order without a txid reads as an empty string, one without an owner as nullopt.
  const Case cases[] = {
      {kPedidoPacote, true, true, "pago", 250, "tx1", kDono},
      {kPedidoSemTxid, true, true, "pendente", 250, "", std::nullopt},
      {kPedidoPlano, true, false, "pendente", 0, "tx2", std::nullopt},
      {kNenhum, false, false, "", 0, "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    // Run's result wraps the reader's own result, which in turn holds an optional, so there are
    // three layers to check before the order itself.
    auto got = db->Pool()->Run(Soon(), [&](pqxx::nontransaction& t) { return catalogo::LerEstadoPedidoLoja(t, c.id); });
    ASSERT_TRUE(got.ok()) << got.error().message;
    ASSERT_TRUE(got->ok()) << got->error().message;
    const auto& e = got->value();
    ASSERT_EQ(e.has_value(), c.existe);
    // An unknown id is a success with no value, so the fields below must not be read.
    if (!c.existe) continue;
    EXPECT_EQ(e->pacote, c.pacote);
    EXPECT_EQ(e->status, c.status);
    EXPECT_EQ(e->creditos, c.creditos);
    EXPECT_EQ(e->txid, c.txid);
    EXPECT_EQ(e->dono_id, c.dono);
  }
}

}  // namespace

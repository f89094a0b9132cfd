/*
 * Checks which gateway configuration LoadConfig picks for an owner, against a real migrated
 * database. An active row of the owner's own wins, otherwise the active global row (the one
 * without an owner) is used, and with neither the call fails. The single test works on one set of
 * rows and switches the global one off only at the end, so its steps depend on their order.
 */
#include "web/routers/gateways/config.hpp"

#include <gtest/gtest.h>

#include "support/migrated_db.hpp"
#include "support/sql.hpp"

namespace gateways {
namespace {

using namespace std::chrono_literals;

TEST(LoadConfig, OwnerInactiveOwnerGlobalAndNone) {
  auto db = testsupport::MigratedDatabase();
  auto pool = db->Pool();
  const std::string owner = "11111111-1111-4111-8111-111111111111";
  const std::string other = "22222222-2222-4222-8222-222222222222";
  // Existing rows are cleared first so that only these three can match. The INSERT does not set
  // ativo, so the rows start with the column's default, and the UPDATE then turns off only the
  // second owner's.
  db->Exec("DELETE FROM gateway_configs;"
           "INSERT INTO usuarios (id, nome, usuario, senha_hash, perfil) VALUES "
           "('" + owner + "', 'Dono', 'dono1', 'x', 'revenda'), ('" + other + "', 'Outro', 'outro1', 'x', 'revenda');"
           "INSERT INTO gateway_configs (dono_id, gateway, chave_pix, nome_recebedor, cidade, taxa_sistema, "
           "webhook_secret, mp_access_token, mp_notification_url, efi_client_id, efi_sandbox) VALUES "
           "(NULL, 'proprio', 'global@x', 'Global', 'Rio', 1.5, 'segredo', NULL, NULL, NULL, true),"
           "('" + owner + "', 'mercadopago', NULL, NULL, NULL, 0, NULL, 'tok', 'https://n', 'cid', false),"
           "('" + other + "', 'template', 'k', 'n', 'c', 0, NULL, NULL, NULL, NULL, false);"
           "UPDATE gateway_configs SET ativo = false WHERE dono_id = '" + other + "';");
  auto d = utils::Deadline::In(10s);

  auto own = LoadConfig(d, *pool, owner);
  ASSERT_TRUE(own.ok()) << own.error().message;
  EXPECT_EQ(own->Gateway, "mercadopago");
  EXPECT_EQ(own->MPAccessToken, "tok");
  EXPECT_EQ(own->MPNotificationURL, "https://n");
  EXPECT_EQ(own->EfiClientID, "cid");
  // A NULL column arrives as an empty string. It is not filled from the global row either, which
  // has both a key and a secret: rows are chosen whole, never merged.
  EXPECT_EQ(own->ChavePix, "");
  EXPECT_EQ(own->WebhookSecret, "");
  EXPECT_EQ(own->DonoID, owner);

  // An inactive own row, or none: the global row, still carrying the owner.
  for (const std::string& who : {other, std::string("33333333-3333-4333-8333-333333333333")}) {
    auto g = LoadConfig(d, *pool, who);
    ASSERT_TRUE(g.ok()) << g.error().message;
    EXPECT_EQ(g->Gateway, "proprio");
    // The global row has no owner, so this id is the one passed in by the caller.
    EXPECT_EQ(g->DonoID, who);
  }
  auto global = LoadConfig(d, *pool, std::nullopt);
  ASSERT_TRUE(global.ok());
  EXPECT_EQ(global->Gateway, "proprio");
  EXPECT_EQ(global->ChavePix, "global@x");
  EXPECT_EQ(global->NomeRecebedor, "Global");
  EXPECT_EQ(global->Cidade, "Rio");
  EXPECT_DOUBLE_EQ(global->TaxaSistema, 1.5);
  EXPECT_EQ(global->WebhookSecret, "segredo");
  EXPECT_TRUE(global->EfiSandbox);
  EXPECT_FALSE(global->DonoID.has_value());

  // The first owner's row is still active, so only callers without an active row of their own are
  // tried below.
  db->Exec("UPDATE gateway_configs SET ativo = false WHERE dono_id IS NULL");
  for (const std::optional<std::string>& who : {std::optional<std::string>(), std::optional<std::string>(other)}) {
    auto none = LoadConfig(d, *pool, who);
    ASSERT_FALSE(none.ok());
    EXPECT_EQ(none.error().message, "gateway_configs: nenhuma configuração encontrada");
  }
}

}  // namespace
}  // namespace gateways

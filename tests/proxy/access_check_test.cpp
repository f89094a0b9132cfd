// The access check over a real database: one round closes exactly the live
// sessions whose account would no longer be let in (subscription ended or
// missing, account removed, deactivated or unknown) and leaves the others.
#include "proxy/access_check.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <map>

#include "database/db.hpp"
#include "proxy/db_accounts.hpp"
#include "support/migrated_db.hpp"

namespace {

// Shared by the plan row and both subscription templates; its leading d keeps it apart from the
// account ids built by Id, which start with a.
const char* kPlano = "d0000000-0000-4000-8000-0000000000a1";

struct Conta {
  std::string login;
  std::string perfil;
  std::string sql;  // what makes its state, $ID standing for its id
  int sessoes;
  // Applies to every one of the account's sessions: all are expected to close, or none.
  bool fechada;
};

// Pads the number to twelve digits so the result has the 36-character UUID form, which fits buf
// with its terminator: 3 gives a0000000-0000-4000-8000-000000000003.
std::string Id(int i) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "a0000000-0000-4000-8000-%012d", i);
  return buf;
}

// Each search starts again from the front, so the loop ends only because the id put in never
// contains $ID itself. The "cancelada" SQL needs two rounds, one for its INSERT and one for its
// UPDATE.
std::string Replace(std::string s, const std::string& id) {
  for (auto p = s.find("$ID"); p != std::string::npos; p = s.find("$ID")) s.replace(p, 3, id);
  return s;
}

TEST(AccessCheck, ClosesTheSessionsOfAccountsThatLostAccess) {
  auto db = testsupport::MigratedDatabase();
  db->Exec(std::string("INSERT INTO planos (id, nome, maximo_conexoes, maximo_dias) VALUES ('") + kPlano +
           "', 'Ouro', 5, 30)");
  const std::string valida = std::string("INSERT INTO assinaturas_clientes (cliente_id, plano_id, inicia_em, "
                                         "expira_em) VALUES ('$ID', '") + kPlano +
                             "', now()::timestamp - interval '1 day', now()::timestamp + interval '1 hour');";
  const std::string vencida = std::string("INSERT INTO assinaturas_clientes (cliente_id, plano_id, inicia_em, "
                                          "expira_em) VALUES ('$ID', '") + kPlano +
                              "', now()::timestamp - interval '25 hours', now()::timestamp - interval '1 second');";
  // "vencida_e_nova" holds an expired and a current subscription at once: the old row must not
  // cost the account its access.
  const std::vector<Conta> contas = {
      {"em_dia", "cliente", valida, 2, false},
      {"vencida", "cliente", vencida, 2, true},
      {"vencida_e_nova", "cliente", vencida + valida, 1, false},
      {"sem_assinatura", "cliente", "", 1, true},
      {"cancelada", "cliente", valida + "UPDATE assinaturas_clientes SET status = 'cancelado' WHERE cliente_id = '$ID';",
       1, true},
      {"removida", "cliente", valida + "UPDATE usuarios SET deletado_em = now(), ativo = false WHERE id = '$ID';", 1,
       true},
      {"desativada", "cliente", valida + "UPDATE usuarios SET ativo = false WHERE id = '$ID';", 1, true},
      {"revenda", "revenda", "", 1, false},  // no subscription asked of a panel account
      {"apagada", "revenda", "DELETE FROM usuarios WHERE id = '$ID';", 1, true},
  };
  sessions::Manager reg;
  // The counter is shared between this map and the session's CloseFunc, so it can be read after
  // the round whatever becomes of the session.
  std::map<std::string, std::shared_ptr<std::atomic<int>>> fechos;  // session id -> closes asked
  int esperadas = 0;
  for (std::size_t i = 0; i < contas.size(); ++i) {
    const auto& c = contas[i];
    const std::string id = Id(static_cast<int>(i) + 1);
    // The order matters: the account's own SQL comes last, since it adds to, updates or deletes
    // the rows inserted before it.
    db->Exec("INSERT INTO usuarios (id, nome, usuario, senha_hash, perfil) VALUES ('" + id + "', '" + c.login +
             "', '" + c.login + "', 'x', '" + c.perfil + "');" +
             (c.perfil == "cliente" ? "INSERT INTO clientes (id, limite_conexoes, criado_por_id, criado_por_tipo) "
                                      "VALUES ('" + id + "', 5, '" + id + "', 'revenda');"
                                    : std::string()) +
             Replace(c.sql, id));
    for (int k = 0; k < c.sessoes; ++k) {
      auto s = std::make_shared<sessions::Sessao>();
      s->ID = c.login + "-" + std::to_string(k);
      s->UsuarioID = id;
      s->Usuario = c.login;
      auto n = std::make_shared<std::atomic<int>>(0);
      s->CloseFunc = [n] { ++*n; };
      fechos[s->ID] = n;
      reg.Adicionar(s);
      // Counts sessions, not accounts: "vencida" adds 2 and five other accounts add 1 each, so the
      // round must report 7 of the 11 sessions.
      if (c.fechada) ++esperadas;
    }
  }

  proxy::AccessCheck check(proxy::NewDBAccounts(database::DB(db->Pool())), std::chrono::hours(1), reg);
  EXPECT_EQ(check.Round(), esperadas);
  for (const auto& c : contas) {
    for (int k = 0; k < c.sessoes; ++k) {
      // The exact count also catches a session closed twice, not just one missed.
      EXPECT_EQ(fechos[c.login + "-" + std::to_string(k)]->load(), c.fechada ? 1 : 0) << c.login << " " << k;
    }
  }

  // An empty registry asks nothing; a database that went away closes nothing.
  sessions::Manager vazio;
  EXPECT_EQ(proxy::AccessCheck(proxy::NewDBAccounts(database::DB(db->Pool())), std::chrono::hours(1), vazio).Round(),
            0);
  // Must come last, as everything above needs the pool. The registry still holds sessions that
  // kept their access, so the 0 below doesn't come from having nothing to check.
  db->Pool()->Close();
  EXPECT_EQ(check.Round(), 0);
}

TEST(AccessCheck, PeriodSetting) {
  // Unset here: the documented default.
  EXPECT_EQ(proxy::AccessCheckPeriod(), std::chrono::seconds(30));
}

}  // namespace

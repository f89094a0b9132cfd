// The client-account rule set: status word, colour, bodies, and each
// policy's writes read back from PostgreSQL.
#include "internal/contas/contas.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <regex>

#include "database/tx.hpp"
#include "internal/utils/format.hpp"
#include "support/migrated_db.hpp"
#include "support/sql.hpp"

namespace {

using contas::Instante;
using contas::Limites;
using std::chrono::hours;
using testsupport::Scalar;

// ---------------------------------------------------------------------------
// Pure rules

TEST(StatusCliente, BothBounds) {
  const Instante agora = std::chrono::system_clock::now();
  struct Case {
    const char* nome;
    bool ativo;
    std::optional<Instante> expira;
    const char* estrito;
    const char* inclusivo;
  };
  const std::vector<Case> cases = {
      {"inativo com expiração futura", false, agora + hours(24 * 30), "inativo", "inativo"},
      {"inativo sem assinatura", false, std::nullopt, "inativo", "inativo"},
      {"ontem", true, agora - hours(24), "expirado", "expirado"},
      {"exatamente agora", true, agora, "expira2d", "expirado"},
      {"47 h", true, agora + hours(47), "expira2d", "expira2d"},
      {"exatamente 48 h", true, agora + hours(48), "ativo", "expira2d"},
      {"49 h", true, agora + hours(49), "ativo", "ativo"},
      // Without a subscription the tunnel refuses the account: not "ativo".
      {"sem assinatura", true, std::nullopt, "expirado", "expirado"},
  };
  for (const auto& c : cases) {
    EXPECT_STREQ(contas::statusCliente(c.ativo, c.expira, agora, Limites::Estritos), c.estrito) << c.nome;
    EXPECT_STREQ(contas::statusCliente(c.ativo, c.expira, agora, Limites::Inclusivos), c.inclusivo) << c.nome;
  }
}

TEST(Cor, FirstByteModuloThree) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "ab"},  {"0f", "ab"}, {"a1", "bc"}, {"b2", "ca"}, {"c", "ab"},
      {"1", "bc"}, {"2", "ca"},  {"3", "ab"},  {"f", "ab"},  {"e", "ca"},
  };
  for (const auto& [id, want] : cases) EXPECT_STREQ(contas::cor(id), want.c_str()) << "id=" << id;
}

TEST(Bodies, CreationDecoding) {
  struct Case {
    std::string body;
    bool ok;
  };
  const std::vector<Case> cases = {
      {R"({"nome":"a","usuario":"b","senha":"123456","limite_conexoes":2,"dias":10})", true},
      {R"({"nome":"a","extra":[1,2],"limite_conexoes":null})", true},
      {R"({})", true},
      {R"({"limite_conexoes":1.5})", false},
      {R"({"limite_conexoes":1.0})", false},
      {R"({"limite_conexoes":1e2})", false},
      {R"({"limite_conexoes":2147483648})", false},
      {R"({"dias":-2147483649})", false},
      {R"({"dias":-2147483648})", true},
      {R"({"nome":5})", false},
      {R"({"plano_id":true})", false},
      {R"({"limite_conexoes":"3"})", false},
      {R"([])", false},
      {R"(null)", false},
      {R"("x")", false},
      {"", false},
      {"{", false},
      {"{\"nome\":\"\xff\"}", false},
  };
  for (const auto& c : cases) EXPECT_EQ(contas::DecodificarCriacao(c.body).ok(), c.ok) << c.body;

  auto c = contas::DecodificarCriacao(R"({"nome":"Ana","usuario":"ana","senha":"segredo","email":"",
      "plano_id":"","limite_conexoes":0,"dias":-1})");
  ASSERT_TRUE(c.ok());
  contas::AplicarPadroes(*c);
  EXPECT_EQ(c->LimiteConexoes, 1);
  EXPECT_EQ(c->Dias, 30);
  EXPECT_EQ(contas::DecodificarCriacao("{\"nome\":5}").error().message, "body inválido");
}

TEST(Bodies, UpdateDecodingKeepsAbsentAndNull) {
  auto a = contas::DecodificarAtualizacao(R"({"nome":null,"ativo":false,"dias_adicionar":3,"plano_id":""})");
  ASSERT_TRUE(a.ok());
  EXPECT_FALSE(a->Nome.has_value());
  EXPECT_EQ(a->Ativo, std::optional<bool>(false));
  EXPECT_EQ(a->DiasAdicionar, std::optional<std::int32_t>(3));
  EXPECT_EQ(a->PlanoID, std::optional<std::string>(""));
  EXPECT_FALSE(a->LimiteConexoes.has_value());
  EXPECT_FALSE(contas::DecodificarAtualizacao(R"({"ativo":"false"})").ok());
  EXPECT_FALSE(contas::DecodificarAtualizacao(R"({"dias_adicionar":0.5})").ok());
}

TEST(PlanoID, Parsing) {
  auto none = contas::ParsePlanoID("");
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
  auto upper = contas::ParsePlanoID("6F9619FF-8B86-D011-B42D-00C04FC964FF");
  ASSERT_TRUE(upper.ok());
  EXPECT_EQ(**upper, "6f9619ff-8b86-d011-b42d-00c04fc964ff");
  auto bad = contas::ParsePlanoID("plano-1");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message, "plano_id inválido");
  EXPECT_EQ(contas::Classificar(bad.error()), contas::Falha::PlanoInvalido);
}

// ---------------------------------------------------------------------------
// Writers on PostgreSQL

const char* kAdminVelho = "00000000-0000-4000-8000-0000000000a1";
const char* kAdminNovo = "00000000-0000-4000-8000-0000000000a2";
const char* kAdminApagado = "00000000-0000-4000-8000-0000000000a0";
const char* kRevenda = "00000000-0000-4000-8000-0000000000b1";
const char* kRep = "00000000-0000-4000-8000-0000000000c1";
const char* kPlano = "00000000-0000-4000-8000-0000000000d1";
const char* kPlano2 = "00000000-0000-4000-8000-0000000000d2";
const char* kPlanoApagado = "00000000-0000-4000-8000-0000000000d3";

class Contas : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // A zone with summer time: 24-hour days and calendar days part across it.
    setenv("TZ", "Europe/Berlin", 1);
    tzset();
  }

  void SetUp() override {
    db_ = testsupport::MigratedDatabase();
    db_->Exec(std::string("DELETE FROM usuarios;") +
              "INSERT INTO usuarios (id, nome, usuario, senha_hash, perfil, criado_em, deletado_em) VALUES "
              "('" + kAdminApagado + "', 'A0', 'admin0', 'h', 'admin', now() - interval '3 days', now()),"
              "('" + kAdminNovo + "', 'A2', 'admin2', 'h', 'admin', now() - interval '1 day', NULL),"
              "('" + kAdminVelho + "', 'A1', 'admin1', 'h', 'admin', now() - interval '2 days', NULL),"
              "('" + kRevenda + "', 'R', 'rev', 'h', 'revenda', now(), NULL),"
              "('" + kRep + "', 'P', 'rep', 'h', 'representante', now(), NULL);"
              "INSERT INTO revendas (id) VALUES ('" + kRevenda + "');"
              "INSERT INTO representantes (id, revenda_id) VALUES ('" + kRep + "', '" + kRevenda + "');"
              "INSERT INTO planos (id, nome, maximo_conexoes, download_mbps, limite_udp, maximo_dias, "
              "protocolo_v2ray) VALUES ('" + kPlano + "', 'Ouro', NULL, 50, 3, 15, true),"
              "('" + kPlano2 + "', 'Prata', 4, NULL, NULL, 7, false);"
              "INSERT INTO planos (id, nome, deletado_em) VALUES ('" + kPlanoApagado + "', 'Velho', now());");
  }

  database::Pool& P() { return *db_->Pool(); }
  // The test's own statements run in the writers' zone.
  std::string Q(const std::string& sql) { return Scalar(db_->Name(), "SET TimeZone TO 'Europe/Berlin'; " + sql); }
  void E(const std::string& sql) { db_->Exec("SET TimeZone TO 'Europe/Berlin'; " + sql); }
  std::string Count(const std::string& from) { return Q("SELECT count(*) FROM " + from); }

  template <class F>
  auto Tx(F&& fn) {
    return database::TxResult(P(), utils::Deadline::In(std::chrono::seconds(20)), std::forward<F>(fn));
  }

  utils::Result<contas::ContaCriada> Criar(const contas::Politica& p, contas::NovaConta c) {
    return Tx([&](pqxx::work& w) { return contas::CriarCliente(w, p, c); });
  }

  static contas::NovaConta Conta(const std::string& login, const std::string& plano = "") {
    contas::NovaConta c;
    c.nome = "Nome " + login;
    c.usuario = login;
    c.senha_hash = "$argon2id$v=19$m=65536,t=3,p=2$c2FsdA$a2V5";
    c.plano_id = plano;
    return c;
  }

  std::unique_ptr<testsupport::TestDatabase> db_;
};

const std::regex kUUIDv4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");

TEST_F(Contas, AdminCreationRowsReadBack) {
  auto c = Conta("cli_admin", kPlano);
  c.email = "";
  c.limite_conexoes = 0;
  c.dias = 120;  // crosses the spring change of summer time
  c.criador = {kAdminNovo, "admin"};
  auto r = Criar(contas::PoliticaAdmin(), c);
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_TRUE(std::regex_match(r->id, kUUIDv4)) << r->id;
  EXPECT_EQ(r->limite_conexoes, 1);
  EXPECT_EQ(r->dias, 120);
  const std::string id = r->id;
  EXPECT_EQ(Q("SELECT concat_ws('|', nome, usuario, coalesce(email, 'NULL'), perfil, "
              "coalesce(criado_por::text, 'NULL'), ativo) FROM usuarios WHERE id = '" + id + "'"),
            "Nome cli_admin|cli_admin|NULL|cliente|NULL|t");
  EXPECT_EQ(Q("SELECT concat_ws('|', plano_id, limite_conexoes, criado_por_id, criado_por_tipo, ativo, "
              "snapshot_plano_id = '" + *r->snapshot_id + "') FROM clientes WHERE id = '" + id + "'"),
            std::string(kPlano) + "|1|" + kAdminNovo + "|admin|t|t");
  EXPECT_EQ(Q("SELECT concat_ws('|', plano_id, nome, coalesce(maximo_conexoes::text, 'NULL'), download_mbps, "
              "coalesce(upload_mbps::text, 'NULL'), limite_udp, maximo_dias, protocolo_ssh, protocolo_v2ray, "
              "protocolo_udp, registrado_em IS NOT NULL) FROM snapshots_planos WHERE id = '" + *r->snapshot_id + "'"),
            std::string(kPlano) + "|Ouro|NULL|50|NULL|3|15|t|t|f|t");
  EXPECT_TRUE(std::regex_match(*r->snapshot_id, kUUIDv4));
  // 120 days of 24 hours: one wall-clock hour more across the spring change.
  EXPECT_EQ(Q("SELECT concat_ws('|', plano_id, status, ativo, renovado_em IS NULL, expira_em - inicia_em) "
              "FROM assinaturas_clientes WHERE cliente_id = '" + id + "'"),
            std::string(kPlano) + "|ativo|t|t|120 days 01:00:00");
  ASSERT_TRUE(r->inicia_em && r->expira_em);
  EXPECT_EQ(*r->expira_em - *r->inicia_em, hours(24 * 120));
  EXPECT_LT(std::chrono::abs(*r->inicia_em - std::chrono::system_clock::now()), std::chrono::seconds(30));
}

TEST_F(Contas, PanelCreationRowsReadBack) {
  auto c = Conta("cli_painel", kPlano2);
  c.email = "p@example.com";
  c.limite_conexoes = 3;
  c.dias = 120;
  c.criador = {kRep, "representante"};
  auto r = Criar(contas::PoliticaPainel(), c);
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_FALSE(r->snapshot_id.has_value());
  const std::string id = r->id;
  EXPECT_EQ(Q("SELECT concat_ws('|', email, criado_por) FROM usuarios WHERE id = '" + id + "'"),
            std::string("p@example.com|") + kRep);
  EXPECT_EQ(Q("SELECT concat_ws('|', plano_id, coalesce(snapshot_plano_id::text, 'NULL'), limite_conexoes, "
              "criado_por_id, criado_por_tipo) FROM clientes WHERE id = '" + id + "'"),
            std::string(kPlano2) + "|NULL|3|" + kRep + "|representante");
  // Calendar days: the same clock time, 120 days later.
  EXPECT_EQ(Q("SELECT expira_em - inicia_em FROM assinaturas_clientes WHERE cliente_id = '" + id + "'"),
            "120 days");
  EXPECT_EQ(Count("snapshots_planos"), "0");

  // Without a plan: a subscription without a plan for the default 30 days
  // (the tunnel admits the client for them); defaults apply.
  auto s = Conta("cli_painel2");
  s.criador = {kRevenda, "revenda"};
  auto r2 = Criar(contas::PoliticaPainel(), s);
  ASSERT_TRUE(r2.ok()) << r2.error().message;
  EXPECT_TRUE(r2->assinatura_id.has_value());
  EXPECT_EQ(r2->limite_conexoes, 1);
  EXPECT_EQ(Q("SELECT concat_ws('|', coalesce(plano_id::text, 'NULL'), criado_por_tipo) FROM clientes WHERE id = '" +
              r2->id + "'"),
            "NULL|revenda");
  EXPECT_EQ(Q("SELECT concat_ws('|', coalesce(plano_id::text, 'NULL'), status, expira_em - inicia_em) FROM "
              "assinaturas_clientes WHERE cliente_id = '" + r2->id + "'"),
            "NULL|ativo|30 days");
}

TEST_F(Contas, StoreCreationUsesThePlanAndTheOldestLiveAdmin) {
  auto r = Criar(contas::PoliticaLoja(), Conta("cli_loja", kPlano));
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(r->criado_por_id, kAdminVelho);
  EXPECT_EQ(r->criado_por_tipo, "admin");
  EXPECT_EQ(r->limite_conexoes, 1);  // the plan's NULL
  EXPECT_EQ(r->dias, 15);
  EXPECT_TRUE(std::regex_match(r->id, kUUIDv4));
  EXPECT_EQ(Q("SELECT concat_ws('|', criado_por, c.criado_por_id, c.criado_por_tipo, c.limite_conexoes, "
              "c.snapshot_plano_id IS NOT NULL, a.expira_em - a.inicia_em) FROM usuarios u "
              "JOIN clientes c USING (id) JOIN assinaturas_clientes a ON a.cliente_id = c.id WHERE u.id = '" +
              r->id + "'"),
            std::string(kAdminVelho) + "|" + kAdminVelho + "|admin|1|t|15 days");

  // An owner: its id and role.
  auto c = Conta("cli_loja2", kPlano2);
  c.criador = {kRep, ""};
  auto r2 = Criar(contas::PoliticaLoja(), c);
  ASSERT_TRUE(r2.ok()) << r2.error().message;
  EXPECT_EQ(r2->criado_por_tipo, "representante");
  EXPECT_EQ(r2->limite_conexoes, 4);
  EXPECT_EQ(Q("SELECT concat_ws('|', u.criado_por, c.criado_por_tipo) FROM usuarios u JOIN clientes c USING (id) "
              "WHERE u.id = '" + r2->id + "'"),
            std::string(kRep) + "|representante");

  // A 0-day plan cannot be sold: the subscription check refuses it.
  E(std::string("UPDATE planos SET maximo_dias = 0 WHERE id = '") + kPlano2 + "'");
  auto zero = Criar(contas::PoliticaLoja(), Conta("cli_loja3", kPlano2));
  ASSERT_FALSE(zero.ok());
  EXPECT_EQ(Count("usuarios WHERE usuario = 'cli_loja3'"), "0");
}

TEST_F(Contas, AdminMaisAntigo) {
  auto id = Tx([](pqxx::work& w) { return contas::AdminMaisAntigo(w); });
  ASSERT_TRUE(id.ok());
  EXPECT_EQ(*id, kAdminVelho);
  // A tie on criado_em goes to the lower id.
  E(std::string("UPDATE usuarios SET criado_em = '2020-01-01' WHERE id IN ('") + kAdminVelho + "', '" +
            kAdminNovo + "')");
  id = Tx([](pqxx::work& w) { return contas::AdminMaisAntigo(w); });
  ASSERT_TRUE(id.ok());
  EXPECT_EQ(*id, kAdminVelho);
  E("UPDATE usuarios SET deletado_em = now() WHERE perfil = 'admin'");
  id = Tx([](pqxx::work& w) { return contas::AdminMaisAntigo(w); });
  EXPECT_FALSE(id.ok());
}

TEST_F(Contas, BadPlansLeaveNothing) {
  struct Case {
    const contas::Politica* p;
    std::string plano;
    std::string erro;
  };
  const std::vector<Case> cases = {
      {&contas::PoliticaAdmin(), kPlanoApagado, "plano não encontrado"},
      {&contas::PoliticaAdmin(), "00000000-0000-4000-8000-00000000ffff", "plano não encontrado"},
      {&contas::PoliticaAdmin(), "nao-e-uuid", "plano_id inválido"},
      {&contas::PoliticaPainel(), kPlanoApagado, "plano não encontrado"},
      {&contas::PoliticaPainel(), "nao-e-uuid", "plano_id inválido"},
      {&contas::PoliticaLoja(), kPlanoApagado, "plano não encontrado"},
  };
  for (const auto& c : cases) {
    auto conta = Conta("cli_ruim", c.plano);
    conta.criador = {kAdminVelho, "admin"};
    auto r = Criar(*c.p, conta);
    ASSERT_FALSE(r.ok()) << c.plano;
    EXPECT_EQ(r.error().message, c.erro);
    EXPECT_EQ(Count("usuarios WHERE usuario = 'cli_ruim'"), "0");
    EXPECT_EQ(Count("snapshots_planos"), "0");
  }
  // The snapshot alone: a deleted plan copies nothing and fails.
  auto snap = Tx([&](pqxx::work& w) { return contas::inserirSnapshotPlano(w, std::string(kPlanoApagado)); });
  ASSERT_FALSE(snap.ok());
  EXPECT_EQ(contas::Classificar(snap.error()), contas::Falha::PlanoNaoEncontrado);
  auto nada = Tx([&](pqxx::work& w) { return contas::inserirSnapshotPlano(w, std::nullopt); });
  ASSERT_TRUE(nada.ok());
  EXPECT_FALSE(nada->has_value());
}

TEST_F(Contas, ConflictsPerPolicy) {
  auto base = Conta("ocupado");
  base.email = "ocupado@example.com";
  base.criador = {kAdminVelho, "admin"};
  ASSERT_TRUE(Criar(contas::PoliticaAdmin(), base).ok());

  struct Case {
    const contas::Politica* p;
    std::string login, email, erro;
  };
  const std::vector<Case> cases = {
      {&contas::PoliticaAdmin(), "ocupado", "", "usuário já existe"},
      {&contas::PoliticaAdmin(), "livre", "ocupado@example.com", "usuário já existe"},
      {&contas::PoliticaPainel(), "ocupado", "", "login já existe"},
      {&contas::PoliticaLoja(), "livre", "ocupado@example.com",
       "conflito ao criar usuário (usuario=livre email=ocupado@example.com): "},
  };
  for (const auto& c : cases) {
    auto conta = Conta(c.login, kPlano);
    conta.email = c.email;
    conta.criador = {kRevenda, "revenda"};
    auto r = Criar(*c.p, conta);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(contas::Classificar(r.error()), contas::Falha::Conflito) << r.error().message;
    EXPECT_EQ(r.error().message.substr(0, c.erro.size()), c.erro);
  }
  EXPECT_EQ(Count("usuarios WHERE perfil = 'cliente'"), "1");
  EXPECT_EQ(Count("snapshots_planos"), "0");

  // A deleted account keeps its login.
  E("UPDATE usuarios SET deletado_em = now() WHERE usuario = 'ocupado'");
  auto again = Criar(contas::PoliticaAdmin(), base);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().message, "usuário já existe");
  // Two accounts without e-mail do not conflict.
  auto a = Conta("sem_email1"), b = Conta("sem_email2");
  a.criador = b.criador = {kAdminVelho, "admin"};
  EXPECT_TRUE(Criar(contas::PoliticaAdmin(), a).ok());
  EXPECT_TRUE(Criar(contas::PoliticaAdmin(), b).ok());
}

TEST_F(Contas, ExpiryOutsidePostgresRangeIsDataError) {
  for (const auto* p : {&contas::PoliticaAdmin(), &contas::PoliticaPainel()}) {
    auto c = Conta("cli_longe", kPlano);
    c.dias = 2147483647;
    c.criador = {kRevenda, "revenda"};
    auto r = Criar(*p, c);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(contas::Classificar(r.error()), contas::Falha::DadoInvalido) << r.error().code << r.error().message;
    EXPECT_EQ(Count("usuarios WHERE usuario = 'cli_longe'"), "0");
  }
}

class Atualizacao : public Contas {
 protected:
  std::string Cliente(const contas::Politica& p, const std::string& login, const std::string& plano) {
    auto c = Conta(login, plano);
    c.limite_conexoes = 2;
    c.dias = 10;
    c.criador = {kRevenda, "revenda"};
    auto r = Criar(p, c);
    EXPECT_TRUE(r.ok()) << r.error().message;
    return r->id;
  }
  utils::Result<contas::ClienteAtualizado> Atualizar(const contas::Politica& p, const std::string& id,
                                                     const contas::MudancaCliente& m) {
    return Tx([&](pqxx::work& w) { return contas::AtualizarCliente(w, p, id, m); });
  }
};

TEST_F(Atualizacao, EmptyPlanAndLimitPerPolicy) {
  const std::string a = Cliente(contas::PoliticaAdmin(), "upd_admin", kPlano);
  const std::string p = Cliente(contas::PoliticaPainel(), "upd_painel", kPlano);
  contas::MudancaCliente m;
  m.plano_id = "";
  m.limite_conexoes = 0;
  auto ra = Atualizar(contas::PoliticaAdmin(), a, m);
  ASSERT_TRUE(ra.ok()) << ra.error().message;
  EXPECT_EQ(ra->limite_anterior, 2);
  EXPECT_EQ(ra->limite_novo, 0);
  auto rp = Atualizar(contas::PoliticaPainel(), p, m);
  ASSERT_TRUE(rp.ok()) << rp.error().message;
  EXPECT_EQ(rp->limite_novo, 1);
  EXPECT_EQ(Q("SELECT concat_ws('|', plano_id, limite_conexoes) FROM clientes WHERE id = '" + a + "'"),
            std::string(kPlano) + "|0");
  EXPECT_EQ(Q("SELECT concat_ws('|', coalesce(plano_id::text, 'NULL'), limite_conexoes) FROM clientes WHERE id = '" +
              p + "'"),
            "NULL|1");
}

TEST_F(Atualizacao, PlanChangeMovesTheLatestSubscription) {
  const std::string a = Cliente(contas::PoliticaAdmin(), "troca_admin", kPlano);
  const std::string p = Cliente(contas::PoliticaPainel(), "troca_painel", kPlano);
  contas::MudancaCliente m;
  m.plano_id = kPlano2;
  auto ra = Atualizar(contas::PoliticaAdmin(), a, m);
  ASSERT_TRUE(ra.ok()) << ra.error().message;
  ASSERT_TRUE(ra->snapshot_id.has_value());
  EXPECT_EQ(Q("SELECT concat_ws('|', c.plano_id, c.snapshot_plano_id = '" + *ra->snapshot_id + "', a.plano_id) "
              "FROM clientes c JOIN assinaturas_clientes a ON a.cliente_id = c.id WHERE c.id = '" + a + "'"),
            std::string(kPlano2) + "|t|" + kPlano2);
  auto rp = Atualizar(contas::PoliticaPainel(), p, m);
  ASSERT_TRUE(rp.ok()) << rp.error().message;
  EXPECT_FALSE(rp->snapshot_id.has_value());
  EXPECT_EQ(Q("SELECT concat_ws('|', c.plano_id, a.plano_id) FROM clientes c "
              "JOIN assinaturas_clientes a ON a.cliente_id = c.id WHERE c.id = '" + p + "'"),
            std::string(kPlano2) + "|" + kPlano2);
  EXPECT_EQ(Count("snapshots_planos"), "2");  // the admin client's creation and its change

  // A bad plan rolls back the whole update, name included.
  m.nome = "Outro";
  m.plano_id = kPlanoApagado;
  auto bad = Atualizar(contas::PoliticaAdmin(), a, m);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message, "plano não encontrado");
  m.plano_id = "x";
  bad = Atualizar(contas::PoliticaPainel(), p, m);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message, "plano_id inválido");
  EXPECT_EQ(Count("usuarios WHERE nome = 'Outro'"), "0");
}

// Where renewal counts from, on every road: a live subscription from its
// expiry, an expired one from now (made 'ativo' again), and a client without
// an active subscription gets one from now, on its plan or without one.
TEST_F(Atualizacao, RenewalStartingPoints) {
  struct Caso {
    const char* nome;
    const char* plano;    // the client's plan ("" none)
    const char* estado;   // SQL that puts the client's subscriptions in the state
    const char* espera;   // the expected expiry, as SQL
    const char* plano_da_assinatura;  // "plan", "NULL"
  };
  const std::vector<Caso> casos = {
      {"expirada há 10 dias", "plan",
       "UPDATE assinaturas_clientes SET inicia_em = now()::timestamp - interval '40 days', "
       "expira_em = now()::timestamp - interval '10 days', status = 'expirado'",
       "now()::timestamp + interval '5 days'", "plan"},
      {"viva, 10 dias restantes", "plan",
       "UPDATE assinaturas_clientes SET expira_em = now()::timestamp + interval '10 days'",
       "now()::timestamp + interval '15 days'", "plan"},
      {"sem assinatura ativa, com plano", "plan", "UPDATE assinaturas_clientes SET ativo = false",
       "now()::timestamp + interval '5 days'", "plan"},
      {"sem assinatura, sem plano", "", "DELETE FROM assinaturas_clientes",
       "now()::timestamp + interval '5 days'", "NULL"},
  };
  int n = 0;
  for (const auto* pol : {&contas::PoliticaAdmin(), &contas::PoliticaPainel()}) {
    const bool painel = pol == &contas::PoliticaPainel();
    for (const auto& c : casos) {
      const std::string nome = std::string(painel ? "painel " : "admin ") + c.nome;
      const std::string id =
          Cliente(*pol, "renova" + std::to_string(++n), std::string(c.plano).empty() ? "" : kPlano);
      E(std::string(c.estado) + " WHERE cliente_id = '" + id + "'");
      contas::MudancaCliente m;
      m.dias_adicionar = 5;
      auto r = Atualizar(*pol, id, m);
      ASSERT_TRUE(r.ok()) << nome << ": " << r.error().message;
      EXPECT_TRUE(r->dias_aplicados) << nome;
      const std::string plano = std::string(c.plano_da_assinatura) == "plan" ? kPlano : "NULL";
      EXPECT_EQ(Q("SELECT concat_ws('|', coalesce(plano_id::text, 'NULL'), status, "
                  "abs(extract(epoch FROM expira_em - (" + std::string(c.espera) + "))) < 120, "
                  "renovado_em IS NOT NULL) FROM assinaturas_clientes WHERE cliente_id = '" + id + "' AND ativo"),
                // The panels stamp a renewal of an existing subscription.
                plano + "|ativo|t|" + (painel && std::string(c.nome).rfind("sem", 0) != 0 ? "t" : "f"))
          << nome;
    }
  }
}

TEST_F(Atualizacao, DeactivationAndDeletionEndWebSessions) {
  const std::string a = Cliente(contas::PoliticaAdmin(), "sess_admin", kPlano);
  const std::string p = Cliente(contas::PoliticaPainel(), "sess_painel", kPlano);
  E("INSERT INTO sessions (id, user_id, expires_at) VALUES ('s1', '" + a + "', now() + interval '1 day'), "
            "('s2', '" + p + "', now() + interval '1 day'), ('s3', '" + kRevenda + "', now() + interval '1 day')");
  contas::MudancaCliente m;
  m.ativo = false;
  auto ra = Atualizar(contas::PoliticaAdmin(), a, m);
  ASSERT_TRUE(ra.ok());
  EXPECT_TRUE(ra->desativado);
  EXPECT_EQ(Count("sessions WHERE user_id = '" + a + "'"), "0");
  auto rp = Atualizar(contas::PoliticaPainel(), p, m);
  ASSERT_TRUE(rp.ok());
  EXPECT_EQ(Count("sessions WHERE user_id = '" + p + "'"), "1");

  auto del = Tx([&](pqxx::work& w) { return contas::ExcluirConta(w, p, "cliente"); });
  ASSERT_TRUE(del.ok());
  EXPECT_TRUE(*del);
  EXPECT_EQ(Count("sessions"), "1");
  EXPECT_EQ(Q("SELECT concat_ws('|', ativo, deletado_em IS NOT NULL) FROM usuarios WHERE id = '" + p + "'"), "f|t");
  del = Tx([&](pqxx::work& w) { return contas::ExcluirConta(w, p, "cliente"); });
  ASSERT_TRUE(del.ok());
  EXPECT_FALSE(*del);
  // Another role's account is not touched.
  del = Tx([&](pqxx::work& w) { return contas::ExcluirConta(w, kRevenda, "cliente"); });
  ASSERT_TRUE(del.ok());
  EXPECT_FALSE(*del);
  EXPECT_EQ(Count("sessions WHERE user_id = '" + std::string(kRevenda) + "'"), "1");

  auto viva = Tx([&](pqxx::work& w) { return contas::ContaViva(w, a, "cliente"); });
  ASSERT_TRUE(viva.ok());
  EXPECT_TRUE(*viva);
  for (const std::string& id : {p, std::string(kRevenda), std::string("nao-e-uuid")}) {
    viva = Tx([&](pqxx::work& w) { return contas::ContaViva(w, id, "cliente"); });
    ASSERT_TRUE(viva.ok());
    EXPECT_FALSE(*viva) << id;
  }
}

// The whole list written in ranges of ids, on several connections at once,
// is the list read whole: the same rows, fields and order, however many
// ranges; and each row is the one a single account's read gives. The ids
// spread over every range; creation times are shared, apart by a
// microsecond, or fall in the night summer time ends; some accounts have
// several subscriptions, inactive ones, none, or a deleted plan.
TEST_F(Contas, ListWrittenInRangesIsTheListRead) {
  E("INSERT INTO usuarios (id, nome, usuario, senha_hash, perfil, ativo, criado_em, deletado_em)"
    " SELECT md5('f' || g)::uuid, 'Faixa \"' || g, 'f' || g, 'h',"
    "  CASE WHEN g % 13 = 0 THEN 'revenda' ELSE 'cliente' END::perfil_usuario, g % 6 <> 0,"
    "  CASE WHEN g % 5 = 0 THEN timestamp '2026-10-25 02:30:00' + (g % 3) * interval '20 minutes'"
    "  ELSE timestamp '2026-03-01 10:00:00' + (g % 9) * interval '1 hour' + (g % 4) * interval '1 microsecond' END,"
    "  CASE WHEN g % 10 = 0 THEN now() END"
    " FROM generate_series(1, 240) g;"
    "INSERT INTO clientes (id, plano_id, limite_conexoes, criado_por_id, criado_por_tipo)"
    " SELECT md5('f' || g)::uuid, CASE g % 3 WHEN 0 THEN NULL WHEN 1 THEN '" + std::string(kPlano) +
    "'::uuid ELSE '" + kPlanoApagado + "'::uuid END, 1 + g % 4, '" + kAdminNovo + "', 'admin'"
    " FROM generate_series(1, 240) g WHERE g % 13 <> 0;"
    "INSERT INTO assinaturas_clientes (cliente_id, plano_id, inicia_em, expira_em, ativo)"
    " SELECT md5('f' || g)::uuid, NULL::uuid, now() - interval '40 days', now() + ((g % 9) - 4) * interval '1 day', g % 7 <> 0"
    " FROM generate_series(1, 240) g WHERE g % 13 <> 0 AND g % 8 <> 0"
    " UNION ALL SELECT md5('f' || g)::uuid, NULL, now() - interval '90 days', now() - interval '50 days', true"
    " FROM generate_series(1, 240, 3) g WHERE g % 13 <> 0");
  auto linha = [](const contas::LinhaCliente& l) {
    return utils::Format("%s|%s|%s|%s|%d|%lld|%s|%s|%lld|%d|%s|%s", l.id.c_str(), l.nome.c_str(), l.login.c_str(),
                         l.email.c_str(), l.ativo,
                         static_cast<long long>(l.criado_em.time_since_epoch().count()), l.plano.c_str(),
                         l.plano_id.c_str(),
                         l.expira_em ? static_cast<long long>(l.expira_em->time_since_epoch().count()) : -1LL,
                         l.limite_conexoes, l.criado_em_br.c_str(), l.expira_em_br.c_str());
  };
  auto lidas = Tx([](pqxx::work& w) { return contas::ListarClientes(w); });
  ASSERT_TRUE(lidas.ok()) << lidas.error().message;
  ASSERT_GT(lidas->size(), 150u);
  std::string esperado = "[";
  std::string ids;
  for (size_t i = 0; i < lidas->size(); ++i) {
    const auto& l = (*lidas)[i];
    esperado += (i ? "\n" : "") + linha(l);
    ids += (i ? "," : "") + l.id;
    auto uma = Tx([&](pqxx::work& w) { return contas::ListarClientes(w, l.id); });
    ASSERT_TRUE(uma.ok() && uma->size() == 1u) << l.id;
    EXPECT_EQ(linha(uma->front()), linha(l));
  }
  esperado += "]";
  EXPECT_EQ(ids, Q("SELECT string_agg(id::text, ',' ORDER BY criado_em DESC, id) FROM usuarios"
                   " WHERE perfil = 'cliente' AND deletado_em IS NULL"));

  for (int faixas : {1, 2, 3, 4, 7, 16}) {
    auto escrita = contas::EscreverClientes(
        P(), utils::Deadline::In(std::chrono::seconds(60)), faixas,
        [&](const contas::LinhaCliente& l, std::string& out) { out += linha(l); }, "[", '\n', "]");
    ASSERT_TRUE(escrita.ok()) << escrita.error().message;
    EXPECT_EQ(*escrita, esperado) << faixas << " ranges";
  }
  // No client at all: only the brackets.
  E("UPDATE usuarios SET deletado_em = now() WHERE perfil = 'cliente'");
  auto vazia = contas::EscreverClientes(
      P(), utils::Deadline::In(std::chrono::seconds(60)), 4,
      [&](const contas::LinhaCliente& l, std::string& out) { out += linha(l); }, "[", ',', "]\n");
  ASSERT_TRUE(vazia.ok()) << vazia.error().message;
  EXPECT_EQ(*vazia, "[]\n");
}

TEST_F(Contas, ImportWriters) {
  // A taken e-mail is dropped; the row goes in without it.
  E(std::string("UPDATE usuarios SET email = 'dono@example.com' WHERE id = '") + kRevenda + "'");
  contas::ContaImportada c;
  c.usuario = c.nome = "importado";
  c.email = "dono@example.com";
  c.senha_hash = "";
  c.perfil = "cliente";
  auto run = [&](auto fn) { return P().Run(utils::Deadline::In(std::chrono::seconds(30)), fn); };
  auto r = run([&](pqxx::nontransaction& t) { return contas::ImportarUsuario(t, c); });
  ASSERT_TRUE(r.ok());
  ASSERT_TRUE(r->ok()) << r->error().message;
  EXPECT_TRUE((*r)->criado);
  EXPECT_TRUE((*r)->email_descartado);
  const std::string id = (*r)->id;
  EXPECT_EQ(Q("SELECT concat_ws('|', coalesce(email, 'NULL'), senha_hash LIKE '$argon2id$v=19$%', "
              "coalesce(criado_por::text, 'NULL')) FROM usuarios WHERE id = '" + id + "'"),
            "NULL|t|NULL");

  // Known login: the Argon2id hash stays, a missing e-mail is filled.
  c.id_existente = id;
  c.email = "novo@example.com";
  c.senha_hash = "$argon2id$v=19$m=65536,t=3,p=2$b3V0cm8$b3V0cm8";
  c.ativo = false;
  r = run([&](pqxx::nontransaction& t) { return contas::ImportarUsuario(t, c); });
  ASSERT_TRUE(r.ok() && r->ok());
  EXPECT_FALSE((*r)->criado);
  EXPECT_EQ(Q("SELECT concat_ws('|', email, senha_hash LIKE '%b3V0cm8$b3V0cm8', ativo) FROM usuarios WHERE id = '" +
              id + "'"),
            "novo@example.com|f|f");

  contas::Criador criador{kAdminVelho, "admin"};
  auto st = run([&](pqxx::nontransaction& t) { return contas::ImportarCliente(t, id, kPlano, 0, criador, true); });
  ASSERT_TRUE(st.ok() && st->ok());
  st = run([&](pqxx::nontransaction& t) { return contas::ImportarCliente(t, id, "", 5, {kRevenda, "revenda"}, false); });
  ASSERT_TRUE(st.ok() && st->ok());
  EXPECT_EQ(Q("SELECT concat_ws('|', plano_id, limite_conexoes, ativo, criado_por_id, criado_por_tipo) "
              "FROM clientes WHERE id = '" + id + "'"),
            std::string(kPlano) + "|5|f|" + kAdminVelho + "|admin");

  const auto agora = std::chrono::system_clock::now();
  auto sub = [&](Instante ini, Instante fim, const char* status) {
    auto s = run([&](pqxx::nontransaction& t) { return contas::ImportarAssinatura(t, id, kPlano, ini, fim, status); });
    ASSERT_TRUE(s.ok() && s->ok()) << (s.ok() ? s->error().message : s.error().message);
  };
  sub(agora - hours(24 * 10), agora + hours(24 * 20), "ativo");
  sub(agora - hours(24 * 5), agora + hours(24 * 3), "expirado");  // earlier expiry: kept, status replaced
  EXPECT_EQ(Q("SELECT concat_ws('|', count(*), max(status::text), "
              "abs(extract(epoch FROM max(expira_em) - (now()::timestamp + interval '20 days'))) < 60) "
              "FROM assinaturas_clientes WHERE cliente_id = '" + id + "'"),
            "1|expirado|t");
}

}  // namespace

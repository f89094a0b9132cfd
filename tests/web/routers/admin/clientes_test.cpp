// Client accounts through the real program.
#include <regex>

#include "internal/utils/json_text.hpp"

#include "web/routers/admin/admin_support.hpp"

namespace admintest {
namespace {

using nlohmann::json;

// Drives the admin client endpoints over HTTP and checks the answers against the rows they leave
// in PostgreSQL. The fixture seeds one live plan and one soft-deleted plan, and the tests use the
// two ids to tell a usable plan from a refused one. Api sends a request and hands back status,
// text and parsed JSON, while Exec and Q change and read the database directly. Lifecycle is one
// long sequence whose later steps start from the state the earlier ones left, so its order
// matters.
const char* kPlano = "d0000000-0000-4000-8000-000000000001";
const char* kPlanoApagado = "d0000000-0000-4000-8000-000000000002";

class Clientes : public AdminAPI {
 protected:
  // The live plan allows 2 connections and 30 days. Lifecycle asks for 3 and 10 under that plan,
  // so a value taken from the plan instead of the request would show. The second plan differs by
  // its deletado_em, which is what makes requests naming it fail.
  void SetUp() override {
    AdminAPI::SetUp();
    Exec(std::string("INSERT INTO planos (id, nome, maximo_conexoes, maximo_dias) VALUES ('") + kPlano +
         "', 'Ouro', 2, 30); INSERT INTO planos (id, nome, deletado_em) VALUES ('" + kPlanoApagado +
         "', 'Velho', now())");
  }
};

// The list is newest first and, between accounts created in the same
// microsecond, by id: the database's own "ORDER BY criado_em DESC, id".
// Some rows share a creation time, one has microseconds, deleted accounts
// and other roles are left out.
TEST_F(Clientes, ListIsNewestFirstThenById) {
  // The two remainders give 7 * 3 = 21 distinct creation times for 120 rows, so ties are certain:
  // g = 2 and g = 23 both get 12:00:00.000002 and only their md5 ids can order them. Multiples of
  // 17 become resellers (7 rows) and multiples of 11 are deleted (10 rows), with no overlap below
  // 187.
  Exec("INSERT INTO usuarios (id, nome, usuario, senha_hash, perfil, criado_em, deletado_em)"
       " SELECT md5('o' || g)::uuid, 'Ordem ' || g, 'o' || g, 'x',"
       "  CASE WHEN g % 17 = 0 THEN 'revenda' ELSE 'cliente' END::perfil_usuario,"
       "  timestamp '2026-03-01 10:00:00' + (g % 7) * interval '1 hour' + (g % 3) * interval '1 microsecond',"
       "  CASE WHEN g % 11 = 0 THEN now() END"
       " FROM generate_series(1, 120) g;"
       "INSERT INTO clientes (id, criado_por_id, criado_por_tipo)"
       " SELECT id, '" + std::string(kAdminID) + "', 'admin' FROM usuarios WHERE usuario LIKE 'o%' AND perfil = 'cliente'");
  auto l = Api("GET", "/api/admin/clientes");
  ASSERT_EQ(l.status, 200) << l.body;
  std::vector<std::string> got;
  for (const auto& c : l.json) got.push_back(c["id"]);
  // PostgreSQL builds the expected order with its own uuid comparison, so the test does not repeat
  // the sorting rule in C++.
  const std::string want = Q(
      "SELECT string_agg(id::text, ',' ORDER BY criado_em DESC, id) FROM usuarios"
      " WHERE perfil = 'cliente' AND deletado_em IS NULL");
  std::string joined;
  // The comma goes in front of every id but the first, to match the separator of string_agg.
  for (const auto& id : got) joined += (joined.empty() ? "" : ",") + id;
  EXPECT_EQ(joined, want);
  // 120 - 7 - 10 leaves 103 live clients. The lower bound keeps the comparison above from passing
  // on an almost empty list.
  EXPECT_GT(got.size(), 90u);
}

TEST_F(Clientes, Lifecycle) {
  auto r = Api("POST", "/api/admin/clientes",
               json{{"nome", "Ana"}, {"usuario", "ana"}, {"senha", "123456"}, {"plano_id", kPlano},
                    {"limite_conexoes", 3}, {"dias", 10}}
                   .dump());
  ASSERT_EQ(r.status, 201) << r.body;
  EXPECT_EQ(r.content_type, "application/json");
  EXPECT_EQ(r.json["message"], "cliente criado");
  const std::string id = r.json["id"];
  // The 10 days come from the request, not from the plan's 30. concat_ws skips nulls, so coalesce
  // is needed to make the empty usuarios.criado_por visible; the creator is recorded in clientes
  // instead.
  EXPECT_EQ(Q("SELECT concat_ws('|', c.criado_por_id, c.criado_por_tipo, c.snapshot_plano_id IS NOT NULL, "
              "a.expira_em - a.inicia_em, coalesce(u.criado_por::text, 'NULL')) FROM clientes c "
              "JOIN usuarios u USING (id) JOIN assinaturas_clientes a ON a.cliente_id = c.id WHERE c.id = '" + id +
              "'"),
            std::string(kAdminID) + "|admin|t|10 days|NULL");

  // Without a plan: a subscription without a plan for its days (30 by
  // default), so it is listed "ativo" with that expiry and can connect.
  auto s = Api("POST", "/api/admin/clientes", R"({"nome":"Bia <b>&amp; ção","usuario":"bia","senha":"ção12","dias":0})");
  ASSERT_EQ(s.status, 201) << s.body;  // 6 bytes in UTF-8
  const std::string sem = s.json["id"];

  auto l = Api("GET", "/api/admin/clientes");
  ASSERT_EQ(l.status, 200);
  ASSERT_EQ(l.json.size(), 2u);
  // Written as the API writes every answer (sorted keys, <, > and & escaped).
  EXPECT_EQ(l.body, utils::EncodeJSON(l.json) + "\n");
  EXPECT_NE(l.body.find("Bia \\u003cb\\u003e\\u0026amp; ção"), std::string::npos) << l.body;
  // Bia was created after Ana, so the newest-first order puts her at index 0.
  EXPECT_EQ(l.json[0]["id"], sem);
  EXPECT_EQ(l.json[0]["status"], "ativo");
  EXPECT_TRUE(std::regex_match(l.json[0]["expiracao"].get<std::string>(), std::regex(R"(\d{2}/\d{2}/\d{4})")));
  EXPECT_EQ(Q("SELECT concat_ws('|', coalesce(plano_id::text, 'NULL'), expira_em - inicia_em) FROM "
              "assinaturas_clientes WHERE cliente_id = '" + sem + "'"),
            "NULL|30 days");
  EXPECT_EQ(l.json[0]["plano"], "");
  // No limit was sent, and without one the account gets a single connection.
  EXPECT_EQ(l.json[0]["conexoes"], 1);
  const auto& a = l.json[1];
  EXPECT_EQ(a["login"], "ana");
  EXPECT_EQ(a["plano"], "Ouro");
  EXPECT_EQ(a["planoId"], kPlano);
  EXPECT_EQ(a["conexoes"], 3);
  EXPECT_EQ(a["status"], "ativo");
  EXPECT_TRUE(std::regex_match(a["expiracao"].get<std::string>(), std::regex(R"(\d{2}/\d{2}/\d{4})")));
  const char* cores[] = {"ab", "bc", "ca"};
  // The colour is chosen by the character code of the id's first digit: '0' is 48, 48 % 3 = 0,
  // which gives "ab", and 'a' is 97, remainder 1, which gives "bc".
  EXPECT_EQ(a["cor"], cores[static_cast<unsigned char>(id[0]) % 3]);
  // Reading one client must give exactly the object the list holds for it, so a field added to one
  // answer has to be added to the other.
  EXPECT_EQ(Api("GET", "/api/admin/clientes/" + id).json, a);

  // Status words: one day left, then expired (strict bounds).
  Exec("UPDATE assinaturas_clientes SET expira_em = now()::timestamp + interval '47 hours' WHERE cliente_id = '" +
       id + "'");
  EXPECT_EQ(Api("GET", "/api/admin/clientes/" + id).json["status"], "expira2d");
  // The start moves back as well, so that the subscription still begins before it ends.
  Exec("UPDATE assinaturas_clientes SET inicia_em = now()::timestamp - interval '40 days', "
       "expira_em = now()::timestamp - interval '10 days' WHERE cliente_id = '" + id + "'");
  EXPECT_EQ(Api("GET", "/api/admin/clientes/" + id).json["status"], "expirado");
  // Five days added to an expiry ten days back count from now.
  ASSERT_EQ(Api("PUT", "/api/admin/clientes/" + id, R"({"dias_adicionar":5})").status, 200);
  EXPECT_EQ(Api("GET", "/api/admin/clientes/" + id).json["status"], "ativo");
  // The server took its own now() a little earlier than this query does, hence the tolerance of 60
  // seconds.
  EXPECT_EQ(Q("SELECT abs(extract(epoch FROM expira_em - (now()::timestamp + interval '5 days'))) < 60 "
              "FROM assinaturas_clientes WHERE cliente_id = '" + id + "'"),
            "t");

  // A connection limit below 1 is refused.
  for (const char* b : {R"({"limite_conexoes":0})", R"({"limite_conexoes":-3})"}) {
    auto x = Api("PUT", "/api/admin/clientes/" + id, b);
    EXPECT_EQ(x.status, 400) << b;
    EXPECT_EQ(x.Erro(), "limite_conexoes deve ser no mínimo 1") << b;
  }
  // Update: name, limit, an empty plan keeps the plan; inactive.
  auto u = Api("PUT", "/api/admin/clientes/" + id,
               R"({"nome":"Ana Maria","limite_conexoes":2,"plano_id":"","ativo":false,"senha":"novasenha"})");
  ASSERT_EQ(u.status, 200) << u.body;
  EXPECT_EQ(u.body, "{\"message\":\"cliente atualizado\"}\n");
  auto g = Api("GET", "/api/admin/clientes/" + id);
  EXPECT_EQ(g.json["nome"], "Ana Maria");
  EXPECT_EQ(g.json["conexoes"], 2);
  EXPECT_EQ(g.json["planoId"], kPlano);
  // The subscription still has about five days to run, so "inativo" shows that the account's
  // switch outranks the expiry.
  EXPECT_EQ(g.json["status"], "inativo");
  // A change of password needs the client role's 6 bytes, as a new account.
  EXPECT_EQ(Api("PUT", "/api/admin/clientes/" + id, R"({"senha":"12345"})").Erro(),
            "senha precisa ter mínimo 6 caracteres");

  // A deleted plan hides the plan in the list.
  Exec(std::string("UPDATE planos SET deletado_em = now() WHERE id = '") + kPlano + "'");
  g = Api("GET", "/api/admin/clientes/" + id);
  EXPECT_EQ(g.json["plano"], "");
  EXPECT_EQ(g.json["planoId"], "");

  // Deletion: 200 once, then 404; the login stays taken.
  auto d = Api("DELETE", "/api/admin/clientes/" + id);
  ASSERT_EQ(d.status, 200);
  EXPECT_EQ(d.json["message"], "cliente removido");
  EXPECT_EQ(Api("DELETE", "/api/admin/clientes/" + id).Erro(), "cliente não encontrado");
  EXPECT_EQ(Api("GET", "/api/admin/clientes/" + id).Erro(), "cliente não encontrado");
  // An empty object is a valid update body, so the refusal is about the account and not the body.
  EXPECT_EQ(Api("PUT", "/api/admin/clientes/" + id, "{}").Erro(), "cliente não encontrado");
  auto again = Api("POST", "/api/admin/clientes", R"({"nome":"Ana","usuario":"ana","senha":"123456"})");
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(again.Erro(), "usuário já existe");
  // Only Bia is left: the deleted account is hidden and the refused creation added nothing.
  EXPECT_EQ(Api("GET", "/api/admin/clientes").json.size(), 1u);
}

TEST_F(Clientes, RefusalsLeaveNothing) {
  // This account holds the login for the duplicate case. It has no plan, which is why the snapshot
  // count further down must be 0.
  ASSERT_EQ(Api("POST", "/api/admin/clientes", R"({"nome":"X","usuario":"tomado","senha":"123456"})").status, 201);
  struct Case {
    std::string body;
    int status;
    std::string erro;
  };
  // These are valid fields without the braces, so that a case can append one bad field and be
  // refused for that field alone.
  const std::string u = R"("nome":"N","usuario":"novo","senha":"123456")";
  // "çç1" is 2 + 2 + 1 = 5 bytes, one short. A malformed plan id is "inválido", while a
  // well-formed id that is unknown or deleted is "não encontrado". 4294967296 is 2^32 and does not
  // fit 32 bits; 2147483647 does, but that many days is nearly 5.9 million years, past
  // PostgreSQL's timestamp range. With both a taken login and a malformed plan, the login is the
  // error reported.
  const std::vector<Case> cases = {
      {R"({"usuario":"novo","senha":"123456"})", 400, "nome e usuario são obrigatórios"},
      {R"({"nome":"N","usuario":"novo","senha":"12345"})", 400, "senha precisa ter mínimo 6 caracteres"},
      {R"({"nome":"N","usuario":"novo","senha":"çç1"})", 400, "senha precisa ter mínimo 6 caracteres"},
      {"{" + u + R"(,"plano_id":"xyz"})", 400, "plano_id inválido"},
      {"{" + u + R"(,"plano_id":")" + kPlanoApagado + R"("})", 400, "plano não encontrado"},
      {"{" + u + R"(,"plano_id":"d0000000-0000-4000-8000-0000000000ff"})", 400, "plano não encontrado"},
      {"{" + u + R"(,"limite_conexoes":2.5})", 400, "body inválido"},
      {"{" + u + R"(,"dias":4294967296})", 400, "body inválido"},
      {"{" + u + R"(,"plano_id":")" + kPlano + R"(","dias":2147483647})", 400, "body inválido"},
      {R"({"nome":")" + std::string(101, 'n') + R"(","usuario":"novo","senha":"123456"})", 400, "body inválido"},
      {R"({"nome":"N","usuario":"tomado","senha":"123456","plano_id":"xyz"})", 409, "usuário já existe"},
      {"nope", 400, "body inválido"},
      {"{" + u + R"(,"limite_conexoes":0})", 400, "limite_conexoes deve ser no mínimo 1"},
      {"{" + u + R"(,"limite_conexoes":-3})", 400, "limite_conexoes deve ser no mínimo 1"},
  };
  for (const auto& c : cases) {
    auto r = Api("POST", "/api/admin/clientes", c.body);
    EXPECT_EQ(r.status, c.status) << c.body << " -> " << r.body;
    EXPECT_EQ(r.Erro(), c.erro) << c.body;
  }
  // A body over the panel's 1 MiB cap.
  auto grande = Api("POST", "/api/admin/clientes",
                    R"({"nome":")" + std::string(1100000, 'n') + R"(","usuario":"grande","senha":"123456"})");
  EXPECT_EQ(grande.status, 400);
  EXPECT_EQ(grande.Erro(), "body inválido");
  EXPECT_EQ(Q("SELECT count(*) FROM usuarios WHERE perfil = 'cliente'"), "1");
  // The case with the huge dias named a live plan, so a snapshot written before its failure and
  // not rolled back would be counted here.
  EXPECT_EQ(Q("SELECT count(*) FROM snapshots_planos"), "0");

  // Updates: a bad plan rolls back the whole request.
  const std::string id = Q("SELECT id FROM usuarios WHERE usuario = 'tomado'");
  // The new name is valid by itself; it must not be kept when the plan in the same body is
  // refused.
  auto r = Api("PUT", "/api/admin/clientes/" + id, std::string(R"({"nome":"Mudou","plano_id":")") + kPlanoApagado +
                                                        "\"}");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.Erro(), "plano não encontrado");
  EXPECT_EQ(Q("SELECT nome FROM usuarios WHERE id = '" + id + "'"), "X");
  EXPECT_EQ(Api("PUT", "/api/admin/clientes/xyz", "{}").Erro(), "ID inválido");
  // The administrator's id exists in usuarios but is not a client, so this route must not delete
  // it.
  EXPECT_EQ(Api("DELETE", "/api/admin/clientes/" + std::string(kAdminID)).Erro(), "cliente não encontrado");

  // A plan set later moves the subscription made without a plan (30 days)
  // onto it; days added extend it.
  ASSERT_EQ(Api("PUT", "/api/admin/clientes/" + id, std::string(R"({"plano_id":")") + kPlano + "\"}").status, 200);
  ASSERT_EQ(Api("PUT", "/api/admin/clientes/" + id, R"({"dias_adicionar":3})").status, 200);
  // The plan change left the dates as they were, so the length is the original 30 days plus the 3
  // added, on a single row.
  EXPECT_EQ(Q("SELECT concat_ws('|', plano_id, expira_em - inicia_em) FROM assinaturas_clientes WHERE cliente_id = '" +
              id + "'"),
            std::string(kPlano) + "|33 days");
}

}  // namespace
}  // namespace admintest

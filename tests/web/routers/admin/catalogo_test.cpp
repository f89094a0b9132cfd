// Plans, prices, credit packages and orders through the real program.
#include "web/routers/admin/admin_support.hpp"

namespace admintest {
namespace {

using nlohmann::json;

// Fixed ids let the SQL and the expected texts name the same two resellers.
const char* kRev1 = "b0000000-0000-4000-8000-000000000001";
const char* kRev2 = "b0000000-0000-4000-8000-000000000002";

// Adds two resellers to the administrator's set-up. The base SetUp has to run first, since Exec
// needs the running server, and each usuarios row goes in before the revendas row that shares its
// id. The tests use them as owners of prices and orders and never sign in as them.
class Catalogo : public AdminAPI {
 protected:
  void SetUp() override {
    AdminAPI::SetUp();
    Exec(std::string("INSERT INTO usuarios (id, nome, usuario, senha_hash, perfil) VALUES ('") + kRev1 +
         "', 'R1', 'r1', 'h', 'revenda'), ('" + kRev2 + "', 'R2', 'r2', 'h', 'revenda');" +
         "INSERT INTO revendas (id) VALUES ('" + kRev1 + "'), ('" + kRev2 + "')");
  }
};

// Follows one plan through creation, pricing, update and deletion. The steps build on each other:
// the id from the first request is used to the end, and the list positions rely on the two plans
// created here being the only ones listed.
TEST_F(Catalogo, PlansAndPrices) {
  auto r = Api("POST", "/api/admin/planos", R"({"nome":"Ouro","maximo_dias":30,"maximo_conexoes":0,"tag":"top"})");
  ASSERT_EQ(r.status, 201) << r.body;
  EXPECT_EQ(r.content_type, "application/json");
  EXPECT_EQ(r.json["message"], "plano criado");
  const std::string id = r.json["id"];
  // concat_ws skips NULLs, so coalesce keeps the absent fields visible in their places. The first
  // value is 1 although the request sent 0 connections: the limit is raised on creation.
  EXPECT_EQ(Q("SELECT concat_ws('|', maximo_conexoes, protocolo_ssh, protocolo_v2ray, destaque, ativo, "
              "coalesce(descricao, 'NULL'), coalesce(limite_udp::text, 'NULL')) FROM planos WHERE id = '" + id + "'"),
            "1|f|f|f|t|NULL|NULL");
  // A second plan of the same name is a second plan.
  ASSERT_EQ(Api("POST", "/api/admin/planos", R"({"nome":"Ouro","maximo_dias":7,"download_mbps":10})").status, 201);

  // Shared by the three tables below. An empty erro stands for success, because Erro() returns ""
  // when the reply has no such field.
  struct Case {
    std::string body;
    int status;
    std::string erro;
  };
  // The last row closes its JSON by hand after a tag of 31 characters. Creation answers 409 to it,
  // while the update table further down expects 400 for the same tag.
  const std::vector<Case> criacao = {
      {R"({"nome":"X","maximo_dias":0})", 400, "nome e maximo_dias são obrigatórios"},
      {R"({"maximo_dias":3})", 400, "nome e maximo_dias são obrigatórios"},
      {R"({"nome":"X","maximo_dias":3,"destaque":1})", 400, "body inválido"},
      {R"({"nome":"X","maximo_dias":3,"tag":")" + std::string(31, 't') + "\"}", 409,
       "plano já existe ou dados inválidos"},
  };
  for (const auto& c : criacao) {
    auto a = Api("POST", "/api/admin/planos", c.body);
    EXPECT_EQ(a.status, c.status) << c.body;
    EXPECT_EQ(a.Erro(), c.erro) << c.body;
  }

  // The administrator's price (the oldest live administrator owns it) and two
  // resellers' prices: the plan is listed once, with the administrator's.
  auto p = Api("POST", "/api/admin/planos/" + id + "/preco", R"({"preco":19.9})");
  ASSERT_EQ(p.status, 200) << p.body;
  // The whole text is compared, so key order and the final newline count too. The reply echoes
  // 19.9, while the table gives the price back with two decimals, 19.90.
  EXPECT_EQ(p.body, "{\"message\":\"preço definido\",\"plano_id\":\"" + id + "\",\"preco\":19.9}\n");
  // The request was signed in as chefe, yet the price belongs to the seed's admin. No filter is
  // needed while this is the only price row; the resellers' prices are added afterwards.
  EXPECT_EQ(Q("SELECT u.usuario || '|' || pp.preco FROM precos_planos pp JOIN usuarios u ON u.id = pp.dono_id"),
            "admin|19.90");
  Exec("INSERT INTO precos_planos (plano_id, dono_id, preco) VALUES ('" + id + "', '" + kRev1 + "', 5), ('" + id +
       "', '" + kRev2 + "', 7)");
  auto l = Api("GET", "/api/admin/planos");
  ASSERT_EQ(l.status, 200);
  // The first plan now has three prices, so a plain join would return it three times; two entries
  // show it is listed once. The second plan has no price and is listed with 0.
  ASSERT_EQ(l.json.size(), 2u);
  EXPECT_EQ(l.json[0]["id"], id);
  EXPECT_EQ(l.json[0]["preco_brl"], 19.9);
  EXPECT_EQ(l.json[0]["tag"], "top");
  EXPECT_FALSE(l.json[0].contains("descricao"));
  EXPECT_FALSE(l.json[0].contains("download_mbps"));
  EXPECT_EQ(l.json[1]["preco_brl"], 0);
  EXPECT_EQ(l.json[1]["download_mbps"], 10);
  // A price again replaces it; 0 is a price.
  ASSERT_EQ(Api("POST", "/api/admin/planos/" + id + "/preco", R"({"preco":0})").status, 200);
  EXPECT_EQ(Api("GET", "/api/admin/planos").json[0]["preco_brl"], 0);
  // Refused prices: more than two decimals, a number sent as text, and a negative value.
  const std::vector<Case> precos = {
      {R"({"preco":19.999})", 400, "body inválido"},
      {R"({"preco":"19.90"})", 400, "body inválido"},
      {R"({"preco":-1})", 400, "preço não pode ser negativo"},
  };
  for (const auto& c : precos) {
    auto a = Api("POST", "/api/admin/planos/" + id + "/preco", c.body);
    EXPECT_EQ(a.status, c.status) << c.body;
    EXPECT_EQ(a.Erro(), c.erro) << c.body;
  }

  // Update: the creation's checks, limits raised to 1, texts bounded.
  const std::vector<Case> updates = {
      {R"({"nome":""})", 400, "nome e maximo_dias são obrigatórios"},
      {R"({"maximo_dias":0})", 400, "nome e maximo_dias são obrigatórios"},
      {R"({"tag":")" + std::string(31, 't') + "\"}", 400, "body inválido"},
      {R"({"maximo_conexoes":-4,"descricao":"d","protocolo_udp":true})", 200, ""},
      {R"({})", 200, ""},
  };
  for (const auto& c : updates) {
    auto a = Api("PUT", "/api/admin/planos/" + id, c.body);
    EXPECT_EQ(a.status, c.status) << c.body;
    EXPECT_EQ(a.Erro(), c.erro) << c.body;
  }
  // The name and the 30 days are those of the creation, so the refused updates left no trace and
  // the accepted ones touched just the fields they sent.
  EXPECT_EQ(Q("SELECT concat_ws('|', nome, maximo_dias, maximo_conexoes, descricao, protocolo_udp) FROM planos "
              "WHERE id = '" + id + "'"),
            "Ouro|30|1|d|t");

  // Deletion: hidden, not priced, deleting again is fine.
  ASSERT_EQ(Api("DELETE", "/api/admin/planos/" + id).json["message"], "plano removido");
  ASSERT_EQ(Api("DELETE", "/api/admin/planos/" + id).status, 200);
  EXPECT_EQ(Api("GET", "/api/admin/planos").json.size(), 1u);
  EXPECT_EQ(Api("POST", "/api/admin/planos/" + id + "/preco", R"({"preco":1})").Erro(), "plano não encontrado");
  // An update of a deleted plan answers 200 but writes nothing: the row is still in the table,
  // under its old name.
  EXPECT_EQ(Api("PUT", "/api/admin/planos/" + id, R"({"nome":"Z"})").status, 200);
  EXPECT_EQ(Q("SELECT nome FROM planos WHERE id = '" + id + "'"), "Ouro");
}

// Covers the credit packages: list order and defaults, refused input, and what an existing order
// does to a deletion.
TEST_F(Catalogo, Packages) {
  // The database already holds packages; removing them makes the counts and list positions below
  // exact.
  Exec("DELETE FROM pacotes_credito");
  auto r = Api("POST", "/api/admin/pacotes", R"({"nome":"Mini","creditos":10,"preco_brl":9.9,"ordem":2})");
  ASSERT_EQ(r.status, 201) << r.body;
  EXPECT_EQ(r.json["message"], "pacote criado");
  const std::string id = r.json["id"];
  auto r2 = Api("POST", "/api/admin/pacotes",
                R"({"nome":"Max","creditos":100,"preco_brl":80,"ativo":true,"features":["a","b"],"slug":"max"})");
  ASSERT_EQ(r2.status, 201);
  const std::string id2 = r2.json["id"];

  auto l = Api("GET", "/api/admin/pacotes");
  ASSERT_EQ(l.json.size(), 2u);
  // The second package sent no ordem and sorts as 0, ahead of the first one with 2, so it leads
  // the list although it was created later.
  EXPECT_EQ(l.json[0]["id"], id2);  // ordem 0 first
  EXPECT_EQ(l.json[0]["features"], json::array({"a", "b"}));
  EXPECT_EQ(l.json[0]["slug"], "max");
  // The first package left out ativo and features: it is listed as inactive, with an empty array
  // rather than a missing field.
  EXPECT_EQ(l.json[1]["ativo"], false);
  EXPECT_EQ(l.json[1]["features"], json::array());
  EXPECT_EQ(l.json[1]["preco_brl"], 9.9);
  EXPECT_EQ(l.json[1]["creditos"], 10);
  EXPECT_FALSE(l.json[1].contains("slug"));

  struct Case {
    std::string method, path, body;
    int status;
    std::string erro;
  };
  const std::string pid = "/api/admin/pacotes/" + id;
  // Each POST here must be refused, which the count after the loop relies on. A single PUT is
  // accepted, and its values are read back from the table.
  const std::vector<Case> cases = {
      {"POST", "/api/admin/pacotes", R"({"creditos":1,"preco_brl":1})", 400, "nome é obrigatório"},
      {"POST", "/api/admin/pacotes", R"({"nome":"x","creditos":0,"preco_brl":1})", 400,
       "creditos deve ser maior que zero"},
      {"POST", "/api/admin/pacotes", R"({"nome":"x","creditos":1,"preco_brl":0})", 400,
       "preco_brl deve ser maior que zero"},
      {"POST", "/api/admin/pacotes", R"({"nome":"x","creditos":1.5,"preco_brl":1})", 400, "body inválido"},
      {"POST", "/api/admin/pacotes", R"({"nome":"x","creditos":1,"preco_brl":1.005})", 400, "body inválido"},
      {"POST", "/api/admin/pacotes", R"({"nome":"x","creditos":1,"preco_brl":1,"features":[1]})", 400,
       "body inválido"},
      {"POST", "/api/admin/pacotes", R"({"nome":"x","creditos":1,"preco_brl":1,"slug":")" + std::string(31, 's') +
                                         "\"}",
       400, "body inválido"},
      {"PUT", pid, R"({"creditos":0})", 400, "creditos deve ser maior que zero"},
      {"PUT", pid, R"({"preco_brl":-2})", 400, "preco_brl deve ser maior que zero"},
      {"PUT", pid, R"({"badge":")" + std::string(61, 'b') + "\"}", 400, "body inválido"},
      {"PUT", pid, R"({"preco_brl":12.5,"features":[],"ativo":true})", 200, ""},
      {"PUT", "/api/admin/pacotes/x", "{}", 400, "ID inválido"},
  };
  for (const auto& c : cases) {
    auto a = Api(c.method, c.path, c.body);
    EXPECT_EQ(a.status, c.status) << c.method << " " << c.body << " -> " << a.body;
    EXPECT_EQ(a.Erro(), c.erro) << c.body;
  }
  // Credits stay at 10 because the accepted update did not send them.
  EXPECT_EQ(Q("SELECT concat_ws('|', creditos, preco_brl, features::text, ativo) FROM pacotes_credito WHERE id = '" +
              id + "'"),
            "10|12.50|[]|t");
  // Still the two packages created above: no refused POST left a row behind.
  EXPECT_EQ(Q("SELECT count(*) FROM pacotes_credito"), "2");

  // A public order blocks the deletion; top-up orders do not (they keep
  // their credits and value).
  Exec("INSERT INTO pedidos_publicos (contato_email, pacote_id, valor_brl) VALUES ('a@b.c', '" + id2 + "', 80)");
  Exec("INSERT INTO pedidos_recarga (usuario_id, pacote_id, creditos, valor_brl) VALUES ('" + std::string(kRev1) +
       "', '" + id + "', 10, 9.90)");
  auto d = Api("DELETE", "/api/admin/pacotes/" + id2);
  EXPECT_EQ(d.status, 409);
  EXPECT_EQ(d.Erro(), "pacote em uso: há pedidos da loja para este pacote; desative-o em vez de excluir");
  auto d2 = Api("DELETE", "/api/admin/pacotes/" + id);
  EXPECT_EQ(d2.status, 200);
  EXPECT_EQ(d2.json["message"], "pacote removido");
  // The top-up order outlives its package: the reference becomes NULL, while the credits and the
  // value stay as they were.
  EXPECT_EQ(Q("SELECT concat_ws('|', coalesce(pacote_id::text, 'NULL'), creditos, valor_brl) FROM pedidos_recarga"),
            "NULL|10|9.90");
  EXPECT_EQ(Q("SELECT count(*) FROM pacotes_credito"), "1");
}

// Covers both order lists and the one-way change of a top-up order from pending to paid or
// cancelled.
TEST_F(Catalogo, Orders) {
  // 105 top-up orders a minute apart: the list holds the 100 newest.
  Exec(std::string("INSERT INTO pedidos_recarga (usuario_id, creditos, valor_brl, criado_em) "
                   "SELECT '") + kRev1 + "', g, g * 0.5, now()::timestamp - make_interval(mins => g) "
                   "FROM generate_series(1, 105) g");
  auto l = Api("GET", "/api/admin/pedidos");
  ASSERT_EQ(l.status, 200);
  // Order g is g minutes old and carries g credits, so its credits tell its place: index 0 holds
  // 1, index 99 holds 100, and 101 to 105 fall off the end.
  ASSERT_EQ(l.json.size(), 100u);
  EXPECT_EQ(l.json[0]["creditos"], 1);
  EXPECT_EQ(l.json[0]["valor_brl"], 0.5);
  EXPECT_EQ(l.json[0]["revenda"], "r1");
  EXPECT_EQ(l.json[0]["status"], "pendente");
  EXPECT_EQ(l.json[0]["aprovado_em"], "");
  EXPECT_EQ(l.json[99]["creditos"], 100);

  // Credits are unique among these orders, so they serve to look up an id.
  const std::string p1 = Q("SELECT id FROM pedidos_recarga WHERE creditos = 3");
  auto a = Api("PUT", "/api/admin/pedidos/" + p1 + "/aprovar");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.body, "{\"creditos_adicionados\":3,\"message\":\"pedido aprovado\"}\n");
  // Approval records one credit transaction to the reseller that points back to the order. It has
  // no sender, and coalesce keeps that NULL visible in the joined text.
  EXPECT_EQ(Q("SELECT concat_ws('|', para_usuario_id, valor, tipo, referencia_id, "
              "coalesce(de_usuario_id::text, 'NULL'), observacao) FROM transacoes_credito"),
            std::string(kRev1) + "|3|compra|" + p1 + "|NULL|recarga aprovada pelo admin");
  EXPECT_EQ(Q("SELECT status || '|' || (aprovado_em IS NOT NULL) FROM pedidos_recarga WHERE id = '" + p1 + "'"),
            "pago|true");
  // An order can be approved once. The second approval and the later cancellation both answer 404,
  // and the count of 1 below proves that the credits were not given twice.
  auto again = Api("PUT", "/api/admin/pedidos/" + p1 + "/aprovar");
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(again.Erro(), "pedido não encontrado ou já processado");
  EXPECT_EQ(Api("PUT", "/api/admin/pedidos/" + p1 + "/cancelar").status, 404);
  EXPECT_EQ(Q("SELECT count(*) FROM transacoes_credito"), "1");
  // The order with 3 credits is still at index 2: approval changes its status, not its place in
  // the list.
  EXPECT_EQ(Api("GET", "/api/admin/pedidos").json[2]["status"], "pago");

  // The other direction: once cancelled, an order can be neither cancelled again nor approved.
  const std::string p2 = Q("SELECT id FROM pedidos_recarga WHERE creditos = 4");
  auto c = Api("PUT", "/api/admin/pedidos/" + p2 + "/cancelar");
  EXPECT_EQ(c.status, 200);
  EXPECT_EQ(c.json["message"], "pedido cancelado");
  EXPECT_EQ(Api("PUT", "/api/admin/pedidos/" + p2 + "/cancelar").status, 404);
  EXPECT_EQ(Api("PUT", "/api/admin/pedidos/" + p2 + "/aprovar").status, 404);
  EXPECT_EQ(Api("PUT", "/api/admin/pedidos/x/aprovar").Erro(), "ID inválido");

  // The store's package orders: newest first, at most 100, owner only when set.
  const std::string pac = Q("SELECT id FROM pacotes_credito ORDER BY ordem LIMIT 1");
  const std::string nome = Q("SELECT nome FROM pacotes_credito WHERE id = '" + pac + "'");
  // 101 orders, one more than the list returns, with the minute of age in the address: c1 is the
  // newest and c101 is cut off.
  Exec("INSERT INTO pedidos_publicos (contato_email, pacote_id, valor_brl, criado_em) SELECT 'c' || g || '@x.y', '" +
       pac + "', 10.5, now()::timestamp - make_interval(mins => g) FROM generate_series(1, 101) g");
  // c2 is the second newest, so the order with an owner is at index 1 and the one at index 0 has
  // none.
  Exec("UPDATE pedidos_publicos SET dono_id = '" + std::string(kRev2) + "' WHERE contato_email = 'c2@x.y'");
  auto pl = Api("GET", "/api/admin/pedidos-publicos");
  ASSERT_EQ(pl.json.size(), 100u);
  EXPECT_EQ(pl.json[0]["contato_email"], "c1@x.y");
  EXPECT_EQ(pl.json[0]["pacote"], nome);
  EXPECT_EQ(pl.json[0]["valor_brl"], 10.5);
  const std::string o1 = pl.json[0]["id"], o2 = pl.json[1]["id"];
  auto g1 = Api("GET", "/api/admin/pedidos-publicos/" + o1);
  ASSERT_EQ(g1.status, 200);
  EXPECT_FALSE(g1.json.contains("dono_id"));
  EXPECT_EQ(g1.json["status"], "pendente");
  EXPECT_EQ(Api("GET", "/api/admin/pedidos-publicos/" + o2).json["dono_id"], kRev2);
  // A reseller's id is well formed but belongs to no order, so the answer is "not found" rather
  // than the invalid id error that "x" gets above.
  EXPECT_EQ(Api("GET", "/api/admin/pedidos-publicos/" + std::string(kRev1)).Erro(), "pedido não encontrado");
}

}  // namespace
}  // namespace admintest

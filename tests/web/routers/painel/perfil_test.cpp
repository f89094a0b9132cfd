// The reseller's profile and showcase routes on the real program: values
// are checked, stored in the account and its revendas row, and come back in
// the dashboard's "config" and "landing" objects.
#include <gtest/gtest.h>

#include "painel_helpers.hpp"

namespace {

using namespace paineltest;

// Drives the reseller's config and landing PUT routes through a table of refused bodies and then
// through accepted ones, reading the result both from SQL and from the dashboard. The refused part
// must leave a one-string snapshot of the account and the password hash untouched. The accepted
// part builds on itself: later steps rely on the name, the colour and the password that earlier
// ones stored. A second login of the same reseller is kept open throughout, to see which password
// changes end other sessions.
TEST(PainelPerfil, ProfileAndShowcaseAreCheckedStoredAndShown) {
  Panels p;
  p.Exec("UPDATE usuarios SET email = 'tomado@exemplo.com' WHERE id = '" + kRev2 + "';"
         "UPDATE revendas SET config_painel = '{\"outra\": 1}' WHERE id = '" + kRev + "'");
  struct Case {
    std::string path;
    json body;
    int status;
    std::string erro;
  };
  const std::string cfg = "/api/revenda/config", land = "/api/revenda/landing";
  // Lengths sit one past the limit: 101 for 100, 501 for 500, and a password of 5 for a minimum of
  // 6. The password rows carry a valid new name or a taken e-mail, so a route that wrote the
  // profile before checking the password would show up in the snapshot.
  const std::vector<Case> refused = {
      {cfg, json{{"nome", ""}}, 400, "nome é obrigatório"},
      {cfg, json{{"nome", std::string(101, 'n')}}, 400, "nome inválido (até 100 caracteres)"},
      {cfg, json{{"nome", "a\nb"}}, 400, "nome inválido (até 100 caracteres)"},
      {cfg, json{{"email", "sem-arroba.com"}}, 400, "e-mail inválido"},
      {cfg, json{{"email", "a@b"}}, 400, "e-mail inválido"},
      {cfg, json{{"email", "@exemplo.com"}}, 400, "e-mail inválido"},
      {cfg, json{{"email", "Tomado@Exemplo.com"}}, 409, "e-mail já está em uso"},
      {cfg, json{{"webhook_url", "ftp://h/x"}}, 400, "webhook_url inválida (use um endereço http:// ou https://)"},
      {cfg, json{{"webhook_url", "https:///x"}}, 400, "webhook_url inválida (use um endereço http:// ou https://)"},
      {cfg, json{{"webhook_url", "https://h/a b"}}, 400, "webhook_url inválida (use um endereço http:// ou https://)"},
      {cfg, json{{"cor_destaque", "#12345g"}}, 400, "cor_destaque inválida (use #rrggbb)"},
      {land, json{{"cor_destaque", "red"}}, 400, "cor_destaque inválida (use #rrggbb)"},
      {land, json{{"mensagem_boas_vindas", std::string(501, 'm')}}, 400,
       "mensagem_boas_vindas muito longa (até 500 caracteres)"},
      {land, json{{"ativa", "sim"}}, 400, "body inválido"},
      {land, json::array(), 400, "body inválido"},
      // The settings form with a password change: all or nothing.
      {cfg, json{{"nome", "Outro Nome"}, {"senha_atual", "errada-1"}, {"senha", "nova-senha-1"}}, 401,
       "senha atual incorreta"},
      {cfg, json{{"nome", "Outro Nome"}, {"senha", "nova-senha-1"}}, 401, "senha atual incorreta"},
      {cfg, json{{"nome", "Outro Nome"}, {"senha_atual", kSenha}, {"senha", "12345"}}, 400,
       "senha mínimo 6 caracteres"},
      {cfg, json{{"nome", "Outro Nome"}, {"senha_atual", kSenha}, {"senha", kSenha}}, 400,
       "a nova senha deve ser diferente da atual"},
      {cfg, json{{"email", "Tomado@Exemplo.com"}, {"senha_atual", kSenha}, {"senha", "nova-senha-1"}}, 409,
       "e-mail já está em uso"},
      {cfg, json{{"nome", "Outro Nome"}, {"senha_atual", kSenha}, {"senha", 12345678}}, 400, "body inválido"},
  };
  // COALESCE is needed because joining NULL with || makes the whole string NULL, which would hide
  // the other columns.
  const std::string estado =
      "SELECT u.nome || '|' || COALESCE(u.email, '') || '|' || r.landing_page_ativa::text || '|' || "
      "COALESCE(r.config_painel::text, '') FROM usuarios u JOIN revendas r ON r.id = u.id WHERE u.id = '" + kRev + "'";
  const std::string hash = "SELECT senha_hash FROM usuarios WHERE id = '" + kRev + "'";
  const std::string antes = p.Q(estado), hash_antes = p.Q(hash);
  // Opened before the table runs, because several refused rows try to change the password and none
  // of them may end this session.
  const std::string outra = p.Login("rev1");
  for (const auto& c : refused) {
    auto r = p.Call("PUT", c.path, p.sid["rev"], c.body);
    EXPECT_EQ(r.status, c.status) << c.path << " " << c.body.dump() << " -> " << r.body;
    EXPECT_EQ(r.Erro(), c.erro) << c.path << " " << c.body.dump();
  }
  // One comparison after the loop covers every row: a single "Outro Nome" that got through would
  // change the string.
  EXPECT_EQ(p.Q(estado), antes);
  EXPECT_EQ(p.Q(hash), hash_antes);
  EXPECT_EQ(p.Call("GET", "/api/revenda/saldo", outra).status, 200) << "a refused change ends no session";

  // The settings screen sends every input; the showcase its three keys.
  auto cfg_ok = p.Call("PUT", cfg, p.sid["rev"],
                       json{{"nome", " Revenda Norte "}, {"email", "Contato@Norte.com.br"},
                            {"webhook_url", "https://hooks.norte.com.br/x?y=1"}, {"cor_destaque", "#7C5CFF"},
                            {"mensagem_boas_vindas", "Olá!"}});
  EXPECT_EQ(cfg_ok.status, 200) << cfg_ok.body;
  EXPECT_EQ(cfg_ok.j, (json{{"status", "atualizado"}}));
  auto land_ok = p.Call("PUT", land, p.sid["rev"],
                        json{{"ativa", true}, {"cor_destaque", "#00aa11"}, {"mensagem_boas_vindas", "Bem-vindo ção"}});
  EXPECT_EQ(land_ok.status, 200) << land_ok.body;
  // The name comes back trimmed and the e-mail in lower case. Both routes write the same
  // config_painel keys, so the "#7C5CFF" and "Olá!" of the first PUT give way to the values of the
  // second. The match is on text, so key order and spacing count.
  EXPECT_EQ(p.Q(estado),
            "Revenda Norte|contato@norte.com.br|true|{\"outra\": 1, \"webhook_url\": "
            "\"https://hooks.norte.com.br/x?y=1\", \"cor_destaque\": \"#00aa11\", \"mensagem_boas_vindas\": "
            "\"Bem-vindo ção\"}");
  // The toggle alone changes only the flag.
  EXPECT_EQ(p.Call("PUT", land, p.sid["rev"], json{{"ativa", false}}).status, 200);

  auto d = p.Call("GET", "/api/revenda/dashboard", p.sid["rev"]);
  ASSERT_EQ(d.status, 200);
  // The dashboard splits the one config_painel: colour and message go to "landing", webhook_url to
  // "config". Whole objects are compared, so an extra key such as "outra" would fail here.
  EXPECT_EQ(d.j["landing"],
            (json{{"ativa", false}, {"cor_destaque", "#00aa11"}, {"mensagem_boas_vindas", "Bem-vindo ção"}}));
  EXPECT_EQ(d.j["config"], (json{{"nome", "Revenda Norte"}, {"email", "contato@norte.com.br"},
                                 {"webhook_url", "https://hooks.norte.com.br/x?y=1"}}));

  // Empty texts clear: the e-mail goes, the keys become empty.
  EXPECT_EQ(p.Call("PUT", cfg, p.sid["rev"], json{{"email", ""}, {"webhook_url", ""}}).status, 200);
  // The cast makes the boolean read "true"; without it PostgreSQL would print "t".
  EXPECT_EQ(p.Q("SELECT (email IS NULL)::text FROM usuarios WHERE id = '" + kRev + "'"), "true");
  EXPECT_EQ(p.Call("GET", "/api/revenda/dashboard", p.sid["rev"]).j["config"]["webhook_url"], "");

  // The name and a new password together: both stored, the other sessions
  // ended, the form's own session kept.
  auto com_senha = p.Call("PUT", cfg, p.sid["rev"],
                          json{{"nome", "Revenda Sul"}, {"senha_atual", kSenha}, {"senha", "nova-senha-2"}});
  EXPECT_EQ(com_senha.status, 200) << com_senha.body;
  EXPECT_EQ(p.Q("SELECT nome FROM usuarios WHERE id = '" + kRev + "'"), "Revenda Sul");
  // This only shows that the hash changed; the login with the new password further down shows that
  // it changed to the right one.
  EXPECT_NE(p.Q(hash), hash_antes);
  EXPECT_EQ(p.Call("GET", "/api/revenda/saldo", p.sid["rev"]).status, 200);
  // The same session answered 200 after the refused changes, so the 401 comes from the accepted
  // one.
  EXPECT_EQ(p.Call("GET", "/api/revenda/saldo", outra).status, 401);
  EXPECT_FALSE(p.Login("rev1", "nova-senha-2").empty());

  // Another reseller's settings are its own; the representative panel has none.
  auto d2 = p.Call("GET", "/api/revenda/dashboard", p.sid["rev2"]);
  // A reseller that never saved a showcase gets the full object with false and empty texts, not
  // null or missing keys.
  EXPECT_EQ(d2.j["landing"], (json{{"ativa", false}, {"cor_destaque", ""}, {"mensagem_boas_vindas", ""}}));
  EXPECT_FALSE(p.Call("GET", "/api/representante/dashboard", p.sid["rep"]).j.contains("landing"));
  // An administrator passes the reseller guard but has no revendas row.
  auto adm = p.Call("PUT", land, p.sid["admin"], json{{"ativa", true}});
  // The missing row must be reported; an update that matched nothing and still answered 200 would
  // look like a save.
  EXPECT_EQ(adm.status, 404);
  EXPECT_EQ(adm.Erro(), "revenda não encontrada");
}

}  // namespace

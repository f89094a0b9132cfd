// Every road that changes a password, on the real program: passwords of 5,
// 6 and 8 bytes against the minimum of the account's role (6 for resellers,
// representatives and clients, 8 for the administrator and for the recovery
// by e-mailed code); a short one and an empty one are refused with the
// road's own text and change nothing; a valid change ends the account's
// other web sessions at once (the changing session stays where the road
// keeps it) and the new password logs in.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <thread>
#include <vector>

#include "painel_helpers.hpp"

namespace {

using namespace paineltest;

// A GET that the role's session passes (200), for telling a live session
// from an ended one (401).
std::string Sonda(const std::string& perfil) {
  if (perfil == "admin") return "/api/admin/webhooks";
  if (perfil == "revenda") return "/api/revenda/saldo";
  if (perfil == "representante") return "/api/representante/saldo";
  return "/api/cliente/perfil";
}

struct Conta {
  std::string login, perfil, id;
};

TEST(PainelSenhas, EveryRoadEndsTheOtherSessionsAndKeepsOneMinimum) {
  Panels p;
  p.Credit(kRev, 10);
  p.Credit(kRep, 10);
  auto novo = [&](const std::string& sid, const std::string& rota, const std::string& login) {
    auto r = p.Call("POST", rota, sid, json{{"nome", login}, {"usuario", login}, {"senha", kSenha}});
    EXPECT_EQ(r.status, 201) << r.body;
    return r.j.value("id", std::string());
  };
  const std::string cli_r = novo(p.sid["rev"], "/api/revenda/clientes", "cli_r");
  const std::string cli_p = novo(p.sid["rep"], "/api/representante/clientes", "cli_p");
  std::map<std::string, Conta> contas = {
      {"adm", {"adm", "admin", kAdmin}},       {"rev1", {"rev1", "revenda", kRev}},
      {"rep1", {"rep1", "representante", kRep}}, {"cli_r", {"cli_r", "cliente", cli_r}},
      {"cli_p", {"cli_p", "cliente", cli_p}},
  };
  std::map<std::string, std::string> senha;  // each account's current password
  for (const auto& [login, c] : contas) senha[login] = kSenha;

  struct Road {
    std::string nome;
    std::string alvo;    // the account whose password changes
    std::string quem;    // the account that calls ("" for the public recovery)
    std::string method, path;
    // The body for a new password (the caller's current one where asked).
    std::function<json(const std::string& nova)> corpo;
    std::size_t minima;  // shortest accepted, in bytes
    int status_curta;
    std::string erro_curta;
    std::string erro_vazia;
    bool fica_quem_chama;  // the calling session survives its own change
  };
  const std::string codigo = "042137";
  auto atual = [&](const std::string& login) { return senha[login]; };
  const std::vector<Road> roads = {
      {"reseller, own", "rev1", "rev1", "PUT", "/api/revenda/perfil/senha",
       [&](const std::string& n) { return json{{"senha_atual", atual("rev1")}, {"senha", n}}; }, 6, 400,
       "senha mínimo 6 caracteres", "senha mínimo 6 caracteres", true},
      {"representative, own", "rep1", "rep1", "PUT", "/api/representante/perfil/senha",
       [&](const std::string& n) { return json{{"senha_atual", atual("rep1")}, {"senha", n}}; }, 6, 400,
       "senha mínimo 6 caracteres", "senha mínimo 6 caracteres", true},
      {"client, own", "cli_r", "cli_r", "PUT", "/api/cliente/senha",
       [&](const std::string& n) { return json{{"senha_atual", atual("cli_r")}, {"senha_nova", n}}; }, 6, 400,
       "nova senha precisa de no mínimo 6 caracteres", "senha_atual e senha_nova são obrigatórios", true},
      {"reseller resets its client", "cli_r", "rev1", "PUT", "/api/revenda/clientes/" + cli_r,
       [](const std::string& n) { return json{{"senha", n}}; }, 6, 400, "senha mínimo 6 caracteres",
       "senha mínimo 6 caracteres", true},
      {"reseller resets its representative's client", "cli_p", "rev1", "PUT", "/api/revenda/clientes/" + cli_p,
       [](const std::string& n) { return json{{"senha", n}}; }, 6, 400, "senha mínimo 6 caracteres",
       "senha mínimo 6 caracteres", true},
      {"representative resets its client", "cli_p", "rep1", "PUT", "/api/representante/clientes/" + cli_p,
       [](const std::string& n) { return json{{"senha", n}}; }, 6, 400, "senha mínimo 6 caracteres",
       "senha mínimo 6 caracteres", true},
      {"reseller resets its representative", "rep1", "rev1", "PUT", "/api/revenda/representantes/" + kRep,
       [](const std::string& n) { return json{{"senha", n}}; }, 6, 400, "senha mínimo 6 caracteres",
       "senha mínimo 6 caracteres", true},
      {"administrator resets a client", "cli_r", "adm", "PUT", "/api/admin/clientes/" + cli_r,
       [](const std::string& n) { return json{{"senha", n}}; }, 6, 400, "senha precisa ter mínimo 6 caracteres",
       "senha precisa ter mínimo 6 caracteres", true},
      {"recovery by e-mailed code", "rev1", "", "POST", "/api/auth/redefinir-senha",
       [&](const std::string& n) { return json{{"usuario", "REV1"}, {"codigo", codigo}, {"nova_senha", n}}; }, 8, 400,
       "a senha deve ter no mínimo 8 caracteres", "preencha todos os campos", false},
      {"administrator, own", "adm", "adm", "PUT", "/api/admin/perfil/senha",
       [&](const std::string& n) { return json{{"senha_atual", atual("adm")}, {"nova_senha", n}}; }, 8, 422,
       "nova_senha deve ter no mínimo 8 caracteres", "senha_atual e nova_senha são obrigatórios", false},
  };

  int n = 0;
  for (const auto& r : roads) {
    SCOPED_TRACE(r.nome);
    const Conta& alvo = contas[r.alvo];
    // Two sessions of the account; the caller's own (the first of them when
    // the account changes its own password).
    const std::string a = p.Login(alvo.login, senha[alvo.login]);
    const std::string b = p.Login(alvo.login, senha[alvo.login]);
    std::string quem;
    if (r.quem == r.alvo) {
      quem = a;
    } else if (!r.quem.empty()) {
      quem = p.Login(r.quem, senha[r.quem]);
    }
    if (r.path == "/api/auth/redefinir-senha") {
      p.Exec("INSERT INTO tokens (usuario_id, tipo, hash, expira_em) VALUES ('" + alvo.id +
             "', 'reset_senha', encode(sha256(convert_to('" + alvo.id + ":" + codigo +
             "', 'UTF8')), 'hex'), now() + interval '15 minutes')");
    }
    const std::string sonda = Sonda(alvo.perfil);
    const std::string antes = p.Q("SELECT senha_hash FROM usuarios WHERE id = '" + alvo.id + "'");

    // status 0: any refusal of the client's request (4xx).
    const auto recusada = [&](std::size_t bytes, const Reply& resp, int status, const std::string& erro) {
      if (status == 0) {
        EXPECT_GE(resp.status, 400) << resp.body;
        EXPECT_LT(resp.status, 500) << resp.body;
      } else {
        EXPECT_EQ(resp.status, status) << bytes << " bytes: " << resp.body;
      }
      EXPECT_EQ(resp.Erro(), erro) << bytes << " bytes";
      EXPECT_EQ(p.Q("SELECT senha_hash FROM usuarios WHERE id = '" + alvo.id + "'"), antes) << bytes << " bytes";
      EXPECT_EQ(p.Call("GET", sonda, b).status, 200) << "a refused change ends no session";
    };
    recusada(0, p.Call(r.method, r.path, quem, r.corpo("")), 0, r.erro_vazia);
    bool mudou = false;
    for (std::size_t bytes : {5u, 6u, 8u}) {
      // A new password of exactly `bytes` bytes, never used before.
      std::string nova = std::to_string(++n);
      nova = std::string(bytes - nova.size(), 'n') + nova;
      auto resp = p.Call(r.method, r.path, quem, r.corpo(nova));
      if (bytes < r.minima) {
        recusada(bytes, resp, r.status_curta, r.erro_curta);
        continue;
      }
      ASSERT_EQ(resp.status, 200) << bytes << " bytes: " << resp.body;
      senha[alvo.login] = nova;
      EXPECT_FALSE(p.Login(alvo.login, nova).empty()) << bytes << " bytes";
      if (mudou) continue;  // the sessions were judged at the first change
      mudou = true;
      EXPECT_EQ(p.Call("GET", sonda, b).status, 401) << "the other session survived the change";
      if (!quem.empty()) {
        const std::string sonda_quem = Sonda(contas[r.quem].perfil);
        EXPECT_EQ(p.Call("GET", sonda_quem, quem).status, r.fica_quem_chama ? 200 : 401);
      }
      if (quem != a) EXPECT_EQ(p.Call("GET", sonda, a).status, 401);
    }
    EXPECT_TRUE(mudou);
  }
}

TEST(PainelSenhas, ResellerOwnChangeFollowsTheAdministratorsRules) {
  Panels p;
  const std::string outra = p.Login("rev1");
  struct Case {
    json body;
    int status;
    std::string erro;
  };
  const std::vector<Case> cases = {
      {json{{"senha_atual", kSenha}, {"senha", kSenha}}, 400, "a nova senha deve ser diferente da atual"},
      {json{{"senha_atual", "errada-1"}, {"senha", "nova-senha-1"}}, 401, "senha atual incorreta"},
      {json{{"senha", "nova-senha-1"}}, 401, "senha atual incorreta"},
      {json{{"senha_atual", kSenha}, {"senha", 12345678}}, 400, "body inválido"},
  };
  for (const auto& c : cases) {
    auto r = p.Call("PUT", "/api/revenda/perfil/senha", p.sid["rev"], c.body);
    EXPECT_EQ(r.status, c.status) << c.body.dump() << r.body;
    EXPECT_EQ(r.Erro(), c.erro) << c.body.dump();
  }
  EXPECT_EQ(p.Call("GET", "/api/revenda/saldo", outra).status, 200);
  auto ok = p.Call("PUT", "/api/revenda/perfil/senha", p.sid["rev"],
                   json{{"senha_atual", kSenha}, {"senha", "nova-senha-1"}});
  EXPECT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(ok.j, (json{{"status", "atualizado"}}));
  EXPECT_EQ(p.Call("GET", "/api/revenda/saldo", p.sid["rev"]).status, 200) << "the changing session stays";
  EXPECT_EQ(p.Call("GET", "/api/revenda/saldo", outra).status, 401);
  EXPECT_EQ(p.Call("GET", "/api/revenda/saldo", p.sid["rev2"]).status, 200) << "another account keeps its session";
}

// Wrong current passwords count for the account and its web session on
// every own-password road: the fifth locks them (each call here comes from
// another address), and from then on the road answers 429 with the login
// lockout's text, even to the right password, also to another session of
// the account.
TEST(PainelSenhas, WrongCurrentPasswordsLockLikeLogins) {
  Panels p;
  struct Case {
    const char* conta;
    const char* perfil;
    const char* rota;
    const char* campo_nova;
    int erradas;  // wrong current passwords answered 401 before the lock
  };
  const std::vector<Case> cases = {
      {"rev", "revenda", "/api/revenda/perfil/senha", "senha", 5},
      {"rep", "representante", "/api/representante/perfil/senha", "senha", 5},
      {"admin", "admin", "/api/admin/perfil/senha", "nova_senha", 5},
      // The reseller's settings carry a password change beside the profile.
      {"rev2", "revenda", "/api/revenda/config", "senha", 5},
      // So do the administrator's: from a session of its own, refused at
      // once, since the account is locked by the case above.
      {"admin2", "admin", "/api/admin/configuracoes", "nova_senha", 0},
  };
  p.sid["admin2"] = p.Login("adm");
  ASSERT_FALSE(p.sid["admin2"].empty());
  for (const auto& c : cases) {
    const std::string& sid = p.sid[c.conta];
    for (int i = 1; i <= c.erradas; ++i) {
      auto r = p.Call("PUT", c.rota, sid,
                      json{{"senha_atual", "errada-" + std::to_string(i)}, {c.campo_nova, "nova-senha-1"}});
      ASSERT_EQ(r.status, 401) << c.rota << " try " << i << ": " << r.body;
    }
    auto locked = p.Call("PUT", c.rota, sid, json{{"senha_atual", "errada-6"}, {c.campo_nova, "nova-senha-1"}});
    EXPECT_EQ(locked.status, 429) << c.rota << ": " << locked.body;
    EXPECT_NE(locked.body.find("muitas tentativas. tente novamente em "), std::string::npos) << locked.body;
    auto right = p.Call("PUT", c.rota, sid, json{{"senha_atual", kSenha}, {c.campo_nova, "nova-senha-1"}});
    EXPECT_EQ(right.status, 429) << c.rota << ": " << right.body;
    EXPECT_EQ(p.Call("GET", Sonda(c.perfil), sid).status, 200) << "the session itself stays";
  }
}

// One user's typos lock no one else: wrong current passwords sent in
// parallel from one session run at most 5 checks, then that account is
// refused on its other session at the same address too, while the address's
// panel logins (the administrator's included) and another account's
// own-password road from it go on.
TEST(PainelSenhas, OwnPasswordFailuresLockTheAccountNotTheAddress) {
  Panels p;
  const std::string ip = "10.77.0.1";
  auto put = [&](const std::string& sid, const std::string& atual) {
    auto r = testsupport::Curl({"-X", "PUT", "-H", "X-Real-IP: " + ip, "-b", "sid=" + sid, "--data-binary",
                                json{{"senha_atual", atual}, {"senha", "nova-senha-1"}}.dump()},
                               p.Server().Url("/api/revenda/perfil/senha"));
    return r;
  };
  auto login = [&](const std::string& usuario) {
    return testsupport::LoginPanel(p.Server().Url(""), usuario, kSenha, {"-H", "X-Real-IP: " + ip});
  };
  auto segunda = login("rev1");
  ASSERT_TRUE(segunda.ok()) << segunda.Answer();

  std::vector<std::thread> threads;
  std::atomic<int> erradas{0}, recusadas{0}, outras{0};
  for (int i = 0; i < 20; ++i) {
    threads.emplace_back([&, i] {
      int st = put(p.sid["rev"], "errada-" + std::to_string(i)).status;
      (st == 401 ? erradas : st == 429 ? recusadas : outras)++;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_GE(erradas.load(), 1);
  EXPECT_LE(erradas.load(), 5) << "checks run past the bound";
  EXPECT_EQ(outras.load(), 0);
  // Up to the fifth, one at a time; then the account is locked.
  for (int n = erradas.load(); n < 5; ++n) ASSERT_EQ(put(p.sid["rev"], "errada-x" + std::to_string(n)).status, 401);

  struct Depois {
    const char* what;
    std::function<int()> status;
    int want;
  };
  const std::vector<Depois> depois = {
      {"the session, right password", [&] { return put(p.sid["rev"], kSenha).status; }, 429},
      {"a second session of the account at the address", [&] { return put(segunda.sid, kSenha).status; }, 429},
      {"the administrator's login at the address", [&] { return login("adm").ok() ? 200 : 0; }, 200},
      {"the account's own login at the address", [&] { return login("rev1").ok() ? 200 : 0; }, 200},
      {"another reseller's own-password road at the address",
       [&] { return put(p.sid["rev2"], "errada-r2").status; }, 401},
  };
  for (const auto& d : depois) EXPECT_EQ(d.status(), d.want) << d.what;
  auto locked = put(segunda.sid, kSenha);
  EXPECT_NE(locked.body.find("muitas tentativas. tente novamente em "), std::string::npos) << locked.body;
  EXPECT_EQ(p.Q("SELECT senha_hash FROM usuarios WHERE id = '" + kRev + "'"), p.hash) << "nothing changed";
}

}  // namespace

/*
 * Runs the panel tests against a real server process and its PostgreSQL database. The constructor
 * starts the server, inserts the accounts and only then logs them in, leaving their sessions in
 * sid for the tests to pass to Call. Call and Login draw on one atomic counter for their client
 * addresses, so tests may call them from several threads. The SQL methods go to the same database
 * directly, past the panels' own rules.
 */
#include "painel_helpers.hpp"

#include "middleware/password.hpp"
#include "support/sql.hpp"

namespace paineltest {

Panels::Panels() {
  server_ = std::make_unique<testsupport::PanelServer>(
      std::map<std::string, std::string>{{"LUMO_TRUSTED_PROXIES", "127.0.0.1"}});
  auto h = middleware::HashPassword(kSenha);
  EXPECT_TRUE(h.ok());
  hash = h.ok() ? *h : "";
  // The revendas rows come before the representantes row that refers to one of them.
  Exec("INSERT INTO usuarios (id, nome, usuario, senha_hash, perfil) VALUES "
       "('" + kAdmin + "', 'Admin', 'adm', '" + hash + "', 'admin'), "
       "('" + kRev + "', 'Revenda Um', 'rev1', '" + hash + "', 'revenda'), "
       "('" + kRep + "', 'Rep Um', 'rep1', '" + hash + "', 'representante'), "
       "('" + kRev2 + "', 'Revenda Dois', 'rev2', '" + hash + "', 'revenda');"
       "INSERT INTO revendas (id) VALUES ('" + kRev + "'), ('" + kRev2 + "');"
       "INSERT INTO representantes (id, revenda_id) VALUES ('" + kRep + "', '" + kRev + "');"
       "INSERT INTO planos (id, nome, maximo_conexoes, download_mbps, upload_mbps, maximo_dias) VALUES "
       "('" + kPlano + "', 'Basico', 2, 10, 5, 30), ('" + kPlano2 + "', 'Premium', 4, 50, 20, 31);"
       "INSERT INTO planos (id, nome, maximo_conexoes, download_mbps, upload_mbps, deletado_em) VALUES "
       "('" + kPlanoApagado + "', 'Velho', 1, 1, 1, now());");
  sid["admin"] = Login("adm");
  sid["rev"] = Login("rev1");
  sid["rep"] = Login("rep1");
  sid["rev2"] = Login("rev2");
}

Reply Panels::Call(const std::string& method, const std::string& path, const std::string& s,
                   const std::string& body) {
  // Each call from its own address keeps the rate limiter out of the way.
  int n = ++ip_;
  // The counter is spread over three bytes: call 300 comes from 10.0.1.44.
  std::string ip = "10." + std::to_string((n >> 16) & 255) + "." + std::to_string((n >> 8) & 255) + "." +
                   std::to_string(n & 255);
  std::vector<std::string> args = {"-X", method, "-H", "X-Real-IP: " + ip};
  if (!s.empty()) args.insert(args.end(), {"-b", "sid=" + s});
  if (!body.empty()) args.insert(args.end(), {"--data-binary", body});
  auto r = testsupport::Curl(args, server_->Url(path));
  Reply out;
  out.status = r.status;
  out.content_type = r.Header("Content-Type");
  out.body = r.body;
  // With exceptions off, a body that is not JSON gives a discarded value, turned into null below.
  out.j = json::parse(r.body, nullptr, false);
  if (out.j.is_discarded()) out.j = nullptr;
  return out;
}

std::string Panels::Login(const std::string& usuario, const std::string& senha) {
  const std::string ip = "10.250.0." + std::to_string(++ip_ & 255);
  auto r = testsupport::LoginPanel(server_->Url(""), usuario, senha, {"-H", "X-Real-IP: " + ip});
  // ADD_FAILURE records the failure but does not stop the test, so the caller still gets the sid.
  if (!r.ok()) ADD_FAILURE() << "no session for " << usuario << ": " << r.Answer();
  return r.sid;
}

void Panels::Exec(const std::string& sql) { server_->Database().Exec(sql); }

std::string Panels::Q(const std::string& sql) { return testsupport::Scalar(DbName(), sql); }

void Panels::Credit(const std::string& id, long long valor) {
  Exec("INSERT INTO transacoes_credito (para_usuario_id, valor, tipo, observacao) VALUES ('" + id + "', " +
       std::to_string(valor) + ", 'compra', 'teste')");
}

long long Panels::Saldo(const std::string& id) {
  // COALESCE makes an account without ledger rows give 0; stoll would throw on empty text.
  return std::stoll(Q("SELECT COALESCE(sum(valor), 0)::bigint FROM transacoes_credito WHERE para_usuario_id = '" +
                      id + "'"));
}

}  // namespace paineltest

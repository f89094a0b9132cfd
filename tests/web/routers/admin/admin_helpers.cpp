/*
 * Starts a panel server for a test, adds an administrator straight into its database and signs in
 * over HTTP, then gives tests two ways in: requests sent with curl, and SQL on the same database.
 * The session cookie obtained at set-up is reused by Api, while ApiComo takes another one. A test
 * can therefore change something through the API and confirm it in the tables, or the reverse.
 */
#include "web/routers/admin/admin_support.hpp"

#include <fstream>

#include "database/pool.hpp"
#include "middleware/password.hpp"
#include "support/process.hpp"
#include "support/sql.hpp"

namespace admintest {

void AdminAPI::SetUp() {
  panel_ = std::make_unique<testsupport::PanelServer>(
      std::map<std::string, std::string>{{"LUMO_TRUSTED_PROXIES", "127.0.0.1"}});
  auto hash = middleware::HashPassword(kSenha);
  ASSERT_TRUE(hash.ok());
  // The seed's administrator is older; this one signs in.
  Exec(std::string("INSERT INTO usuarios (id, nome, usuario, senha_hash, perfil) VALUES ('") + kAdminID +
       "', 'Admin', 'chefe', '" + *hash + "', 'admin')");
  sid_ = Login("chefe", kSenha);
  ASSERT_FALSE(sid_.empty());
}

std::string AdminAPI::NextIP() {
  int n = ++ip_;
  return "10." + std::to_string(n / 65536 % 256) + "." + std::to_string(n / 256 % 256) + "." +
         std::to_string(n % 256);
}

Resposta AdminAPI::Api(const std::string& method, const std::string& path, const std::string& body) {
  return ApiComo(sid_, method, path, body);
}

Resposta AdminAPI::ApiComo(const std::string& sid, const std::string& method, const std::string& path,
                           const std::string& body) {
  std::vector<std::string> args = {"-X", method, "-H", "X-Real-IP: " + NextIP()};
  if (!sid.empty()) args.insert(args.end(), {"-b", "sid=" + sid});
  if (body.size() > 65536) {
    // Beyond what one command-line argument may hold: from a file.
    std::string arquivo = testsupport::TempDir() + "/body.json";
    // The temporary stream closes at the end of this statement, so the body is fully written
    // before curl reads it.
    std::ofstream(arquivo) << body;
    args.insert(args.end(), {"-H", "Content-Type: application/json", "--data-binary", "@" + arquivo});
  } else if (!body.empty()) {
    args.insert(args.end(), {"-H", "Content-Type: application/json", "--data-binary", body});
  }
  auto r = testsupport::Curl(args, panel_->Url(path));
  Resposta out;
  out.status = r.status;
  out.body = r.body;
  out.content_type = r.Header("Content-Type");
  // With exceptions turned off, a body that is not JSON parses to a discarded value; it becomes
  // null so that Erro() and comparisons work on an ordinary value.
  out.json = nlohmann::json::parse(r.body, nullptr, false);
  if (out.json.is_discarded()) out.json = nullptr;
  return out;
}

std::string AdminAPI::Login(const std::string& usuario, const std::string& senha) {
  return testsupport::LoginPanel(panel_->Url(""), usuario, senha, {"-H", "X-Real-IP: " + NextIP()}).sid;
}

// The test's statements run in the server's zone (the pool pins it).
std::string Zona() { return "SET TimeZone TO '" + database::LocalTimeZone() + "'; "; }

std::string AdminAPI::Q(const std::string& sql) {
  return testsupport::Scalar(panel_->Database().Name(), Zona() + sql);
}

void AdminAPI::Exec(const std::string& sql) { panel_->Database().Exec(Zona() + sql); }

}  // namespace admintest

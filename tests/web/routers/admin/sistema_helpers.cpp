/*
 * Starts a panel server with a known administrator password, logs in and then issues curl requests
 * and SQL against it. The constructor stores the login cookie that later calls send by default.
 * Requests carry an invented X-Real-IP drawn from the counter ip_, which both logins and calls
 * advance.
 */
#include "sistema_helpers.hpp"

#include <gtest/gtest.h>

#include "database/pool.hpp"
#include "support/sql.hpp"

namespace sistematest {

namespace {
// emplace keeps an entry that is already there, so a test's own value wins over these defaults.
std::map<std::string, std::string> WithDefaults(std::map<std::string, std::string> env) {
  env.emplace("LUMO_TRUSTED_PROXIES", "127.0.0.1");
  env.emplace("LUMO_ADMIN_INITIAL_PASSWORD", kAdminPassword);
  return env;
}
}  // namespace

AdminPanel::AdminPanel(std::map<std::string, std::string> env)
    : panel_(std::make_unique<testsupport::PanelServer>(WithDefaults(std::move(env)))) {
  sid_ = Login();
  // ADD_FAILURE marks the test as failed without leaving it, so later calls still run, with an
  // empty sid.
  if (sid_.empty()) ADD_FAILURE() << "admin login failed:\n" << panel_->Process().Stderr();
}

std::string AdminPanel::Login(const std::string& usuario, const std::string& senha) {
  const std::string ip = "10.77.0." + std::to_string(++ip_ % 250 + 1);
  return testsupport::LoginPanel(panel_->Url(""), usuario, senha, {"-H", "X-Real-IP: " + ip}).sid;
}

testsupport::CurlResult AdminPanel::Call(const std::string& method, const std::string& path,
                                         const std::string& body, const std::string& sid) {
  ++ip_;
  std::string ip = "10.78." + std::to_string(ip_ / 250 % 250) + "." + std::to_string(ip_ % 250 + 1);
  std::vector<std::string> args = {"-X", method, "-H", "X-Real-IP: " + ip, "-b", "sid=" + (sid.empty() ? sid_ : sid)};
  if (!body.empty()) args.insert(args.end(), {"--data-binary", body});
  return testsupport::Curl(args, panel_->Url(path));
}

nlohmann::json AdminPanel::JSON(const std::string& method, const std::string& path, const std::string& body,
                                int* status) {
  auto r = Call(method, path, body);
  if (status != nullptr) *status = r.status;
  // With exceptions off, unparsable text gives a discarded value instead of throwing.
  return nlohmann::json::parse(r.body, nullptr, false);
}

// The test's statements run in the server's zone (its pool pins it), so
// "today" means the same day to both.
std::string AdminPanel::Q(const std::string& sql) {
  return testsupport::Scalar(panel_->Database().Name(), "SET TimeZone TO '" + database::LocalTimeZone() + "'; " + sql);
}

void AdminPanel::Exec(const std::string& sql) {
  panel_->Database().Exec("SET TimeZone TO '" + database::LocalTimeZone() + "'; " + sql);
}

}  // namespace sistematest

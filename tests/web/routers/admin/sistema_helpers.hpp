#pragma once
// The real program as the administrator sees it: a panel server whose first
// administrator has a known password, a logged-in cookie and curl calls, each
// from its own loopback client address (the rate limiter counts per address).
#include <map>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "support/http_client.hpp"
#include "support/panel_server.hpp"

namespace sistematest {

inline constexpr const char* kAdminPassword = "senha-admin-1";

class AdminPanel {
 public:
  explicit AdminPanel(std::map<std::string, std::string> env = {});

  // POST /login; the "sid" cookie, "" when the login failed.
  std::string Login(const std::string& usuario = "admin", const std::string& senha = kAdminPassword);
  // A request with the admin's cookie (or `sid` when given).
  testsupport::CurlResult Call(const std::string& method, const std::string& path, const std::string& body = "",
                               const std::string& sid = "");
  // Call and parse the body as JSON (null when it is not JSON).
  nlohmann::json JSON(const std::string& method, const std::string& path, const std::string& body = "",
                      int* status = nullptr);
  // SQL as the superuser on the server's database: first field of the first row.
  std::string Q(const std::string& sql);
  void Exec(const std::string& sql);

  testsupport::PanelServer& Server() { return *panel_; }
  const std::string& Sid() const { return sid_; }

 private:
  std::unique_ptr<testsupport::PanelServer> panel_;
  std::string sid_;
  int ip_ = 0;
};

}  // namespace sistematest

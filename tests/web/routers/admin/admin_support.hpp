#pragma once
// The real program with one logged-in administrator, driven with curl.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "support/http_client.hpp"
#include "support/panel_server.hpp"

namespace admintest {

inline constexpr const char* kAdminID = "a0000000-0000-4000-8000-0000000000aa";
inline constexpr const char* kSenha = "senha-do-admin";

struct Resposta {
  int status = 0;
  std::string body;
  std::string content_type;
  nlohmann::json json;  // the parsed body (null when it is not JSON)
  std::string Erro() const { return json.is_object() && json.contains("erro") ? json["erro"].get<std::string>() : ""; }
};

class AdminAPI : public ::testing::Test {
 protected:
  void SetUp() override;

  // A request as the logged-in administrator (each from its own address, so
  // the rate limiter never counts them together).
  Resposta Api(const std::string& method, const std::string& path, const std::string& body = "");
  // The same with another session cookie ("" for none).
  Resposta ApiComo(const std::string& sid, const std::string& method, const std::string& path,
                   const std::string& body = "");
  // Logs in and returns the session cookie's value ("" on failure).
  std::string Login(const std::string& usuario, const std::string& senha);

  // The first field of the first row of a query, as text ("NULL", "" for no row).
  std::string Q(const std::string& sql);
  void Exec(const std::string& sql);

  std::unique_ptr<testsupport::PanelServer> panel_;
  std::string sid_;

 private:
  std::string NextIP();
  std::atomic<int> ip_{0};
};

}  // namespace admintest

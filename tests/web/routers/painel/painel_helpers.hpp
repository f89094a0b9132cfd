#pragma once
// The reseller and representative panels of the real program over
// PostgreSQL: a running server with a small cast of accounts, and calls made
// with curl as each of them.
#include <atomic>
#include <map>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/http_client.hpp"
#include "support/panel_server.hpp"

namespace paineltest {

using nlohmann::json;

// Fixed ids of the cast.
inline const std::string kAdmin = "b0000000-0000-4000-8000-000000000001";
inline const std::string kRev = "b0000000-0000-4000-8000-000000000002";   // reseller R1
inline const std::string kRep = "b0000000-0000-4000-8000-000000000003";   // representative of R1
inline const std::string kRev2 = "b0000000-0000-4000-8000-000000000004";  // reseller R2
inline const std::string kPlano = "c0000000-0000-4000-8000-000000000001";
inline const std::string kPlano2 = "c0000000-0000-4000-8000-000000000002";
inline const std::string kPlanoApagado = "c0000000-0000-4000-8000-000000000003";
inline const std::string kSenha = "segredo-1";

struct Reply {
  int status = 0;
  std::string content_type;
  std::string body;
  json j;  // the parsed body (null when it is not JSON)
  std::string Erro() const { return j.is_object() && j.contains("erro") ? j["erro"].get<std::string>() : ""; }
};

class Panels {
 public:
  // Starts the server, inserts the cast (admin, R1 with representative P1,
  // R2, three plans, one deleted) and logs every account in.
  Panels();

  Reply Call(const std::string& method, const std::string& path, const std::string& sid,
             const std::string& body = "");
  Reply Call(const std::string& method, const std::string& path, const std::string& sid, const char* body) {
    return Call(method, path, sid, std::string(body));
  }
  Reply Call(const std::string& method, const std::string& path, const std::string& sid, const json& body) {
    return Call(method, path, sid, body.dump());
  }
  // Logs an account in and returns its "sid" (fails the test when it cannot).
  std::string Login(const std::string& usuario, const std::string& senha = kSenha);

  // SQL as the superuser: Exec runs statements, Q returns the first field.
  void Exec(const std::string& sql);
  std::string Q(const std::string& sql);
  // Inserts ledger rows from nowhere (as the administrator or the store do).
  void Credit(const std::string& id, long long valor);
  long long Saldo(const std::string& id);

  testsupport::PanelServer& Server() { return *server_; }
  const std::string& DbName() { return server_->Database().Name(); }

  std::map<std::string, std::string> sid;  // "admin", "rev", "rep", "rev2"
  std::string hash;                        // the cast's password hash

 private:
  std::unique_ptr<testsupport::PanelServer> server_;
  std::atomic<int> ip_{0};
};

}  // namespace paineltest

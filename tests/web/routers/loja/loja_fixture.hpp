#pragma once
// The store as a black box: the real program over a fresh migrated database,
// with the payment provider's base address pointed at a local stub.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "support/http_client.hpp"
#include "support/mp_stub.hpp"
#include "support/panel_server.hpp"

namespace lojatest {

inline constexpr const char* kRevenda = "aaaaaaaa-0000-4000-8000-000000000001";
inline constexpr const char* kCliente = "aaaaaaaa-0000-4000-8000-000000000002";
inline constexpr const char* kInativa = "aaaaaaaa-0000-4000-8000-000000000003";
inline constexpr const char* kPlano = "bbbbbbbb-0000-4000-8000-000000000001";        // admin 19.90, revenda 25.00
inline constexpr const char* kPlanoSemPreco = "bbbbbbbb-0000-4000-8000-000000000002";
inline constexpr const char* kPacote = "cccccccc-0000-4000-8000-000000000001";       // 100 credits, 49.90
inline constexpr const char* kSenhaAdmin = "quill947";

class Loja : public ::testing::Test {
 protected:
  void SetUp() override;

  // SQL as the superuser: Q returns the first field of the last statement
  // (in a rolled-back transaction); X commits.
  std::string Q(const std::string& sql);
  void X(const std::string& sql);

  // Books `valor` credits to an account from outside (as a package purchase
  // does); Saldo is the account's ledger sum.
  void Credito(const std::string& id, long long valor);
  long long Saldo(const std::string& id);

  // The global payment settings.
  void Gateway(const std::string& gateway, const std::string& secret = "");

  testsupport::CurlResult Call(const std::string& method, const std::string& path, const std::string& body = "",
                               const std::vector<std::string>& headers = {});
  testsupport::CurlResult Post(const std::string& path, const std::string& body,
                               const std::vector<std::string>& headers = {}) {
    return Call("POST", path, body, headers);
  }
  nlohmann::json Json(const testsupport::CurlResult& r);

  // A valid plan checkout body, with changes.
  static nlohmann::json PlanoBody(const std::string& usuario, const std::string& email);
  // Checks out a plan (201 expected); returns {order id, txid}.
  std::pair<std::string, std::string> ComprarPlano(const std::string& usuario, const std::string& email,
                                                   const std::string& dono = "");
  std::pair<std::string, std::string> ComprarPacote(const std::string& email, const std::string& dono = "");

  std::string StatusPedido(const std::string& id);
  std::string AdminSid();

  std::string admin_id_;
  std::unique_ptr<testsupport::MPStub> stub_;
  std::unique_ptr<testsupport::PanelServer> panel_;
  std::atomic<int> ip_{0};
};

}  // namespace lojatest

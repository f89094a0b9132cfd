#pragma once
// Helpers of the cluster API tests: a logged-in panel client, a recording
// stand-in for systemctl, and the real program started as a cluster member.
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/http_client.hpp"
#include "support/migrated_db.hpp"
#include "support/process.hpp"

namespace clusterapitest {

inline constexpr char kPassword[] = "segredo 1";

// Inserts an active account of the role with kPassword.
void AddAccount(testsupport::TestDatabase& db, const std::string& login, const std::string& role);

// A panel client on base_url ("http://ip:port"); every call comes from its
// own forwarded address so the route limiter never counts two alike.
class Client {
 public:
  explicit Client(std::string base_url) : base_(std::move(base_url)) {}
  // Logs in and keeps the session cookie; false on failure.
  bool Login(const std::string& login);
  testsupport::CurlResult Call(const std::string& method, const std::string& path, const std::string& body = "");
  nlohmann::json Json(const std::string& method, const std::string& path, const std::string& body = "",
                      int want = 200);
  std::string sid;

 private:
  std::string base_;
};

// A directory with a `systemctl` that appends "<epoch ms> <args>" to a log.
struct FakeSystemctl {
  FakeSystemctl();
  ~FakeSystemctl();
  std::string dir, log;
  // PATH with the stand-in first.
  std::string Path() const;
  std::vector<std::string> Lines() const;
};

int64_t EpochMillis();

bool Eventually(const std::function<bool()>& f, std::chrono::milliseconds limit = std::chrono::seconds(20));

// The real program on `ip` with cluster settings in its own database.
struct Member {
  std::string id, ip;
  int port = 0, panel_port = 0;
  std::unique_ptr<testsupport::TestDatabase> db;
  std::string etc;
  std::unique_ptr<testsupport::Subprocess> p;
  void Launch();
  std::string Addr() const { return ip + ":" + std::to_string(port); }
  std::string PanelUrl() const { return "http://" + ip + ":" + std::to_string(panel_port); }
  ~Member();
};

std::unique_ptr<Member> NewMember(const std::string& id, const std::string& ip, const std::string& role,
                                  const std::string& master_addr = "");

}  // namespace clusterapitest

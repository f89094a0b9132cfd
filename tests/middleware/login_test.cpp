/*
 * Sends one login per table row through the panel's login handler and checks both the HTTP status
 * and whether the attempt moved the lockout count. The count is read indirectly: each row gets its
 * own limiter, four failures are added by hand after the login, and the lockout gate then shows
 * whether the login itself was the fifth. The migrated database is shared by the whole suite, so
 * rows must not depend on each other's logins.
 */
#include "middleware/auth.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "internal/utils/worker_pool.hpp"
#include "middleware/password.hpp"
#include "support/migrated_db.hpp"

namespace {

using httpx::Request;
using httpx::Response;

// Which login outcomes count toward the panel's login lockout: only answers
// about the credentials do; a failure of the server leaves the count alone.
class PanelLogin : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    db_ = testsupport::MigratedDatabase();
    auto hash = middleware::HashPassword("s3nha");
    ASSERT_TRUE(hash.ok());
    // Both accounts carry the same hash, so they differ only in the active flag. The disabled row
    // sends a wrong password and still expects 403, not 401.
    db_->Exec("INSERT INTO usuarios (nome, usuario, senha_hash, perfil, ativo) VALUES "
              "('A', 'ana', '" + *hash + "', 'revenda', true), ('D', 'desligada', '" + *hash + "', 'revenda', false)");
  }
  static void TearDownTestSuite() { db_.reset(); }

  static std::shared_ptr<middleware::RateLimiter> Limiter() {
    middleware::RateLimiter::Options o;
    o.start_cleanup = false;
    o.trusted_proxies = {};
    return std::make_shared<middleware::RateLimiter>(o);
  }

  static Request LoginRequest(const std::string& usuario, const std::string& senha, utils::Deadline deadline) {
    // The values are pasted into the JSON unescaped, so they must hold no quotes or backslashes.
    Request r = Request::Make("POST", "/login", R"({"usuario":")" + usuario + R"(","senha":")" + senha + R"("})");
    r.remote_addr = "127.0.0.9:4000";
    r.remote_ip = "127.0.0.9";
    r.deadline = deadline;
    return r;
  }

  static std::unique_ptr<testsupport::TestDatabase> db_;
};
std::unique_ptr<testsupport::TestDatabase> PanelLogin::db_;

TEST_F(PanelLogin, OutcomesAndTheLockout) {
  // A second database gives the unreachable row a pool that can be closed without breaking db_ for
  // the other rows.
  auto closed = std::make_unique<testsupport::TestDatabase>(testsupport::MigratedTemplate());
  auto closed_pool = closed->Pool();
  closed_pool->Close();

  struct Case {
    const char* what;
    const char* usuario;
    const char* senha;
    bool db_down;
    bool permits_taken;  // every hashing permit held elsewhere, a short deadline
    int status;
    bool counts;
  };
  const std::vector<Case> cases = {
      {"unknown login", "ninguem", "s3nha", false, false, 401, true},
      {"wrong password", "ana", "errada", false, false, 401, true},
      {"disabled account", "desligada", "errada", false, false, 403, false},
      {"database unreachable", "ana", "s3nha", true, false, 500, false},
      {"no hashing permit in time", "ana", "s3nha", false, true, 500, false},
      {"right password", "ana", "s3nha", false, false, 200, false},
  };
  for (const auto& c : cases) {
    auto limiter = Limiter();
    auto store = std::make_shared<middleware::SessionStore>(c.db_down ? closed_pool : db_->Pool(),
                                                            std::chrono::hours(24), false, false);
    auto login = middleware::LoginHandler(c.db_down ? closed_pool : db_->Pool(), limiter, store);
    std::vector<std::unique_ptr<utils::HashPermit>> taken;
    if (c.permits_taken) {
      // With all Total() permits held here, the handler cannot get one before its 300 ms deadline.
      for (size_t i = 0; i < utils::HashPermit::Total(); ++i)
        taken.push_back(std::make_unique<utils::HashPermit>(utils::HashSide::kPanel));
    }
    auto deadline = utils::Deadline::In(c.permits_taken ? std::chrono::milliseconds(300) : std::chrono::seconds(20));
    Request r = LoginRequest(c.usuario, c.senha, deadline);
    EXPECT_EQ(login(r).status, c.status) << c.what;
    taken.clear();
    // Four more counted failures: the fifth locks the address.
    for (int i = 0; i < 4; ++i) limiter->RecordLoginFailure("127.0.0.9");
    auto gate = limiter->CheckLoginLockout([](Request&) { return Response::Text(200, "in"); });
    Request next = LoginRequest("ana", "s3nha", utils::Deadline::Never());
    // A counted login makes 1 + 4 = 5 failures and the gate answers 429; an uncounted one leaves 4
    // and the stub's 200 comes through.
    EXPECT_EQ(gate(next).status == 429, c.counts) << c.what;
  }
}

}  // namespace

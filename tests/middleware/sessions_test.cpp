/*
 * Tests the session store against a real PostgreSQL database, and then the login and role guards
 * that read from it. The fixture gives each test a migrated database with two users; a session is
 * created through the store, its id comes back in a Cookie header, and direct SQL checks or alters
 * the row behind it. Stores on a closed pool show which paths need the database and how its
 * failure surfaces.
 */
#include "middleware/sessions.hpp"

#include <gtest/gtest.h>

#include "middleware/auth.hpp"
#include "support/migrated_db.hpp"
#include "support/sql.hpp"

namespace {

using httpx::Request;
using httpx::Response;
using middleware::SessionStore;

const char* kUser = "11111111-1111-4111-8111-111111111111";
// Has a row and can be given a session like any other user, yet both guards answer 401 for it,
// even with the role "admin".
const char* kZero = "00000000-0000-0000-0000-000000000000";
// No row is inserted for this id; it appears just as text in the session data.
const char* kRevenda = "22222222-2222-4222-8222-222222222222";

class Sessions : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = testsupport::MigratedDatabase();
    db_->Exec(std::string("INSERT INTO usuarios (id, nome, usuario, senha_hash, perfil) VALUES ('") + kUser +
              "', 'U', 'u1', 'x', 'cliente'), ('" + kZero + "', 'Z', 'zero', 'x', 'cliente')");
    store_ = std::make_shared<SessionStore>(db_->Pool(), std::chrono::hours(24), false, false);
  }

  // Takes a raw SQL condition and returns the count as text, hence the comparisons with "0" and
  // "1".
  std::string Count(const std::string& where) {
    return testsupport::Scalar(db_->Name(), "SELECT count(*) FROM sessions WHERE " + where);
  }

  static Request WithCookie(const std::string& sid, const std::string& path = "/api/x") {
    Request r = Request::Make("GET", path);
    // The session cookie comes second, so it has to be found by name and not by position.
    r.headers.Set("Cookie", "theme=1; sid=" + sid);
    r.deadline = utils::Deadline::In(std::chrono::seconds(10));
    return r;
  }

  // Returns the id a client would hold and drops the response. A failure is recorded with EXPECT,
  // since ASSERT cannot be used in a function that returns a value; the caller then gets an empty
  // id.
  std::string NewSession(const std::string& user, std::map<std::string, std::string> data) {
    Response resp;
    auto s = store_->Create(utils::Deadline::In(std::chrono::seconds(5)), resp, user, std::move(data));
    EXPECT_TRUE(s.ok());
    return s.ok() ? s->id : "";
  }

  // Declared before store_, so it is destroyed after it: the store lets go of its pool while the
  // database still exists.
  std::unique_ptr<testsupport::TestDatabase> db_;
  std::shared_ptr<SessionStore> store_;
};

TEST_F(Sessions, CreateStoresOnlyTheDigestAndSetsTheCookie) {
  Response resp;
  auto s = store_->Create(utils::Deadline::In(std::chrono::seconds(5)), resp, kUser, {{"usuario", "u1"}});
  ASSERT_TRUE(s.ok()) << s.error().message;
  ASSERT_EQ(s->id.size(), 64u);
  EXPECT_EQ(s->id.find_first_not_of("0123456789abcdef"), std::string::npos);
  // The row is keyed by SessionKey(id), so looking it up by the cookie's own value finds nothing.
  EXPECT_EQ(Count("id = '" + s->id + "'"), "0");
  EXPECT_EQ(Count("id = '" + middleware::SessionKey(s->id) + "'"), "1");
  // A moment after creation slightly less than 24 hours remain, hence the minute of slack.
  EXPECT_EQ(Count("expires_at > now() + interval '23 hours 59 minutes'"), "1");
  std::string cookie = resp.headers.Get("Set-Cookie");
  EXPECT_EQ(cookie.rfind("sid=" + s->id + "; Path=/; Expires=", 0), 0u) << cookie;
  // 24 hours are 86400 seconds; if part of a second passes before the remainder is computed, it
  // comes out as 86399, so both are accepted.
  EXPECT_TRUE(cookie.find(" GMT; Max-Age=86399;") != std::string::npos ||
              cookie.find(" GMT; Max-Age=86400;") != std::string::npos)
      << cookie;
  EXPECT_NE(cookie.find("; HttpOnly; SameSite=Strict"), std::string::npos) << cookie;
  EXPECT_EQ(cookie.find("Secure"), std::string::npos);

  // A lifetime of zero means the default and not "expired at once": the count below finds both
  // rows with more than 23 hours left.
  SessionStore secure(db_->Pool(), std::chrono::seconds(0), true, false);
  Response r2;
  ASSERT_TRUE(secure.Create(utils::Deadline::In(std::chrono::seconds(5)), r2, kUser, {}).ok());
  EXPECT_NE(r2.headers.Get("Set-Cookie").find("; HttpOnly; Secure; SameSite=Strict"), std::string::npos);
  EXPECT_EQ(Count("expires_at > now() + interval '23 hours'"), "2");
}

TEST_F(Sessions, GetSkipsTheDatabaseForMalformedCookies) {
  std::string id = NewSession(kUser, {{"usuario", "u1"}, {"role", "cliente"}});
  auto got = store_->Get(WithCookie(id));
  // The result has two layers: ok() tells whether the lookup worked, has_value() whether a session
  // was found. Both are asserted before the value is read.
  ASSERT_TRUE(got.ok());
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ((*got)->user_id, kUser);
  EXPECT_EQ((*got)->data.at("role"), "cliente");

  // With the pool closed, cookies of the wrong length still answer "none"
  // (no query), while a well-formed one reaches the database and fails.
  auto closed_db = std::make_unique<testsupport::TestDatabase>(testsupport::MigratedTemplate());
  auto closed_pool = closed_db->Pool();
  SessionStore closed(closed_pool, std::chrono::hours(1), false, false);
  closed_pool->Close();
  // Lengths 63, 65 and 0, around the 64 characters of a real id.
  for (const std::string& c : {id.substr(0, 63), id + "a", std::string()}) {
    auto r = closed.Get(WithCookie(c));
    ASSERT_TRUE(r.ok()) << c.size();
    EXPECT_FALSE(r->has_value());
  }
  // The same closed pool now gives an error, which shows that the answers above came without a
  // query.
  EXPECT_FALSE(closed.Get(WithCookie(id)).ok());
  Request none = Request::Make("GET", "/");
  EXPECT_FALSE(closed.Get(none)->has_value());
}

TEST_F(Sessions, ExpiredRowsAndCleanup) {
  std::string id = NewSession(kUser, {});
  // Ages all rows, so it has to run before the second session is created; otherwise cleanup would
  // remove both.
  db_->Exec("UPDATE sessions SET expires_at = now() - interval '1 second'");
  auto got = store_->Get(WithCookie(id));
  ASSERT_TRUE(got.ok());
  EXPECT_FALSE(got->has_value());
  NewSession(kUser, {});
  auto removed = store_->CleanupExpired();
  ASSERT_TRUE(removed.ok());
  // One row removed also shows that the Get above hid the expired session without deleting it.
  EXPECT_EQ(*removed, 1);
  EXPECT_EQ(Count("true"), "1");
}

// Rotation ends the session named by the request's cookie and leaves the user's other session
// alone, so a login on one device does not log out another.
TEST_F(Sessions, RotateAndDestroy) {
  std::string old_id = NewSession(kUser, {});
  std::string other = NewSession(kUser, {});
  Response resp;
  auto rotated = store_->Rotate(utils::Deadline::In(std::chrono::seconds(5)), resp, WithCookie(old_id), kUser, {});
  ASSERT_TRUE(rotated.ok());
  EXPECT_FALSE(store_->Get(WithCookie(old_id))->has_value());
  EXPECT_TRUE(store_->Get(WithCookie(other))->has_value());
  EXPECT_TRUE(store_->Get(WithCookie(rotated->id))->has_value());
  // One cookie line, the new one: the old id is not cleared by a separate line.
  EXPECT_EQ(resp.headers.Values("Set-Cookie").size(), 1u);

  Response out;
  EXPECT_TRUE(store_->Destroy(utils::Deadline::In(std::chrono::seconds(5)), out, WithCookie(rotated->id)).ok());
  // Max-Age=0 makes the browser drop the cookie, and the path has to equal the one it was set
  // with, or the browser would keep the original.
  EXPECT_EQ(out.headers.Get("Set-Cookie"), "sid=; Path=/; Max-Age=0; HttpOnly; SameSite=Strict");
  EXPECT_FALSE(store_->Get(WithCookie(rotated->id))->has_value());
  Response nothing;
  Request bare = Request::Make("POST", "/logout");
  // Logging out without a cookie succeeds and sets none.
  EXPECT_TRUE(store_->Destroy(utils::Deadline::In(std::chrono::seconds(5)), nothing, bare).ok());
  EXPECT_FALSE(nothing.headers.Has("Set-Cookie"));
}

TEST_F(Sessions, GuardsBuildTheUserFromTheSessionRow) {
  // Flattens what the guard attached to the request into "id|usuario|role|revenda", with "-" for
  // no reseller, so one string comparison covers all fields.
  auto echo = [](Request& req) {
    auto u = middleware::UserFromContext(req);
    if (!u) return Response::Text(200, "no user");
    return Response::Text(200, u->ID + "|" + u->Usuario + "|" + u->Role + "|" + u->RevendaID.value_or("-"));
  };
  auto auth = middleware::RequireAuth(store_)(echo);
  // Wrapped around the handler without RequireAuth: the role guard loads the session itself, and
  // so answers 401 for the zero user and not 403.
  auto resale = middleware::RequireRole(store_, {"revenda", "admin"})(echo);

  struct Case {
    std::string name;
    std::string user;
    std::map<std::string, std::string> data;
    int auth_status;
    std::string auth_body;
    int role_status;
  };
  // The reseller id is kept just for the role "representante": the same kRevenda under "revenda"
  // gives "-". An id that does not parse, like "nope", is dropped without refusing the user, and a
  // missing "usuario" leaves an empty field, seen as "||".
  const std::vector<Case> cases = {
      {"client", kUser, {{"usuario", "u1"}, {"role", "cliente"}}, 200, std::string(kUser) + "|u1|cliente|-", 403},
      {"reseller", kUser, {{"usuario", "r"}, {"role", "revenda"}}, 200, std::string(kUser) + "|r|revenda|-", 200},
      {"representative", kUser, {{"usuario", "p"}, {"role", "representante"}, {"revenda_id", kRevenda}}, 200,
       std::string(kUser) + "|p|representante|" + kRevenda, 403},
      {"representative without reseller", kUser, {{"usuario", "p"}, {"role", "representante"}}, 200,
       std::string(kUser) + "|p|representante|-", 403},
      {"unparsable reseller", kUser, {{"role", "representante"}, {"revenda_id", "nope"}}, 200,
       std::string(kUser) + "||representante|-", 403},
      {"reseller id on another role", kUser, {{"role", "revenda"}, {"revenda_id", kRevenda}}, 200,
       std::string(kUser) + "||revenda|-", 200},
      {"zero user", kZero, {{"role", "admin"}}, 401, "{\"error\":\"não autenticado\"}\n", 401},
  };
  for (const auto& c : cases) {
    std::string id = NewSession(c.user, c.data);
    Request r1 = WithCookie(id);
    Response a = auth(r1);
    EXPECT_EQ(a.status, c.auth_status) << c.name;
    EXPECT_EQ(a.body, c.auth_body) << c.name;
    // A new request, because the first guard has already attached a user to r1.
    Request r2 = WithCookie(id);
    Response b = resale(r2);
    EXPECT_EQ(b.status, c.role_status) << c.name;
    if (c.role_status == 403) {
      EXPECT_EQ(b.body, "{\"error\":\"permissão insuficiente\"}\n") << c.name;
    }
  }
  Request none = WithCookie("x");
  EXPECT_EQ(auth(none).status, 401);

  // Data that is not an object of texts: the session still stands, with no data.
  std::string id = NewSession(kUser, {});
  db_->Exec("UPDATE sessions SET data = '[1,2]' WHERE id = '" + middleware::SessionKey(id) + "'");
  Request broken = WithCookie(id);
  // The user id comes from the row and not from its data, so it survives; the name and role are
  // empty and the reseller is absent, which gives "|||-".
  EXPECT_EQ(auth(broken).body, std::string(kUser) + "|||-");
}

// A store that fails must not look like a missing login: 503 tells the client to try again, where
// 401 would send a user with a live session back to the login page.
TEST_F(Sessions, GuardAnswers503WhenTheStoreFails) {
  auto closed_db = std::make_unique<testsupport::TestDatabase>(testsupport::MigratedTemplate());
  auto pool = closed_db->Pool();
  auto closed = std::make_shared<SessionStore>(pool, std::chrono::hours(1), false, false);
  pool->Close();
  auto h = middleware::RequireAuth(closed)([](Request&) { return Response::Text(200, "in"); });
  // 64 characters pass the length check, so the lookup reaches the closed pool; a shorter value
  // would count as no session and give 401.
  Request r = WithCookie(std::string(64, 'a'));
  Response resp = h(r);
  EXPECT_EQ(resp.status, 503);
  EXPECT_EQ(resp.body, "{\"error\":\"banco de dados indisponível\"}\n");
}

}  // namespace

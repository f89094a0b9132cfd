/*
 * Keeps web sessions as database rows and ties a browser to its row through the "sid" cookie,
 * looking rows up by the cookie's SessionKey. Create inserts the row before it sets the cookie, so
 * a failed insert leaves the response without one; Rotate deletes the presented cookie's row and
 * then goes through Create. Get turns a cookie back into a Session. The mutex and condition
 * variable serve just the clean-up thread, which the destructor stops and joins.
 */
#include "middleware/sessions.hpp"

#include <openssl/rand.h>

#include <ctime>

#include <nlohmann/json.hpp>

#include "database/web_sessions.hpp"
#include "internal/utils/clock_text.hpp"
#include "internal/utils/hex.hpp"
#include "internal/utils/log.hpp"

namespace middleware {

namespace {

constexpr auto kOpTimeout = std::chrono::seconds(5);

std::string CookieDate(std::chrono::system_clock::time_point t) {
  return utils::FormatUTCTime(std::chrono::system_clock::to_time_t(t), utils::kHttpDateFormat);
}

// A double near 1.7e9 seconds still resolves about a quarter of a microsecond, so the fraction of
// a second survives the trip to to_timestamp.
double Epoch(std::chrono::system_clock::time_point t) {
  return std::chrono::duration<double>(t.time_since_epoch()).count();
}

std::chrono::system_clock::time_point FromEpoch(double s) {
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::duration<double>(s)));
}

utils::Status DeleteByCookie(database::Pool& db, utils::Deadline deadline, const std::string& cookie) {
  return db.Run(deadline, [&](pqxx::nontransaction& tx) { tx.exec_params("DELETE FROM sessions WHERE id = $1", SessionKey(cookie)); });
}

}  // namespace

utils::Result<std::string> GenerateSessionID() {
  // The 32 bytes give the 64 characters HasSessionCookie insists on; another size here would make
  // Get ignore the new cookies.
  unsigned char buf[32];
  if (RAND_bytes(buf, sizeof buf) != 1) return utils::Error("crypto/rand: random source failed");
  return utils::HexLower(std::string_view(reinterpret_cast<const char*>(buf), sizeof buf));
}

std::string SessionKey(std::string_view id) { return database::WebSessionKey(id); }

SessionStore::SessionStore(std::shared_ptr<database::Pool> db, std::chrono::seconds expiry, bool secure,
                           bool start_cleanup)
    : db_(std::move(db)), expiry_(expiry.count() <= 0 ? std::chrono::hours(24) : expiry), secure_(secure) {
  if (start_cleanup) cleanup_ = std::jthread([this](std::stop_token st) { CleanupLoop(st); });
}

SessionStore::~SessionStore() {
  if (cleanup_.joinable()) {
    cleanup_.request_stop();
    cv_.notify_all();
    // A deletion under way runs without a deadline, so the destructor waits here until it returns.
    cleanup_.join();
  }
}

std::shared_ptr<SessionStore> NewSessionStore(std::shared_ptr<database::Pool> db, std::chrono::seconds expiry,
                                              bool secure) {
  return std::make_shared<SessionStore>(std::move(db), expiry, secure);
}

bool SessionStore::HasSessionCookie(const httpx::Request& req) {
  auto cookie = req.Cookie("sid");
  return cookie && cookie->size() == 64;
}

utils::Result<std::optional<Session>> SessionStore::Get(const httpx::Request& req) {
  if (!HasSessionCookie(req)) return std::optional<Session>();
  auto cookie = req.Cookie("sid");
  struct Row {
    bool found = false;
    std::string user_id, data;
    double created = 0, expires = 0;
  };
  auto row = db_->Run(req.Budget(kOpTimeout), [&](pqxx::nontransaction& tx) {
    Row r;
    // Expiry is judged by the database's clock, so a row past its time is refused even before the
    // clean-up deletes it.
    auto res = tx.exec_params(
        "SELECT user_id::text, data::text, extract(epoch FROM created_at)::float8, "
        "extract(epoch FROM expires_at)::float8 FROM sessions WHERE id = $1 AND expires_at > now()",
        SessionKey(*cookie));
    if (res.empty()) return r;
    r.found = true;
    r.user_id = res[0][0].as<std::string>();
    r.data = database::Get<std::string>(res[0][1]);
    r.created = res[0][2].as<double>();
    r.expires = res[0][3].as<double>();
    return r;
  });
  if (!row.ok()) return row.error();
  if (!row->found) return std::optional<Session>();
  Session s;
  s.id = *cookie;
  s.user_id = row->user_id;
  s.created_at = FromEpoch(row->created);
  s.expires_at = FromEpoch(row->expires);
  if (!row->data.empty()) {
    // Unreadable data costs the session its data, not the login. With {"a":"x","b":1}, "a" is
    // copied, "b" throws, and clear() drops "a" again so no partial map gets out.
    try {
      auto j = nlohmann::json::parse(row->data);
      if (!j.is_object()) throw std::runtime_error("json: cannot unmarshal " + std::string(j.type_name()) + " into map");
      for (auto& [k, v] : j.items()) {
        if (!v.is_string()) throw std::runtime_error("json: cannot unmarshal " + std::string(v.type_name()) + " into string");
        s.data[k] = v.get<std::string>();
      }
    } catch (const std::exception& e) {
      s.data.clear();
      utils::Logf("[sessions] failed to unmarshal session data: %s", e.what());
    }
  }
  return std::optional<Session>(std::move(s));
}

void SessionStore::SetCookie(httpx::Response& resp, const std::string& id,
                             std::chrono::system_clock::time_point expiry) const {
  // The cast drops fractions: a 24 h session whose insert took 20 ms gets Max-Age 86399. An expiry
  // already past becomes 0, which makes the browser drop the cookie.
  auto max_age = std::chrono::duration_cast<std::chrono::seconds>(expiry - std::chrono::system_clock::now()).count();
  if (max_age < 0) max_age = 0;
  std::string c = "sid=" + id + "; Path=/; Expires=" + CookieDate(expiry) + "; Max-Age=" + std::to_string(max_age) +
                  "; HttpOnly";
  if (secure_) c += "; Secure";
  c += "; SameSite=Strict";
  resp.headers.Add("Set-Cookie", c);
}

utils::Result<Session> SessionStore::Create(utils::Deadline deadline, httpx::Response& resp,
                                            const std::string& user_id, std::map<std::string, std::string> data) {
  auto id = GenerateSessionID();
  if (!id.ok()) return id.error();
  // Starting from an object makes empty data dump as {}; a default json value would dump as null,
  // which Get rejects.
  nlohmann::json j = nlohmann::json::object();
  for (auto& [k, v] : data) j[k] = v;
  Session s;
  s.id = *id;
  s.user_id = user_id;
  s.data = std::move(data);
  s.created_at = std::chrono::system_clock::now();
  s.expires_at = s.created_at + expiry_;
  // dump with replace turns invalid UTF-8 into U+FFFD where the default handler would throw, so
  // the stored text can then differ from the returned Session's data.
  auto st = db_->Run(deadline, [&](pqxx::nontransaction& tx) {
    tx.exec_params(
        "INSERT INTO sessions (id, user_id, data, created_at, expires_at) "
        "VALUES ($1, $2::uuid, $3::jsonb, to_timestamp($4::float8), to_timestamp($5::float8))",
        SessionKey(s.id), user_id, j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
        Epoch(s.created_at), Epoch(s.expires_at));
  });
  if (!st.ok()) return st.error();
  SetCookie(resp, s.id, s.expires_at);
  return s;
}

utils::Result<Session> SessionStore::Rotate(utils::Deadline deadline, httpx::Response& resp,
                                            const httpx::Request& req, const std::string& user_id,
                                            std::map<std::string, std::string> data) {
  auto old = req.Cookie("sid");
  if (old && !old->empty()) {
    // A failed delete is only logged and Create still runs, under the same deadline.
    if (auto st = DeleteByCookie(*db_, deadline, *old); !st.ok())
      utils::Logf("[sessions] rotate: failed to delete old session: %s", st.error().message.c_str());
  }
  return Create(deadline, resp, user_id, std::move(data));
}

utils::Status SessionStore::Destroy(utils::Deadline deadline, httpx::Response& resp, const httpx::Request& req) {
  auto cookie = req.Cookie("sid");
  if (!cookie) return utils::Status::Ok();
  // The status is kept and returned last, so the browser's cookie is expired even when the delete
  // fails.
  auto st = DeleteByCookie(*db_, deadline, *cookie);
  // Path must equal the one in SetCookie, since a browser replaces a cookie only when name, domain
  // and path match.
  std::string c = "sid=; Path=/; Max-Age=0; HttpOnly";
  if (secure_) c += "; Secure";
  c += "; SameSite=Strict";
  resp.headers.Add("Set-Cookie", c);
  return st;
}

utils::Result<long> SessionStore::CleanupExpired() {
  return db_->Run(utils::Deadline::Never(), [](pqxx::nontransaction& tx) {
    auto r = tx.exec("DELETE FROM sessions WHERE expires_at < now()");
    return static_cast<long>(r.affected_rows());
  });
}

void SessionStore::CleanupLoop(std::stop_token st) {
  std::unique_lock lock(mu_);
  while (!st.stop_requested()) {
    // The predicate is always false, so a bare wake-up does not end the wait; the hour or a stop
    // request does. The first deletion thus comes an hour after the start.
    cv_.wait_for(lock, st, std::chrono::hours(1), [] { return false; });
    if (st.stop_requested()) break;
    lock.unlock();
    auto n = CleanupExpired();
    if (!n.ok()) {
      utils::Logf("[sessions] cleanup error: %s", n.error().message.c_str());
    } else if (*n > 0) {
      utils::Logf("[sessions] cleanup: removed %ld expired sessions", *n);
    }
    lock.lock();
  }
}

}  // namespace middleware

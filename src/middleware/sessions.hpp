#pragma once
// Server-side web sessions in table `sessions`, named by the cookie "sid".
// The cookie carries a random 64-hex-character id; the table keeps only its
// SHA-256 (hex), so a copy of the table cannot be replayed as cookies.
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "database/pool.hpp"
#include "internal/httpx/http.hpp"
#include "internal/utils/result.hpp"

namespace middleware {

struct Session {
  std::string id;       // the cookie value
  std::string user_id;  // canonical UUID text
  std::map<std::string, std::string> data;
  std::chrono::system_clock::time_point created_at, expires_at;
};

class SessionStore {
 public:
  // expiry <= 0 becomes 24 h. The hourly clean-up runs when start_cleanup.
  SessionStore(std::shared_ptr<database::Pool> db, std::chrono::seconds expiry, bool secure,
               bool start_cleanup = true);
  ~SessionStore();
  SessionStore(const SessionStore&) = delete;
  SessionStore& operator=(const SessionStore&) = delete;

  // The request's live session; none without a 64-character "sid" cookie.
  utils::Result<std::optional<Session>> Get(const httpx::Request& req);
  // Whether Get would look the request up in the database: it carries a
  // 64-character "sid" cookie. Without one, Get answers at once.
  static bool HasSessionCookie(const httpx::Request& req);
  // Stores a new session and sets its cookie on the response.
  utils::Result<Session> Create(utils::Deadline deadline, httpx::Response& resp, const std::string& user_id,
                                std::map<std::string, std::string> data);
  // Deletes the session named by the request's cookie, then Create.
  utils::Result<Session> Rotate(utils::Deadline deadline, httpx::Response& resp, const httpx::Request& req,
                                const std::string& user_id, std::map<std::string, std::string> data);
  // Deletes the request's session and writes an expiring cookie.
  utils::Status Destroy(utils::Deadline deadline, httpx::Response& resp, const httpx::Request& req);
  // Removes expired rows; returns how many went.
  utils::Result<long> CleanupExpired();

  void SetCookie(httpx::Response& resp, const std::string& id, std::chrono::system_clock::time_point expiry) const;
  bool Secure() const { return secure_; }

 private:
  void CleanupLoop(std::stop_token st);

  std::shared_ptr<database::Pool> db_;
  std::chrono::seconds expiry_;
  bool secure_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::jthread cleanup_;
};

std::shared_ptr<SessionStore> NewSessionStore(std::shared_ptr<database::Pool> db, std::chrono::seconds expiry,
                                              bool secure);

// 32 random bytes as 64 lower-case hex characters.
utils::Result<std::string> GenerateSessionID();
// SHA-256 of the text, lower-case hex: the key stored for a session id.
std::string SessionKey(std::string_view id);

}  // namespace middleware

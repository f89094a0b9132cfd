/*
 * Matches sessions by hashed key, not by raw cookie.
 */
#include "database/web_sessions.hpp"

#include "internal/utils/hex.hpp"

namespace database {

std::string WebSessionKey(std::string_view cookie) { return utils::Sha256Hex(cookie); }

void EndWebSessions(pqxx::transaction_base& tx, const std::string& user_id, std::string_view keep_cookie) {
  // An empty string equals no 64-digit key, so then no row is spared.
  const std::string keep = keep_cookie.empty() ? std::string() : WebSessionKey(keep_cookie);
  tx.exec_params("DELETE FROM sessions WHERE user_id = $1 AND id <> $2", user_id, keep);
}

}  // namespace database

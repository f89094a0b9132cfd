#pragma once
// Rows of table `sessions` (the panels' web sessions) as the account rules
// see them. The cookie "sid" carries a random id; the table keeps only its
// SHA-256, so a copy of the table cannot be replayed as cookies.
#include <string>
#include <string_view>

#include <pqxx/pqxx>

namespace database {

// WebSessionKey: the key a session is stored under for its cookie value
// (SHA-256, 64 lower-case hex digits).
std::string WebSessionKey(std::string_view cookie);

// EndWebSessions deletes, in the caller's transaction, every web session of
// the account except the one whose cookie value is `keep_cookie` (empty: all
// of them). Database errors are thrown, as by the transaction itself.
void EndWebSessions(pqxx::transaction_base& tx, const std::string& user_id, std::string_view keep_cookie = {});

}  // namespace database

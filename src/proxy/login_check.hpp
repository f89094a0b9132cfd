#pragma once
// The tunnel's password check: the account read, the hash check, the
// subscription check, and what the outcome does to the per-address lockout.
// Blocking (an Argon2id hash and up to two queries): run it on the worker
// pool, never on an I/O thread.
#include <string>

#include "proxy/accounts.hpp"
#include "proxy/lockout.hpp"

namespace proxy {

struct AuthOutcome {
  bool ok = false;
  std::string user_id, usuario, plano;
};

// CheckLogin logs the outcome and feeds `lockout`: a success clears the
// address; a refusal about the credentials themselves (an error of kind
// kDenied, or a client without an active subscription) counts a failure; a
// refusal for a server-side reason (no database, the database unreachable or
// past its deadline, no hashing permit in time, the subscription read
// failing) is refused without counting, and its log line names the reason.
// db may be null (no database: every login is refused).
AuthOutcome CheckLogin(Accounts* db, LoginLockout& lockout, const std::string& ip, const std::string& user,
                       const std::string& password);

}  // namespace proxy

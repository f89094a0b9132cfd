#pragma once
// The tunnel's password check: the account read, the hash check, the
// subscription check, and what the outcome does to the per-address lockout.
// Blocking (an Argon2id hash and up to two queries): run it on the worker
// pool, never on an I/O thread.
#include <string>

#include "internal/utils/worker_pool.hpp"
#include "proxy/accounts.hpp"
#include "proxy/lockout.hpp"

namespace proxy {

struct AuthOutcome {
  bool ok = false;
  // The check could not run (a server-side reason): neither a success nor a
  // wrong password; the client is never told its password was wrong.
  bool busy = false;
  std::string user_id, usuario, plano;
};

// CheckLogin logs the outcome and settles `attempt`: a success clears the
// address; a refusal about the credentials themselves (an error of kind
// kDenied) counts a failure of the pair; a right password of an account that
// may not log in (an error of kind kForbidden: inactive or removed, or a
// client without an active subscription) counts a failure of the login; a
// check that could not run for a server-side reason (no database, the
// database unreachable or past its deadline, no hashing permit in time, the
// subscription read failing) is busy, counts nothing, and its log line names
// the reason. db may be null (no database: every login is busy).
AuthOutcome CheckLogin(Accounts* db, LoginLockout::Attempt& attempt, const std::string& user,
                       const std::string& password);

// The tunnel's login lane: the threads that run CheckLogin, apart from the
// shared pool so that panel work never delays a tunnel login, shared fairly
// between client addresses (see utils::WorkerPool).
utils::WorkerPool& TunnelLoginLane();

// The same check with an attempt taken from `lockout` first; an address
// that may not start one is refused as busy without a check.
AuthOutcome CheckLogin(Accounts* db, LoginLockout& lockout, const std::string& ip, const std::string& user,
                       const std::string& password);

}  // namespace proxy

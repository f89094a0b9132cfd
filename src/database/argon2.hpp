#pragma once
// The tunnel side's names for the password texts of internal/utils/password:
// the login's verifier, which honours the parameters the stored text names
// (within that module's caps), and the first administrator's writer. Every
// hash costs tens of MiB and tens of milliseconds: call these from the worker
// pool, never from an I/O thread.
#include <string>

#include "internal/utils/deadline.hpp"
#include "internal/utils/result.hpp"
#include "internal/utils/worker_pool.hpp"

namespace database {

// verifyArgon2 checks a password against a stored text, with the parameters
// the text carries. A malformed text, or parameters above the caps, never
// match. It hashes under the panels' permits (the recovery's e-mail binding).
bool verifyArgon2(const std::string& stored, const std::string& password);

// The same check, giving up when no hashing permit of `side` comes before the
// deadline (that side is saturated with hashes): kBusy, neither a match nor
// a mismatch. The tunnel login is the default caller.
enum class ArgonCheck { kMatch, kMismatch, kBusy };
ArgonCheck verifyArgon2Until(const std::string& stored, const std::string& password,
                             utils::Deadline deadline, utils::HashSide side = utils::HashSide::kTunnel);

// seedHashPassword makes a new password text (the fixed cost), under the
// panels' permits. Error: "gerando salt: %w".
utils::Result<std::string> seedHashPassword(const std::string& password);

}  // namespace database

#pragma once
// Argon2id password texts in the PHC form
// "$argon2id$v=19$m=65536,t=3,p=2$<salt>$<key>" (salt and key in unpadded
// standard base64). Every hash costs tens of MiB and tens of milliseconds:
// call these from the worker pool, never from an I/O thread. Both hold a
// utils::HashPermit while hashing.
#include <string>

#include "internal/utils/deadline.hpp"
#include "internal/utils/result.hpp"
#include "internal/utils/worker_pool.hpp"

namespace database {

// verifyArgon2 checks a password against a stored text, with the parameters
// the text carries. A malformed text, or parameters above the caps below,
// never match (a stored text must not make a login allocate gigabytes).
// It hashes under the panels' permits (the recovery's e-mail binding).
bool verifyArgon2(const std::string& stored, const std::string& password);

// The same check, giving up when no hashing permit of `side` comes before the
// deadline (that side is saturated with hashes): kBusy, neither a match nor
// a mismatch. The tunnel login is the default caller.
enum class ArgonCheck { kMatch, kMismatch, kBusy };
ArgonCheck verifyArgon2Until(const std::string& stored, const std::string& password,
                             utils::Deadline deadline, utils::HashSide side = utils::HashSide::kTunnel);

// IsArgon2idWithinCaps: the text is an Argon2id password text whose
// parameters lie within the caps below (one that verifyArgon2 can check).
bool IsArgon2idWithinCaps(const std::string& stored);

// Caps on the parameters read from a stored text.
inline constexpr unsigned kArgonMaxMemoryKiB = 256 * 1024;
inline constexpr unsigned kArgonMaxIterations = 10;
inline constexpr unsigned kArgonMaxLanes = 16;
inline constexpr size_t kArgonMinKeyLen = 16;
inline constexpr size_t kArgonMaxKeyLen = 64;

// seedHashPassword makes a new password text: a random 16-byte salt,
// m=65536 KiB, t=3, p=2, a 32-byte key, under the panels' permits. Error: "gerando salt: %w".
utils::Result<std::string> seedHashPassword(const std::string& password);

}  // namespace database

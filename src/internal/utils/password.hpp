#pragma once
// Argon2id password texts: the one place that writes and reads them.
//
// The text is the PHC form "$argon2id$v=19$m=65536,t=3,p=2$<salt>$<key>"
// (salt and key in unpadded standard base64). New texts always carry the
// fixed cost below. A stored text is verified either with that fixed cost
// (the panels' verifier, which ignores what the text names) or with the
// parameters the text names, as long as they lie within the caps below (a
// stored text must never make a check allocate gigabytes).
//
// Every hash costs tens of MiB and tens of milliseconds and holds a
// HashPermit of its side while it runs: call these from the worker pool,
// never from an I/O thread.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/utils/deadline.hpp"
#include "internal/utils/result.hpp"
#include "internal/utils/worker_pool.hpp"

namespace utils {

// The cost of every new text, and of the fixed-cost check.
inline constexpr uint32_t kArgonTime = 3;
inline constexpr uint32_t kArgonMemoryKiB = 64 * 1024;
inline constexpr uint32_t kArgonLanes = 2;
inline constexpr size_t kArgonSaltLen = 16;
inline constexpr size_t kArgonKeyLen = 32;

// Caps on the parameters read from a stored text.
inline constexpr uint32_t kArgonMaxMemoryKiB = 256 * 1024;
inline constexpr uint32_t kArgonMaxIterations = 10;
inline constexpr uint32_t kArgonMaxLanes = 16;
inline constexpr size_t kArgonMinKeyLen = 16;
inline constexpr size_t kArgonMaxKeyLen = 64;

struct ArgonParams {
  uint32_t m = 0;  // memory, KiB
  uint32_t t = 0;  // passes
  uint32_t p = 0;  // lanes
};

// A stored text read field by field. Reading needs exactly six
// "$"-separated fields; every other field is recorded as found, so that each
// caller decides what it requires.
struct StoredPassword {
  std::string lead;         // before the first "$": empty in every text written here
  std::string algorithm;    // "argon2id"
  std::string params_text;  // "m=65536,t=3,p=2" as written
  // params_text read as "m=<n>,t=<n>,p=<n>" (decimal digits only, each within
  // 32 bits, nothing around them); none when it does not read so.
  std::optional<ArgonParams> params;
  Result<std::string> salt;  // the decoded salt, or the decoder's error
  Result<std::string> key;   // the decoded key, or the decoder's error
};

// ReadStoredPassword: none unless the text has exactly six fields.
std::optional<StoredPassword> ReadStoredPassword(std::string_view stored);

// An Argon2id text whose parameters and key length lie within the caps and
// whose salt and key decode: one that a check with the written parameters
// may run.
bool PasswordWithinCaps(const StoredPassword& stored);
bool PasswordWithinCaps(std::string_view stored);

// NewPasswordHash writes a new text with a fresh 16-byte salt and the fixed
// cost, under a permit of `side` awaited until the deadline (forever with
// Deadline::Never()). Errors: "gerando salt: ..." (the random source),
// "argon2: ..." (the library), kNoHashPermit when no permit came in time.
inline constexpr const char* kNoHashPermit = "hash:no-permit";
Result<std::string> NewPasswordHash(std::string_view password, HashSide side = HashSide::kPanel,
                                    Deadline deadline = Deadline::Never());

enum class PasswordCheck {
  kMatch,
  kMismatch,  // also every text the chosen cost cannot check
  kBusy,      // no permit came before the deadline
  kFailed,    // the library failed with the fixed cost
};

// How a stored text is checked.
enum class ArgonCost {
  kFixed,    // the fixed cost, whatever the text names; only salt and key are read
  kWritten,  // the parameters the text names, within the caps (else a mismatch)
};

// VerifyPassword checks the typed password against a stored text, the
// comparison in constant time. The permit of `side` is awaited until the
// deadline (forever with Deadline::Never()).
PasswordCheck VerifyPassword(std::string_view password, const StoredPassword& stored, ArgonCost cost, HashSide side,
                             Deadline deadline = Deadline::Never());
PasswordCheck VerifyPassword(std::string_view password, std::string_view stored, ArgonCost cost, HashSide side,
                             Deadline deadline = Deadline::Never());

// DummyPasswordHash costs one fixed-cost computation and discards it (a
// login for an unknown name costs as much as one for a known name).
void DummyPasswordHash(std::string_view password, HashSide side = HashSide::kPanel);

}  // namespace utils

#include "database/argon2.hpp"

#include <argon2.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/rand.h>

#include <cstdint>
#include <optional>

#include "internal/utils/base64.hpp"
#include "internal/utils/format.hpp"
#include "internal/utils/worker_pool.hpp"

namespace database {

namespace {

// Reads "<key>=<decimal>" at *p into *out (at most 32 bits).
bool ReadParam(const char*& p, char key, uint32_t* out) {
  if (p[0] != key || p[1] != '=') return false;
  p += 2;
  if (*p == '+') ++p;
  if (*p < '0' || *p > '9') return false;
  uint64_t v = 0;
  while (*p >= '0' && *p <= '9') {
    v = v * 10 + static_cast<uint64_t>(*p++ - '0');
    if (v > UINT32_MAX) return false;
  }
  *out = static_cast<uint32_t>(v);
  return true;
}

// "m=%d,t=%d,p=%d"; text after the last number is ignored.
bool ParseParams(const std::string& text, uint32_t* m, uint32_t* t, uint32_t* p) {
  const char* c = text.c_str();
  if (!ReadParam(c, 'm', m) || *c++ != ',') return false;
  if (!ReadParam(c, 't', t) || *c++ != ',') return false;
  return ReadParam(c, 'p', p);
}

// A stored text's parameters, salt and key, when they lie within the caps.
struct StoredArgon {
  uint32_t m = 0, t = 0, p = 0;
  std::string salt, key;
};

std::optional<StoredArgon> ParseStored(const std::string& stored) {
  auto parts = utils::Split(stored, '$');
  if (parts.size() != 6 || !parts[0].empty() || parts[1] != "argon2id") return std::nullopt;
  StoredArgon a;
  if (!ParseParams(parts[3], &a.m, &a.t, &a.p)) return std::nullopt;
  if (a.m > kArgonMaxMemoryKiB || a.t < 1 || a.t > kArgonMaxIterations || a.p < 1 || a.p > kArgonMaxLanes) {
    return std::nullopt;
  }
  auto salt_bytes = utils::DecodeBase64Raw(parts[4]);
  auto key_bytes = utils::DecodeBase64Raw(parts[5]);
  if (!salt_bytes.ok() || !key_bytes.ok()) return std::nullopt;
  a.salt = std::move(*salt_bytes);
  a.key = std::move(*key_bytes);
  if (a.key.size() < kArgonMinKeyLen || a.key.size() > kArgonMaxKeyLen) return std::nullopt;
  return a;
}

}  // namespace

bool IsArgon2idWithinCaps(const std::string& stored) { return ParseStored(stored).has_value(); }

ArgonCheck verifyArgon2Until(const std::string& stored, const std::string& password,
                             utils::Deadline deadline, utils::HashSide side) {
  auto parsed = ParseStored(stored);
  if (!parsed) return ArgonCheck::kMismatch;
  const uint32_t m = parsed->m, t = parsed->t, p = parsed->p;
  const std::string& salt = parsed->salt;
  const std::string& want = parsed->key;

  std::string got(want.size(), '\0');
  int rc;
  {
    std::optional<utils::HashPermit> permit;
    if (deadline.IsNever()) {
      permit.emplace(side);
    } else {
      permit.emplace(side, deadline.At());
    }
    if (!permit->held()) return ArgonCheck::kBusy;
    rc = argon2id_hash_raw(t, m, p, password.data(), password.size(), salt.data(), salt.size(),
                           got.data(), got.size());
  }
  if (rc != ARGON2_OK) return ArgonCheck::kMismatch;
  return CRYPTO_memcmp(got.data(), want.data(), want.size()) == 0 ? ArgonCheck::kMatch
                                                                  : ArgonCheck::kMismatch;
}

bool verifyArgon2(const std::string& stored, const std::string& password) {
  return verifyArgon2Until(stored, password, utils::Deadline::Never(), utils::HashSide::kPanel) == ArgonCheck::kMatch;
}

utils::Result<std::string> seedHashPassword(const std::string& password) {
  constexpr uint32_t kM = 65536, kT = 3, kP = 2;
  std::string salt(16, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(salt.data()), static_cast<int>(salt.size())) != 1) {
    char buf[256];
    ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
    return utils::Error(std::string("gerando salt: ") + buf);
  }
  std::string key(32, '\0');
  int rc;
  {
    utils::HashPermit permit(utils::HashSide::kPanel);
    rc = argon2id_hash_raw(kT, kM, kP, password.data(), password.size(), salt.data(), salt.size(),
                           key.data(), key.size());
  }
  if (rc != ARGON2_OK) return utils::Error(argon2_error_message(rc));
  return utils::Format("$argon2id$v=%d$m=%u,t=%u,p=%u$%s$%s", ARGON2_VERSION_13, kM, kT, kP,
                       utils::EncodeBase64Raw(salt).c_str(), utils::EncodeBase64Raw(key).c_str());
}

}  // namespace database

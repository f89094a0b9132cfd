#include "middleware/password.hpp"

#include <argon2.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <optional>

#include "internal/utils/base64.hpp"
#include "internal/utils/format.hpp"
#include "internal/utils/worker_pool.hpp"

namespace middleware {

namespace {

constexpr uint32_t kTime = 3;
constexpr uint32_t kMemory = 64 * 1024;
constexpr uint32_t kLanes = 2;
constexpr size_t kKeyLen = 32;
constexpr size_t kSaltLen = 16;

utils::Result<std::string> Derive(std::string_view password, std::string_view salt,
                                  utils::Deadline deadline = utils::Deadline::Never()) {
  std::string key(kKeyLen, '\0');
  std::optional<utils::HashPermit> permit;
  if (deadline.IsNever()) {
    permit.emplace(utils::HashSide::kPanel);
  } else {
    permit.emplace(utils::HashSide::kPanel, deadline.At());
  }
  if (!permit->held()) return utils::Error("sem permissão de hash antes do prazo");
  int rc = argon2id_hash_raw(kTime, kMemory, kLanes, password.data(), password.size(), salt.data(), salt.size(),
                             key.data(), key.size());
  if (rc != ARGON2_OK) return utils::Error(std::string("argon2: ") + argon2_error_message(rc));
  return key;
}

}  // namespace

utils::Result<std::string> HashPassword(std::string_view password) {
  std::string salt(kSaltLen, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(salt.data()), static_cast<int>(salt.size())) != 1)
    return utils::Error("gerando salt: random source failed");
  auto key = Derive(password, salt);
  if (!key.ok()) return key.error();
  return utils::Format("$argon2id$v=%d$m=%d,t=%d,p=%d$%s$%s", ARGON2_VERSION_13, kMemory, kTime, kLanes,
                       utils::EncodeBase64Raw(salt).c_str(), utils::EncodeBase64Raw(*key).c_str());
}

utils::Result<std::pair<std::string, std::string>> DecodePHC(std::string_view stored) {
  auto fields = utils::Split(stored, '$');
  if (fields.size() != 6) return utils::Error("formato PHC inválido");
  auto salt = utils::DecodeBase64Raw(fields[4]);
  if (!salt.ok()) return salt.error().Wrap("decodificando salt: ");
  auto key = utils::DecodeBase64Raw(fields[5]);
  if (!key.ok()) return key.error().Wrap("decodificando hash: ");
  return std::make_pair(std::move(*salt), std::move(*key));
}

utils::Result<bool> CheckPasswordUntil(std::string_view password, std::string_view stored, utils::Deadline deadline) {
  auto parts = DecodePHC(stored);
  if (!parts.ok()) return false;  // a malformed text never matches
  auto derived = Derive(password, parts->first, deadline);
  if (!derived.ok()) return derived.error();
  const std::string& want = parts->second;
  if (want.size() != derived->size()) return false;
  return CRYPTO_memcmp(want.data(), derived->data(), want.size()) == 0;
}

bool CheckPassword(std::string_view password, std::string_view stored) {
  auto r = CheckPasswordUntil(password, stored, utils::Deadline::Never());
  return r.ok() && *r;
}

void DummyHash(std::string_view password) {
  auto ignored = Derive(password, std::string(kSaltLen, '\0'));
  (void)ignored;
}

}  // namespace middleware

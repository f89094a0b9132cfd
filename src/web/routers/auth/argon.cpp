/*
 * Hashes new passwords and checks typed ones against stored text, with the Argon2 work left to the
 * shared password helpers. The check parses the text first, and each unreadable part returns its
 * own error before a key is derived.
 */
#include "web/routers/auth/argon.hpp"

#include "internal/utils/format.hpp"
#include "internal/utils/password.hpp"

namespace auth {

const char* const kDummyPHC =
    "$argon2id$v=19$m=65536,t=3,p=2$bHVtby1kdW1teS1zYWx0$"
    "bT9dsbq31OuDrrgfaUBK1Jr89nk+3nX+20zdc2l/J+E";

namespace {

// The recovery reads parallelism as one byte.
constexpr uint32_t kMaxReadableLanes = 255;

}  // namespace

utils::Result<std::string> hashArgon2id(const std::string& password) {
  return utils::NewPasswordHash(password, utils::HashSide::kPanel);
}

utils::Result<bool> verificarArgon2id(const std::string& password, const std::string& phc) {
  auto s = utils::ReadStoredPassword(phc);
  if (!s || s->algorithm != "argon2id") return utils::Error("formato de hash inválido");
  if (!s->params || s->params->p > kMaxReadableLanes) {
    return utils::Error("parâmetros argon2id inválidos: " + utils::Quote(s->params_text));
  }
  if (!s->salt.ok()) return utils::Error("salt inválido: base64 inválido");
  if (!s->key.ok()) return utils::Error("hash inválido: base64 inválido");
  // An outcome other than a match, such as a refused cost, comes back as false and not as an
  // error.
  return utils::VerifyPassword(password, *s, utils::ArgonCost::kWritten, utils::HashSide::kPanel) ==
         utils::PasswordCheck::kMatch;
}

}  // namespace auth

#include "web/routers/auth/argon.hpp"

#include <cstdio>

#include "database/argon2.hpp"
#include "internal/utils/base64.hpp"
#include "internal/utils/format.hpp"

namespace auth {

const char* const kDummyPHC =
    "$argon2id$v=19$m=65536,t=3,p=2$bHVtby1kdW1teS1zYWx0$"
    "bT9dsbq31OuDrrgfaUBK1Jr89nk+3nX+20zdc2l/J+E";

namespace {

// "m=%d,t=%d,p=%d" with parallelism at most 255.
bool ParamsReadable(const std::string& field) {
  unsigned long long m = 0, t = 0, p = 0;
  int used = 0;
  if (std::sscanf(field.c_str(), "m=%llu,t=%llu,p=%llu%n", &m, &t, &p, &used) != 3) return false;
  return static_cast<size_t>(used) == field.size() && field.find_first_of("+- ") == std::string::npos &&
         m <= UINT32_MAX && t <= UINT32_MAX && p <= 255;
}

}  // namespace

utils::Result<std::string> hashArgon2id(const std::string& password) {
  return database::seedHashPassword(password);
}

utils::Result<bool> verificarArgon2id(const std::string& password, const std::string& phc) {
  auto fields = utils::Split(phc, '$');
  if (fields.size() != 6 || fields[1] != "argon2id") return utils::Error("formato de hash inválido");
  if (!ParamsReadable(fields[3])) {
    return utils::Error("parâmetros argon2id inválidos: " + utils::Quote(fields[3]));
  }
  if (!utils::DecodeBase64Raw(fields[4]).ok()) return utils::Error("salt inválido: base64 inválido");
  if (!utils::DecodeBase64Raw(fields[5]).ok()) return utils::Error("hash inválido: base64 inválido");
  return database::verifyArgon2(phc, password);
}

}  // namespace auth

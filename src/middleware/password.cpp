/*
 * Binds the shared password routines to the panel side: hashing, verifying and the dummy
 * computation all pass HashSide::kPanel, and the plain check is the deadline one with no deadline.
 */
#include "middleware/password.hpp"

#include "internal/utils/password.hpp"

namespace middleware {

utils::Result<std::string> HashPassword(std::string_view password) {
  return utils::NewPasswordHash(password, utils::HashSide::kPanel);
}

utils::Result<std::pair<std::string, std::string>> DecodePHC(std::string_view stored) {
  auto s = utils::ReadStoredPassword(stored);
  // Text that does not parse at all fails here; salt and key carry their own decoding results, so
  // the prefix tells which failed.
  if (!s) return utils::Error("formato PHC inválido");
  if (!s->salt.ok()) return s->salt.error().Wrap("decodificando salt: ");
  if (!s->key.ok()) return s->key.error().Wrap("decodificando hash: ");
  return std::make_pair(std::move(*s->salt), std::move(*s->key));
}

utils::Result<bool> CheckPasswordUntil(std::string_view password, std::string_view stored, utils::Deadline deadline) {
  switch (utils::VerifyPassword(password, stored, utils::ArgonCost::kFixed, utils::HashSide::kPanel, deadline)) {
    case utils::PasswordCheck::kMatch:
      return true;
    case utils::PasswordCheck::kMismatch:
      return false;
    case utils::PasswordCheck::kBusy:
      return utils::Error("sem permissão de hash antes do prazo");
    case utils::PasswordCheck::kFailed:
      break;
  }
  return utils::Error("argon2: falha ao derivar a chave");
}

bool CheckPassword(std::string_view password, std::string_view stored) {
  auto r = CheckPasswordUntil(password, stored, utils::Deadline::Never());
  // An error also gives false; callers that must tell it from a wrong password use
  // CheckPasswordUntil.
  return r.ok() && *r;
}

void DummyHash(std::string_view password) { utils::DummyPasswordHash(password, utils::HashSide::kPanel); }

}  // namespace middleware

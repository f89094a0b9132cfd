/*
 * Adapts the password check and writer of utils to the database namespace, folding the check's
 * four outcomes into three, or into a plain yes or no.
 */
#include "database/argon2.hpp"

#include "internal/utils/password.hpp"

namespace database {

ArgonCheck verifyArgon2Until(const std::string& stored, const std::string& password,
                             utils::Deadline deadline, utils::HashSide side) {
  switch (utils::VerifyPassword(password, stored, utils::ArgonCost::kWritten, side, deadline)) {
    case utils::PasswordCheck::kMatch:
      return ArgonCheck::kMatch;
    case utils::PasswordCheck::kBusy:
      return ArgonCheck::kBusy;
    // A check that failed falls in with a mismatch, so a text that cannot be verified never lets a
    // password through.
    case utils::PasswordCheck::kMismatch:
    case utils::PasswordCheck::kFailed:
      break;
  }
  return ArgonCheck::kMismatch;
}

bool verifyArgon2(const std::string& stored, const std::string& password) {
  // kBusy reads as false here too.
  return verifyArgon2Until(stored, password, utils::Deadline::Never(), utils::HashSide::kPanel) == ArgonCheck::kMatch;
}

utils::Result<std::string> seedHashPassword(const std::string& password) {
  return utils::NewPasswordHash(password, utils::HashSide::kPanel);
}

}  // namespace database

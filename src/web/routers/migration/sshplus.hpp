#pragma once
// The SSHPlus account manager's files: the users file (one login and
// connection limit per line), one plain-text password file per login, and
// each login's expiry as `chage -l` reports it.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/utils/result.hpp"

namespace migration {

struct SSHPlusUser {
  std::string username;
  std::string password;  // empty when the password file was missing
  std::string expires;   // "2006-01-02 15:04:05" (midnight UTC), empty for none
  int limit = 1;         // at least 1
};

// A users-file line's login and limit: blanks around trimmed; empty lines and
// "#" comments give nullopt; the limit is the signed number at the start of
// the second field ("3abc" is 3), 1 when there is none, and at least 1.
struct UsersLine {
  std::string login;
  int limit = 1;
};
std::optional<UsersLine> ParseUsersLine(std::string_view line);

// A login that may name a file inside the password directory: not empty, not
// "." or "..", no '/', no control character and not starting with '-' (it is
// also an argument of chage).
bool IsSafeLogin(std::string_view login);

// ExpiryFromChage reads the "Account expires" line of chage's output: the
// date as "2006-01-02 00:00:00", or empty for "never", none or no readable
// line (the English label only).
std::string ExpiryFromChage(std::string_view output);

// ReadPasswordFile reads dir/login without following a link: a regular file
// of at most 64 KiB, its content trimmed of blanks around it.
utils::Result<std::string> ReadPasswordFile(const std::string& dir, const std::string& login);

// SSHPlusExpiration runs `chage -l -- login` and reads its output; empty when
// it cannot run, fails, or reports no expiry.
std::string SSHPlusExpiration(const std::string& login);

// ReadSSHPlusUsers reads the users file in order, each login's password file
// and expiry. Errors: "abrindo %s: %w", or a line longer than 64 KiB.
// Logins that cannot name a file are returned with `unsafe` set so the caller
// can count and refuse them.
struct SSHPlusRead {
  std::vector<SSHPlusUser> users;
  std::vector<bool> unsafe;  // parallel to users
};
utils::Result<SSHPlusRead> ReadSSHPlusUsers(const std::string& users_file, const std::string& pass_dir);

}  // namespace migration

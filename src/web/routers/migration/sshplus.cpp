/*
 * Reads a users file line by line and joins each login with its connection limit, its plain-text
 * password and its expiry from chage. ReadSSHPlusUsers drives the work: each line goes through
 * ParseUsersLine, and the login must pass IsSafeLogin before it is used as a file name or a
 * command argument. A password or expiry that cannot be read leaves its field empty and the import
 * goes on, while a failure on the users file itself ends the call with an error.
 */
#include "web/routers/migration/sshplus.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fstream>

#include "internal/utils/fd.hpp"
#include "internal/utils/format.hpp"
#include "internal/utils/log.hpp"
#include "internal/utils/spawn.hpp"
#include "web/routers/migration/legacy_time.hpp"

namespace migration {

namespace {

constexpr size_t kMaxLine = 64 * 1024;
constexpr off_t kMaxPasswordFile = 64 * 1024;

std::vector<std::string_view> Fields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
    size_t start = i;
    while (i < line.size() && !std::isspace(static_cast<unsigned char>(line[i]))) ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

// The signed number at the start of field; nullopt when it starts with none
// or does not fit an int.
std::optional<int> LeadingNumber(std::string_view field) {
  size_t i = 0;
  bool negative = false;
  // One sign at most is taken, so "+-3" reaches the digit loop at '-' and gives nullopt.
  if (i < field.size() && (field[i] == '+' || field[i] == '-')) negative = field[i++] == '-';
  long long v = 0;
  size_t digits = 0;
  for (; i < field.size() && std::isdigit(static_cast<unsigned char>(field[i])); ++i, ++digits) {
    v = v * 10 + (field[i] - '0');
    // Checked after each digit, so v cannot overflow and its negation fits an int. The bound is
    // the same for both signs: "-2147483648" gives nullopt.
    if (v > INT_MAX) return std::nullopt;
  }
  if (digits == 0) return std::nullopt;
  return static_cast<int>(negative ? -v : v);
}

utils::Error ErrnoError(const std::string& what) { return utils::Error(what + ": " + std::strerror(errno)); }

}  // namespace

std::optional<UsersLine> ParseUsersLine(std::string_view line) {
  std::string trimmed = utils::TrimSpace(std::string(line));
  if (trimmed.empty() || trimmed[0] == '#') return std::nullopt;
  auto fields = Fields(trimmed);
  UsersLine out;
  out.login = std::string(fields[0]);
  if (fields.size() > 1) {
    if (auto n = LeadingNumber(fields[1])) out.limit = *n;
  }
  // Raises zero and negative limits: "bob 0" and "bob -5" both give 1.
  if (out.limit < 1) out.limit = 1;
  return out;
}

bool IsSafeLogin(std::string_view login) {
  if (login.empty() || login == "." || login == ".." || login[0] == '-') return false;
  // The unsigned type matters: bytes from 0x80 up, as in UTF-8 names, would compare below 0x20
  // where char is signed and be refused.
  for (unsigned char c : login)
    if (c == '/' || c < 0x20 || c == 0x7f) return false;
  return true;
}

std::string ExpiryFromChage(std::string_view output) {
  for (const std::string& line : utils::Split(output, '\n')) {
    if (line.find("Account expires") == std::string::npos) continue;
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string value = utils::TrimSpace(line.substr(colon + 1));
    std::string lower = utils::ToLower(value);
    if (value.empty() || lower == "never" || lower == "never.") return {};
    // A date that cannot be read does not end the search; later lines are still tried, and the
    // result is empty if none serves.
    if (auto t = ReadChageDate(value)) return FormatDateTimeUTC(*t);
  }
  return {};
}

utils::Result<std::string> ReadPasswordFile(const std::string& dir, const std::string& login) {
  utils::UniqueFd dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dfd.get() < 0) return ErrnoError("open " + dir);
  // Opened relative to the directory descriptor. O_NOFOLLOW refuses a link in the last component,
  // and O_NONBLOCK keeps the open from hanging on a FIFO before the file type is known.
  utils::UniqueFd fd(::openat(dfd.get(), login.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) return ErrnoError("open " + dir + "/" + login);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return ErrnoError("stat");
  // Tested on the open descriptor, not the path, so the file checked is the one read below.
  if (!S_ISREG(st.st_mode)) return utils::Error("não é um arquivo comum");
  if (st.st_size > kMaxPasswordFile) return utils::Error("arquivo de senha maior que 64 KiB");
  std::string content;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return ErrnoError("read");
    }
    if (n == 0) break;
    content.append(buf, static_cast<size_t>(n));
    // The size from fstat can be out of date if the file grows meanwhile, so the limit is enforced
    // again on the bytes read.
    if (content.size() > static_cast<size_t>(kMaxPasswordFile)) return utils::Error("arquivo de senha maior que 64 KiB");
  }
  return utils::TrimSpace(content);
}

std::string SSHPlusExpiration(const std::string& login) {
  auto run = utils::RunCapture({"chage", "-l", "--", login});
  // A non-zero exit counts as no expiry, so a login unknown to chage looks the same as an account
  // that never expires.
  if (!run.ok() || run->status != 0) return {};
  return ExpiryFromChage(run->output);
}

utils::Result<SSHPlusRead> ReadSSHPlusUsers(const std::string& users_file, const std::string& pass_dir) {
  std::ifstream in(users_file, std::ios::binary);
  if (!in) return utils::Error(utils::Format("abrindo %s: %s", users_file.c_str(), std::strerror(errno)));
  SSHPlusRead out;
  std::string line;
  while (true) {
    line.clear();
    char ch;
    // Tells a blank line from the end of the file: both leave line empty, but a blank line has
    // consumed its '\n'.
    bool any = false;
    while (in.get(ch)) {
      any = true;
      if (ch == '\n') break;
      line.push_back(ch);
      // Bounds memory while the line is still being read. The newline is not counted, so exactly
      // 65536 characters pass.
      if (line.size() > kMaxLine) return utils::Error("linha do arquivo de usuários maior que 64 KiB");
    }
    if (!any) break;
    auto parsed = ParseUsersLine(line);
    if (!parsed) continue;
    SSHPlusUser user;
    user.username = parsed->login;
    user.limit = parsed->limit;
    const bool safe = IsSafeLogin(user.username);
    if (safe) {
      auto pass = ReadPasswordFile(pass_dir, user.username);
      if (pass.ok()) {
        user.password = *pass;
      } else {
        utils::Logf("[MIGRATION] SSHPlus: senha não encontrada para %s (%s): %s",
                    utils::Quote(utils::CutForLog(user.username)).c_str(),
                    utils::CutForLog(pass_dir + "/" + user.username).c_str(),
                    utils::CutForLog(pass.error().message, utils::kLogErrorMax).c_str());
      }
      user.expires = SSHPlusExpiration(user.username);
    }
    // Both vectors grow together, so index i names the same login in each. Refused logins are kept
    // with password and expires empty.
    out.users.push_back(std::move(user));
    out.unsafe.push_back(!safe);
  }
  // End of file also stops the loop but does not set badbit; only a real read failure does, and
  // then the users gathered so far are dropped.
  if (in.bad()) return utils::Error(utils::Format("lendo %s: %s", users_file.c_str(), std::strerror(errno)));
  return out;
}

}  // namespace migration

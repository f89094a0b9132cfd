/*
 * Pins down how the import reads its legacy inputs: date texts, lines of the user list, chage
 * output and password files. The text parsers are driven by tables in which an empty optional, or
 * an empty string for chage, stands for input that yields no value. The file readers run against
 * real files in a temporary directory that each test makes for itself and that is removed when the
 * test leaves its scope.
 */
#include "web/routers/migration/legacy_time.hpp"
#include "web/routers/migration/sshplus.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace std::chrono;
using migration::TimePoint;

// The optional is dereferenced without a check, so the arguments must form a real date and time;
// 2026-02-30 must not be passed here.
TimePoint Utc(int y, int mo, int d, int h = 0, int mi = 0, int s = 0) {
  return *migration::CivilTime(y, mo, d, h, mi, s);
}

TEST(LegacyTime, FormsTable) {
  const TimePoint noon_utc = Utc(2026, 3, 14, 15, 0, 0);  // 12:00 at -03:00
  struct Case {
    const char* text;
    std::optional<TimePoint> want;
  };
  // An offset moves the time to UTC: 12:00 at -0300 is 15:00. Without a zone, the form with a
  // space is read as UTC, while the form with T is refused. An offset without a colon needs a zone
  // name after it, and days or hours outside the calendar, such as 30 February or 24:00, are
  // refused rather than rolled over.
  const std::vector<Case> cases = {
      {"2026-03-14 12:00:00 -0300 BRT", noon_utc},
      {"2026-03-14 12:00:00.123 -0300 -03", noon_utc + milliseconds(123)},
      {"2026-03-14 15:00:00 +0000 UTC", noon_utc},
      {"2026-03-14 12:00:00-03:00", noon_utc},
      {"2026-03-14 15:00:00Z", noon_utc},
      {"2026-03-14T12:00:00-03:00", noon_utc},
      {"2026-03-14T12:00:00.5-03:00", noon_utc + milliseconds(500)},
      {"2026-03-14T15:00:00Z", noon_utc},
      {"2026-03-14 15:00:00", noon_utc},
      {"2026-03-14 15:00:00.250", noon_utc + milliseconds(250)},
      {"  2026-03-14 15:00:00  ", noon_utc},
      {"2026-03-14", Utc(2026, 3, 14)},
      {"2026-02-30", std::nullopt},
      {"2026-02-30 10:00:00", std::nullopt},
      {"2026-03-14 24:00:00", std::nullopt},
      {"14/03/2026", std::nullopt},
      {"17/12/2026", std::nullopt},
      {"2026-03-14 12:00:00 -0300", std::nullopt},
      {"2026-03-14T12:00:00", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(migration::ReadLegacyTime(c.text), c.want) << c.text;
}

TEST(LegacyTime, UnreadableAndEmptyMeanNow) {
  for (const char* text : {"", "   ", "17/12/2026", "2026-02-30"}) {
    // The fallback is the current time, which can't be known in advance, so the result is held
    // between two clock readings taken around the call.
    auto before = system_clock::now();
    auto got = migration::ParseSQLiteTime(text);
    EXPECT_GE(got, before) << text;
    EXPECT_LE(got, system_clock::now()) << text;
  }
}

TEST(SSHPlus, UsersLines) {
  struct Case {
    const char* line;
    std::optional<std::pair<std::string, int>> want;
  };
  // The limit falls back to 1 when it is missing, zero, negative, not a number or too large for an
  // int. Leading digits count, so "3abc" gives 3, and words after the number are ignored.
  const std::vector<Case> cases = {
      {"# comment", std::nullopt}, {"", std::nullopt},         {"   ", std::nullopt},
      {"ana", {{"ana", 1}}},       {"ana 0", {{"ana", 1}}},     {"ana 3abc", {{"ana", 3}}},
      {"ana abc", {{"ana", 1}}},   {"ana -2", {{"ana", 1}}},    {"  bia\t4 extra  ", {{"bia", 4}}},
      {"ana 99999999999", {{"ana", 1}}},
  };
  for (const auto& c : cases) {
    auto got = migration::ParseUsersLine(c.line);
    if (!c.want) {
      EXPECT_FALSE(got) << c.line;
      // There is no value to compare for a skipped line, and reading through got would be invalid.
      continue;
    }
    ASSERT_TRUE(got) << c.line;
    EXPECT_EQ(got->login, c.want->first) << c.line;
    EXPECT_EQ(got->limit, c.want->second) << c.line;
  }
}

// Slashes and the dot names would lead outside the password directory, and a leading dash could be
// taken for an option when the login is passed to a command.
TEST(SSHPlus, LoginsThatCanNameAFile) {
  for (const char* ok : {"ana", "ana.b", "user-1", "x_y"}) EXPECT_TRUE(migration::IsSafeLogin(ok)) << ok;
  for (const char* bad : {"", ".", "..", "../x", "a/b", "-x", "--help", "a\tb", "a\nb"})
    EXPECT_FALSE(migration::IsSafeLogin(bad)) << bad;
}

TEST(SSHPlus, ChageOutput) {
  // Carries a "Password expires" line that says never, so a parser that matched on "expires" alone
  // would stop at the wrong line.
  const std::string head = "Last password change\t\t\t\t\t: Dec 01, 2026\nPassword expires\t\t\t\t\t: never\n";
  struct Case {
    std::string output;
    std::string want;
  };
  // Dates come back as midnight text, with month names accepted short, long and in lower case. An
  // "Account expires" line without a colon is passed over for the next one. An unreadable date and
  // a translated label both give the same empty string as "never".
  const std::vector<Case> cases = {
      {head + "Account expires\t\t\t\t\t\t: never\n", ""},
      {head + "Account expires : Never.\n", ""},
      {head + "Account expires :\n", ""},
      {head + "Account expires\t\t\t\t\t\t: Jan 5, 2027\n", "2027-01-05 00:00:00"},
      {head + "Account expires : jan 05, 2027\n", "2027-01-05 00:00:00"},
      {head + "Account expires : January 5, 2027\n", "2027-01-05 00:00:00"},
      {head + "Account expires : 2027-01-05\n", "2027-01-05 00:00:00"},
      {head + "Account expires no colon here\nAccount expires : 2027-02-01\n", "2027-02-01 00:00:00"},
      {head + "Account expires : someday\n", ""},
      {"A conta expira\t\t\t\t\t\t: jan 05, 2027\n", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(migration::ExpiryFromChage(c.output), c.want) << c.output;
}

// Owns a fresh directory and removes it with its content, also when a fatal check returns from the
// test early.
class TempDir {
 public:
  TempDir() {
    // mkdtemp writes the final name over the X characters, so it needs a writable array and not a
    // string literal.
    char tmpl[] = "/tmp/lumo-sshplus-XXXXXX";
    path_ = mkdtemp(tmpl);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::string& path() const { return path_; }
  void Write(const std::string& name, const std::string& content) const {
    std::ofstream(path_ + "/" + name, std::ios::binary) << content;
  }

 private:
  std::string path_;
};

TEST(SSHPlus, PasswordFilesAreRegularFilesInsideTheDirectory) {
  TempDir dir;
  dir.Write("ana", "  s3nha\n");
  dir.Write("big", std::string(70 * 1024, 'x'));
  // The link points to a file that reads fine under its own name, so its refusal below is due to
  // the link alone.
  ASSERT_EQ(::symlink((dir.path() + "/ana").c_str(), (dir.path() + "/link").c_str()), 0);
  // Nothing ever writes to this pipe, so a reader that opened it in the ordinary blocking way
  // would hang the test.
  ASSERT_EQ(::mkfifo((dir.path() + "/fifo").c_str(), 0600), 0);
  // Surrounding blanks and the newline are trimmed: "  s3nha\n" gives "s3nha".
  EXPECT_EQ(*migration::ReadPasswordFile(dir.path(), "ana"), "s3nha");
  for (const char* refused : {"link", "fifo", "big", "missing"})
    EXPECT_FALSE(migration::ReadPasswordFile(dir.path(), refused).ok()) << refused;
}

TEST(SSHPlus, UsersFileReadInOrderAndLongLinesRefused) {
  TempDir dir;
  dir.Write("senha-ana", "");
  std::filesystem::create_directory(dir.path() + "/pass");
  dir.Write("pass/ana", "pw-ana\n");
  // Five lines give three users: the comment and the blank line are dropped. "../x" keeps its
  // place in the list and is marked in unsafe at the same index, with an empty password. "bia" has
  // no password file, which leaves an empty password and does not fail the read.
  dir.Write("users", "# list\n\nana 2\n../x 1\nbia\n");
  auto read = migration::ReadSSHPlusUsers(dir.path() + "/users", dir.path() + "/pass");
  ASSERT_TRUE(read.ok()) << read.error().message;
  ASSERT_EQ(read->users.size(), 3u);
  EXPECT_EQ(read->users[0].username, "ana");
  EXPECT_EQ(read->users[0].password, "pw-ana");
  EXPECT_EQ(read->users[0].limit, 2);
  EXPECT_TRUE(read->unsafe[1]);
  EXPECT_EQ(read->users[1].password, "");
  EXPECT_EQ(read->users[2].username, "bia");
  EXPECT_EQ(read->users[2].password, "");

  // The overlong line fails the whole read, although the line before it is valid.
  dir.Write("long", "ana 1\n" + std::string(70 * 1024, 'y') + " 2\n");
  EXPECT_FALSE(migration::ReadSSHPlusUsers(dir.path() + "/long", dir.path() + "/pass").ok());
  auto missing = migration::ReadSSHPlusUsers(dir.path() + "/nope", dir.path() + "/pass");
  ASSERT_FALSE(missing.ok());
  // rfind with position 0 tests for a prefix, leaving the system's own error text after the colon
  // open.
  EXPECT_EQ(missing.error().message.rfind("abrindo " + dir.path() + "/nope: ", 0), 0u);
}

}  // namespace

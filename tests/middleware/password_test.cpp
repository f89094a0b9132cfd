/*
 * Checks password hashing against the argon2 command-line tool in both directions: a hash made
 * here must equal the tool's text for the same salt, and a text made by the tool must verify here.
 * The remaining cases feed damaged texts, swapped arguments and an empty password. The argon2
 * program must be installed for the first two tests.
 */
#include "middleware/password.hpp"

#include <gtest/gtest.h>

#include "internal/utils/base64.hpp"
#include "support/process.hpp"

namespace {

using namespace std::chrono_literals;
using middleware::CheckPassword;
using middleware::HashPassword;

// The Debian argon2 tool's encoded output for a password and raw salt bytes.
std::string Argon2Tool(const std::string& password, const std::string& salt, const std::string& t,
                       const std::string& k) {
  testsupport::Subprocess p({"argon2", salt, "-id", "-t", t, "-k", k, "-p", "2", "-l", "32", "-e"}, {}, "", true);
  p.WriteStdin(password);
  // The tool reads the password up to end of input, so stdin must be closed before waiting.
  p.CloseStdin();
  EXPECT_EQ(p.Wait(2min).value_or(-1), 0) << p.Stderr();
  std::string out = p.Stdout();
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// Keeps empty pieces: a text that starts with '$' yields an empty first field, hence six fields
// for a full hash.
std::vector<std::string> Fields(const std::string& text) {
  std::vector<std::string> out;
  size_t pos = 0;
  for (;;) {
    size_t end = text.find('$', pos);
    out.push_back(text.substr(pos, end == std::string::npos ? std::string::npos : end - pos));
    if (end == std::string::npos) return out;
    pos = end + 1;
  }
}

TEST(Password, HashMatchesTheArgon2Tool) {
  // The tool takes the salt as an argument: use a hash whose salt has no NUL.
  std::string text, salt;
  // A random 16-byte salt contains a NUL about 6% of the time, so a few tries are nearly always
  // enough.
  for (int i = 0; i < 50; ++i) {
    auto h = HashPassword("senha forte");
    ASSERT_TRUE(h.ok());
    text = *h;
    salt = middleware::DecodePHC(text)->first;
    if (salt.find('\0') == std::string::npos) break;
  }
  auto f = Fields(text);
  ASSERT_EQ(f.size(), 6u);
  EXPECT_EQ(f[0], "");
  EXPECT_EQ(f[1], "argon2id");
  EXPECT_EQ(f[2], "v=19");
  EXPECT_EQ(f[3], "m=65536,t=3,p=2");
  // Unpadded base64 turns the 16-byte salt into 22 characters and the 32-byte key into 43.
  EXPECT_EQ(f[4].size(), 22u);
  EXPECT_EQ(f[5].size(), 43u);
  EXPECT_EQ(Argon2Tool("senha forte", salt, "3", "65536"), text);
  EXPECT_TRUE(CheckPassword("senha forte", text));
  EXPECT_FALSE(CheckPassword("senha fraca", text));
  // A fresh salt on each call makes two hashes of one password differ.
  EXPECT_NE(*HashPassword("senha forte"), text);
}

TEST(Password, VerifiesTextsOfTheTool) {
  std::string tool = Argon2Tool("abc123", "saltsaltsaltsalt", "3", "65536");
  EXPECT_TRUE(CheckPassword("abc123", tool));
  EXPECT_FALSE(CheckPassword("abc1234", tool));
  // Other parameters named in the text are ignored: the fixed ones are used.
  std::string cheap = Argon2Tool("abc123", "saltsaltsaltsalt", "1", "4096");
  EXPECT_FALSE(CheckPassword("abc123", cheap));
}

TEST(Password, MalformedTextsNeverMatch) {
  std::string good = *HashPassword("pw");
  auto f = Fields(good);
  // Valid base64 of the wrong length, so this row fails on key size and not on decoding.
  std::string key16 = utils::EncodeBase64Raw(std::string(16, 'k'));
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"trailing dollar", good + "$"},
      {"padded salt", "$" + f[1] + "$" + f[2] + "$" + f[3] + "$" + f[4] + "==$" + f[5]},
      {"16-byte key", "$" + f[1] + "$" + f[2] + "$" + f[3] + "$" + f[4] + "$" + key16},
      {"bad base64", "$" + f[1] + "$" + f[2] + "$" + f[3] + "$" + f[4] + "$!!!"},
      {"five fields", "$argon2id$v=19$" + f[4] + "$" + f[5]},
      {"empty", ""},
      {"plain text", "pw"},
  };
  for (const auto& [name, text] : cases) EXPECT_FALSE(CheckPassword("pw", text)) << name;
  EXPECT_FALSE(CheckPassword(good, "pw"));  // arguments swapped
  EXPECT_EQ(middleware::DecodePHC("$a$b").error().message, "formato PHC inválido");
  EXPECT_EQ(middleware::DecodePHC("$a$b$c$@@$x").error().message.rfind("decodificando salt: ", 0), 0u);
  // "YWJj" decodes to "abc", so the salt passes and the error comes from the hash field.
  EXPECT_EQ(middleware::DecodePHC("$a$b$c$YWJj$@@").error().message.rfind("decodificando hash: ", 0), 0u);

  auto empty = HashPassword("");
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(CheckPassword("", *empty));
  EXPECT_FALSE(CheckPassword(" ", *empty));
}

}  // namespace

/*
 * Tests Argon2id password texts in three stages: splitting a stored text into fields, judging its
 * parameters against caps, and verifying a typed password. Text builds the synthetic stored
 * strings, while texts made by the command-line tool check the key derivation independently of
 * this program's own writer. Verification also depends on a shared set of hash permits, which the
 * last test uses up to get the busy answer.
 */
#include "internal/utils/password.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/utils/base64.hpp"

namespace {

using utils::ArgonCost;
using utils::PasswordCheck;

// Made by the argon2 command-line tool (salt "lumo-test-salt16") for the
// password "abc12345", with parameters other than the writer's.
const std::string kToolText =
    "$argon2id$v=19$m=4096,t=1,p=1$bHVtby10ZXN0LXNhbHQxNg$wFhqcSm2ZgSHfJe4QovOgXGzEaMUdQmz1Xa2o4jQCbo";

// The same tool at the writer's cost (two lanes, 64 MiB), password
// "senha-teste": the hash's own memory handling and threads give the
// tool's key.
const std::string kToolTextFullCost =
    "$argon2id$v=19$m=65536,t=3,p=2$bHVtby10ZXN0LXNhbHQxNg$EkigM8U/ZebzhMhexI+9S4wfIaLYoK5jZW4a8bY8u58";

// The same salt field as in the tool's texts above, in base64 without padding.
const std::string kSalt = "bHVtby10ZXN0LXNhbHQxNg";
// 32 bytes give 43 base64 characters without padding. The key is filler and not derived from a
// password, so texts carrying it suit the parsing and cap tests but cannot stand for a matching
// password.
const std::string kKey32 = utils::EncodeBase64Raw(std::string(32, 'k'));

// Puts the parts together unchecked, so that cases can pass malformed ones. The leading $ makes an
// empty first field, which brings the count to six: empty, algorithm, version, parameters, salt,
// key. Adding one more $ therefore gives seven.
std::string Text(const std::string& params, const std::string& key = kKey32, const std::string& alg = "argon2id") {
  return "$" + alg + "$v=19$" + params + "$" + kSalt + "$" + key;
}

// A wrong field count yields no result at all, whereas a bad parameter list, salt or key spoils
// just its own part. That is why params, salt and key are expected separately.
TEST(StoredPassword, ReadsTheFieldsItFinds) {
  struct Case {
    const char* what;
    std::string text;
    bool six_fields;
    std::optional<utils::ArgonParams> params;
    bool salt_ok, key_ok;
  };
  const std::vector<Case> cases = {
      {"the writer's form", Text("m=65536,t=3,p=2"), true, utils::ArgonParams{65536, 3, 2}, true, true},
      {"other parameters", Text("m=4096,t=1,p=1"), true, utils::ArgonParams{4096, 1, 1}, true, true},
      {"parameters out of order", Text("t=1,m=4096,p=1"), true, std::nullopt, true, true},
      {"signed number", Text("m=+4096,t=1,p=1"), true, std::nullopt, true, true},
      {"negative number", Text("m=-4096,t=1,p=1"), true, std::nullopt, true, true},
      {"text after the lanes", Text("m=4096,t=1,p=1x"), true, std::nullopt, true, true},
      {"memory beyond 32 bits", Text("m=4294967296,t=1,p=1"), true, std::nullopt, true, true},
      {"memory at 32 bits", Text("m=4294967295,t=1,p=1"), true, utils::ArgonParams{4294967295u, 1, 1}, true, true},
      {"empty number", Text("m=,t=1,p=1"), true, std::nullopt, true, true},
      {"padded key", Text("m=4096,t=1,p=1", kKey32 + "="), true, utils::ArgonParams{4096, 1, 1}, true, false},
      {"padded salt", "$argon2id$v=19$m=4096,t=1,p=1$" + kSalt + "==$" + kKey32, true, utils::ArgonParams{4096, 1, 1},
       false, true},
      {"seven fields", Text("m=4096,t=1,p=1") + "$", false, std::nullopt, false, false},
      {"five fields", "$argon2id$m=4096,t=1,p=1$" + kSalt + "$" + kKey32, false, std::nullopt, false, false},
      {"empty", "", false, std::nullopt, false, false},
      {"garbage", "not a hash at all", false, std::nullopt, false, false},
  };
  for (const auto& c : cases) {
    auto s = utils::ReadStoredPassword(c.text);
    ASSERT_EQ(s.has_value(), c.six_fields) << c.what;
    // Without six fields there is nothing to look into, and dereferencing s would be undefined.
    if (!s) continue;
    EXPECT_EQ(s->params.has_value(), c.params.has_value()) << c.what;
    // The check above does not stop the test on a mismatch, so both sides are tested before they
    // are dereferenced.
    if (s->params && c.params) {
      EXPECT_EQ(s->params->m, c.params->m) << c.what;
      EXPECT_EQ(s->params->t, c.params->t) << c.what;
      EXPECT_EQ(s->params->p, c.params->p) << c.what;
    }
    EXPECT_EQ(s->salt.ok(), c.salt_ok) << c.what;
    EXPECT_EQ(s->key.ok(), c.key_ok) << c.what;
  }
}

// Cases sit on both sides of each limit. Memory is in KiB, so 262144 is exactly 256 MiB and still
// passes, while 262145 does not. The row of five $ signs has six empty fields: it gets past the
// field count and must be refused for its content.
TEST(StoredPassword, Caps) {
  struct Case {
    const char* what;
    std::string text;
    bool within;
  };
  const std::vector<Case> cases = {
      {"the writer's form", Text("m=65536,t=3,p=2"), true},
      {"the tool's text", kToolText, true},
      {"memory at 256 MiB", Text("m=262144,t=1,p=1"), true},
      {"memory above 256 MiB", Text("m=262145,t=1,p=1"), false},
      {"ten passes", Text("m=4096,t=10,p=1"), true},
      {"eleven passes", Text("m=4096,t=11,p=1"), false},
      {"no passes", Text("m=4096,t=0,p=1"), false},
      {"16 lanes", Text("m=4096,t=1,p=16"), true},
      {"17 lanes", Text("m=4096,t=1,p=17"), false},
      {"no lanes", Text("m=4096,t=1,p=0"), false},
      {"16-byte key", Text("m=4096,t=1,p=1", utils::EncodeBase64Raw(std::string(16, 'k'))), true},
      {"15-byte key", Text("m=4096,t=1,p=1", utils::EncodeBase64Raw(std::string(15, 'k'))), false},
      {"64-byte key", Text("m=4096,t=1,p=1", utils::EncodeBase64Raw(std::string(64, 'k'))), true},
      {"65-byte key", Text("m=4096,t=1,p=1", utils::EncodeBase64Raw(std::string(65, 'k'))), false},
      {"argon2i", Text("m=4096,t=1,p=1", kKey32, "argon2i"), false},
      {"leading text", "x" + Text("m=4096,t=1,p=1"), false},
      {"unreadable parameters", Text("m=4096,p=1"), false},
      {"garbage", "$$$$$", false},
  };
  for (const auto& c : cases) EXPECT_EQ(utils::PasswordWithinCaps(c.text), c.within) << c.what;
}

TEST(PasswordCheck, FixedAndWrittenCost) {
  auto fresh = utils::NewPasswordHash("abc12345");
  ASSERT_TRUE(fresh.ok());
  // rfind with position 0 tests for a prefix. The comparison ends at the parameters because the
  // salt and key follow them.
  EXPECT_EQ(fresh->rfind("$argon2id$v=19$m=65536,t=3,p=2$", 0), 0u) << *fresh;
  struct Case {
    const char* what;
    std::string stored, typed;
    ArgonCost cost;
    PasswordCheck want;
  };
  // kWritten derives the key with the parameters in the stored text, kFixed with the writer's own.
  // The cheap tool text therefore matches its password under kWritten but not under kFixed, where
  // m=65536,t=3,p=2 replaces m=4096,t=1,p=1 and gives another key. Texts that are malformed or
  // beyond the caps are reported as a mismatch, with no result of their own.
  const std::vector<Case> cases = {
      {"new text, fixed cost", *fresh, "abc12345", ArgonCost::kFixed, PasswordCheck::kMatch},
      {"new text, written cost", *fresh, "abc12345", ArgonCost::kWritten, PasswordCheck::kMatch},
      {"new text, wrong password", *fresh, "abc12346", ArgonCost::kFixed, PasswordCheck::kMismatch},
      {"cheap text, written cost", kToolText, "abc12345", ArgonCost::kWritten, PasswordCheck::kMatch},
      {"the tool's text at the writer's cost, fixed cost", kToolTextFullCost, "senha-teste", ArgonCost::kFixed,
       PasswordCheck::kMatch},
      {"the tool's text at the writer's cost, wrong password", kToolTextFullCost, "senha-test", ArgonCost::kFixed,
       PasswordCheck::kMismatch},
      {"cheap text, fixed cost ignores its parameters", kToolText, "abc12345", ArgonCost::kFixed,
       PasswordCheck::kMismatch},
      {"beyond the caps", Text("m=4194304,t=1,p=1"), "abc12345", ArgonCost::kWritten, PasswordCheck::kMismatch},
      {"garbage", "abc12345", "abc12345", ArgonCost::kFixed, PasswordCheck::kMismatch},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utils::VerifyPassword(c.typed, c.stored, c.cost, utils::HashSide::kPanel), c.want) << c.what;
  }
}

// The password and text are a pair that matches in the table above, so kBusy can come only from
// the lack of a permit.
TEST(PasswordCheck, BusyWhenNoPermitComes) {
  using utils::HashSide;
  std::vector<std::unique_ptr<utils::HashPermit>> taken;
  // One side takes the whole total, including what the other side could lend. The permits stay
  // held until the vector is destroyed at the end of the test.
  for (size_t i = 0; i < utils::HashPermit::Total(); ++i)
    taken.push_back(std::make_unique<utils::HashPermit>(HashSide::kTunnel));
  // The short deadline bounds the wait; with the permits held by this same thread, none can come
  // back during the call.
  EXPECT_EQ(utils::VerifyPassword("abc12345", kToolText, ArgonCost::kWritten, HashSide::kTunnel,
                                  utils::Deadline::In(std::chrono::milliseconds(200))),
            PasswordCheck::kBusy);
}

}  // namespace

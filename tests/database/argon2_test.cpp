// Password texts checked against hashes made by Debian's argon2 tool, an
// independent implementation.
#include "database/argon2.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <thread>
#include <memory>
#include <regex>
#include <vector>

#include "internal/utils/worker_pool.hpp"
#include "middleware/password.hpp"

namespace {

// Runs the argon2 command-line tool; the password goes through stdin.
std::string ToolHash(const std::string& password, const std::string& args) {
  std::string cmd = "printf '%s' '" + password + "' | argon2 saltsaltsalt " + args + " -e";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return "";
  char buf[512];
  std::string out;
  while (std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
  ::pclose(p);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

TEST(VerifyArgon2, AgainstTheArgon2Tool) {
  struct Case {
    const char* what;
    std::string args;
    std::string password_checked;
    bool want;
  };
  const std::vector<Case> cases = {
      {"default cost", "-id -t 3 -k 65536 -p 2", "senha", true},
      {"wrong password", "-id -t 3 -k 65536 -p 2", "Senha", false},
      {"other parameters", "-id -t 1 -k 1024 -p 1", "senha", true},
      {"four lanes, 64-byte key", "-id -t 2 -k 4096 -p 4 -l 64", "senha", true},
      {"16-byte key", "-id -t 1 -k 1024 -p 1 -l 16", "senha", true},
      {"key too short", "-id -t 1 -k 1024 -p 1 -l 8", "senha", false},
      {"key too long", "-id -t 1 -k 1024 -p 1 -l 65", "senha", false},
      {"argon2i text", "-i -t 1 -k 1024 -p 1", "senha", false},
      {"argon2d text", "-d -t 1 -k 1024 -p 1", "senha", false},
      {"more than ten iterations", "-id -t 11 -k 1024 -p 1", "senha", false},
      {"more than 16 lanes", "-id -t 1 -k 2048 -p 17", "senha", false},
  };
  for (const auto& c : cases) {
    std::string stored = ToolHash("senha", c.args);
    ASSERT_EQ(stored.rfind("$argon2", 0), 0u) << c.what << ": " << stored;
    EXPECT_EQ(database::verifyArgon2(stored, c.password_checked), c.want) << c.what << ": " << stored;
  }
}

TEST(VerifyArgon2, MalformedTextsNeverMatch) {
  const std::string good = ToolHash("senha", "-id -t 1 -k 1024 -p 1");
  ASSERT_TRUE(database::verifyArgon2(good, "senha"));
  // good = $argon2id$v=19$m=1024,t=1,p=1$<salt>$<key>
  const std::string salt = "c2FsdHNhbHRzYWx0";
  const std::string key = good.substr(good.rfind('$') + 1);
  struct Case {
    const char* what;
    std::string stored;
  };
  const std::vector<Case> cases = {
      {"five parts", "$argon2id$v=19$m=1024,t=1,p=1$" + salt},
      {"seven parts", good + "$x"},
      {"leading text", "x" + good},
      {"padded salt", "$argon2id$v=19$m=1024,t=1,p=1$" + salt + "=$" + key},
      {"broken key base64", "$argon2id$v=19$m=1024,t=1,p=1$" + salt + "$" + key.substr(1) + "!"},
      {"parameters out of order", "$argon2id$v=19$t=1,m=1024,p=1$" + salt + "$" + key},
      {"t of 0", "$argon2id$v=19$m=1024,t=0,p=1$" + salt + "$" + key},
      {"p of 0", "$argon2id$v=19$m=1024,t=1,p=0$" + salt + "$" + key},
      {"memory above 256 MiB", "$argon2id$v=19$m=262145,t=1,p=1$" + salt + "$" + key},
      {"memory beyond 32 bits", "$argon2id$v=19$m=99999999999,t=1,p=1$" + salt + "$" + key},
      {"negative memory", "$argon2id$v=19$m=-1024,t=1,p=1$" + salt + "$" + key},
      {"empty", ""},
  };
  for (const auto& c : cases) EXPECT_FALSE(database::verifyArgon2(c.stored, "senha")) << c.what;
  // The version part is not examined.
  std::string other_version = good;
  other_version.replace(other_version.find("v=19"), 4, "v=16");
  EXPECT_TRUE(database::verifyArgon2(other_version, "senha"));
}

TEST(SeedHashPassword, WritesTheDefaultFormAndVerifies) {
  auto a = database::seedHashPassword("quill947");
  auto b = database::seedHashPassword("quill947");
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_TRUE(std::regex_match(*a, std::regex(R"(\$argon2id\$v=19\$m=65536,t=3,p=2\$[A-Za-z0-9+/]{22}\$[A-Za-z0-9+/]{43})")))
      << *a;
  EXPECT_NE(*a, *b);  // fresh salt each time
  EXPECT_TRUE(database::verifyArgon2(*a, "quill947"));
  EXPECT_FALSE(database::verifyArgon2(*a, "quill948"));
}

}  // namespace

// Tunnel logins and the panels each own a share of the hashing permits and
// borrow the other's idle ones. Per side: holding its own share, it still
// hashes (borrowing) and so does the other side (its share is free); holding
// every permit, it waits for one of its own, while the other side, the
// owner of the borrowed permits, gets the next one given back ahead of it.
TEST(HashPermits, EachSideBorrowsTheOthersIdleShareAndGivesItBackFirst) {
  using namespace std::chrono_literals;
  using utils::HashSide;
  auto stored = database::seedHashPassword("senha");
  ASSERT_TRUE(stored.ok());
  auto check = [&](HashSide side, std::chrono::steady_clock::duration within) {
    return database::verifyArgon2Until(*stored, "senha", utils::Deadline::In(within), side);
  };
  for (HashSide held : {HashSide::kPanel, HashSide::kTunnel}) {
    HashSide other = held == HashSide::kPanel ? HashSide::kTunnel : HashSide::kPanel;
    std::vector<std::unique_ptr<utils::HashPermit>> taken;
    for (size_t i = 0; i < utils::HashPermit::Capacity(held); ++i)
      taken.push_back(std::make_unique<utils::HashPermit>(held));
    EXPECT_EQ(check(held, 60s), database::ArgonCheck::kMatch);
    EXPECT_EQ(check(other, 60s), database::ArgonCheck::kMatch);
    if (held == HashSide::kTunnel) {
      // The panels' own verifier is on the panel side.
      auto panel = middleware::CheckPasswordUntil("senha", *stored, utils::Deadline::In(60s));
      ASSERT_TRUE(panel.ok());
      EXPECT_TRUE(*panel);
    }

    while (taken.size() < utils::HashPermit::Total()) taken.push_back(std::make_unique<utils::HashPermit>(held));
    EXPECT_EQ(check(held, 200ms), database::ArgonCheck::kBusy);
    auto borrower = std::async(std::launch::async, [&] { return check(held, 120s); });
    auto owner = std::async(std::launch::async, [&] { return check(other, 120s); });
    // Both wait before a permit comes back.
    for (int i = 0; i < 12000 && (utils::HashPermit::Waiting(held) < 1 || utils::HashPermit::Waiting(other) < 1); ++i)
      std::this_thread::sleep_for(10ms);
    ASSERT_EQ(utils::HashPermit::Waiting(held), 1u);
    ASSERT_EQ(utils::HashPermit::Waiting(other), 1u);
    taken.pop_back();
    // One of them takes it; were it the borrower, the owner would go on
    // waiting for the whole of the borrower's hash.
    for (int i = 0; i < 120000 && utils::HashPermit::Waiting(held) + utils::HashPermit::Waiting(other) >= 2; ++i)
      std::this_thread::sleep_for(1ms);
    EXPECT_EQ(utils::HashPermit::Waiting(other), 0u) << "the borrower took the permit its owner waited for";
    ASSERT_EQ(owner.wait_for(120s), std::future_status::ready);
    EXPECT_EQ(owner.get(), database::ArgonCheck::kMatch);
    taken.clear();
    ASSERT_EQ(borrower.wait_for(120s), std::future_status::ready);
    EXPECT_EQ(borrower.get(), database::ArgonCheck::kMatch);
  }
}

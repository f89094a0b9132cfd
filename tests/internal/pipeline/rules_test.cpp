/*
 * Checks how pipeline rules travel from JSON text to a chosen handler. DecodeRules turns text into
 * a list of Handler values or an error, and Manager loads such a list from a file and picks the
 * rule that fits a payload. A Manager has to be loaded with loadFromFile before Match can find
 * anything, while GetManager hands out a shared instance that is already loaded. The Manager tests
 * write their rule files into a temporary directory, and the last one also switches the working
 * directory.
 */
#include "internal/pipeline/rules.hpp"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "support/process.hpp"

namespace pipeline {
namespace {

// One row of the decode table. The rules count is compared only when decoding succeeds, so the 0
// in failing rows is just a filler.
struct DecodeCase {
  const char* name;
  const char* text;
  bool ok;
  size_t rules;
};

TEST(DecodeRules, Table) {
  // Missing or null content is accepted and yields no rules, but one value of the wrong type
  // rejects the whole text. Numbers are not coerced either: "30", 1.5 and 99999999999, which
  // exceeds 32 bits, all fail as a timeout.
  const DecodeCase cases[] = {
      {"empty object", "{}", true, 0},
      {"top-level null", "null", true, 0},
      {"empty list", R"({"version":1,"pipeline":[]})", true, 0},
      {"null list", R"({"pipeline":null})", true, 0},
      {"one rule", R"({"version":1,"pipeline":[{"name":"a","match":"*","enabled":true}]})", true, 1},
      {"null rule is a zero rule", R"({"pipeline":[null]})", true, 1},
      {"unknown keys ignored", R"({"x":[1,2],"pipeline":[{"foo":{"a":1},"name":"a"}]})", true, 1},
      {"trailing comma", R"({"pipeline":[{"name":"a"},]})", false, 0},
      {"syntax error", R"({"pipeline":[)", false, 0},
      {"not JSON", "garbage", false, 0},
      {"empty text", "", false, 0},
      {"timeout as text", R"({"pipeline":[{"timeout":"30"}]})", false, 0},
      {"timeout as fraction", R"({"pipeline":[{"timeout":1.5}]})", false, 0},
      {"timeout out of range", R"({"pipeline":[{"timeout":99999999999}]})", false, 0},
      {"enabled as text", R"({"pipeline":[{"enabled":"true"}]})", false, 0},
      {"enabled as number", R"({"pipeline":[{"enabled":1}]})", false, 0},
      {"name as number", R"({"pipeline":[{"name":5}]})", false, 0},
      {"version as text", R"({"version":"1","pipeline":[]})", false, 0},
      {"pipeline as object", R"({"pipeline":{"name":"a"}})", false, 0},
      {"rule as list", R"({"pipeline":[[1]]})", false, 0},
      {"top-level list", R"([{"name":"a"}])", false, 0},
      {"top-level text", R"("x")", false, 0},
      {"exchanges as object", R"({"pipeline":[{"extraExchanges":{"send":"x"}}]})", false, 0},
      {"exchange send as number", R"({"pipeline":[{"extraExchanges":[{"send":1}]}]})", false, 0},
      {"trailing garbage", R"({"pipeline":[]} x)", false, 0},
  };
  for (const auto& c : cases) {
    auto got = DecodeRules(c.text);
    EXPECT_EQ(got.ok(), c.ok) << c.name;
    // Both flags are tested because reading the value of a failed result would be invalid; a
    // mismatch has already been reported by the line above.
    if (got.ok() && c.ok) EXPECT_EQ(got->size(), c.rules) << c.name;
  }
}

// Keys are matched without regard to letter case, at the top level, in a rule and in an exchange
// alike. Values stay as written: [crlf], [split] and {{status}} come through decoding unexpanded.
TEST(DecodeRules, FieldsAndKeyCase) {
  auto got = DecodeRules(R"({
    "VERSION": 2,
    "Pipeline": [{
      "ID": 7, "NAME": "http-custom", "Type": "ssh", "MATCH": "GET /",
      "response": "HTTP/1.1 200 OK[crlf][crlf][split]HTTP/1.1 101 {{status}}[crlf][crlf]",
      "port": "80", "TimeOut": 20, "priority": 3, "Enabled": true, "logheaders": true,
      "extraexchanges": [{"WAITFOR": "GET", "Send": "HTTP/1.1 200 OK[crlf][crlf]"}, {}],
      "WaitBanner": true, "enabled": null
    }]
  })");
  ASSERT_TRUE(got.ok()) << got.error().message;
  ASSERT_EQ(got->size(), 1u);
  const Handler& h = (*got)[0];
  EXPECT_EQ(h.ID, 7);
  EXPECT_EQ(h.Name, "http-custom");
  EXPECT_EQ(h.Type, "ssh");
  EXPECT_EQ(h.Match, "GET /");
  EXPECT_EQ(h.Response, "HTTP/1.1 200 OK[crlf][crlf][split]HTTP/1.1 101 {{status}}[crlf][crlf]");
  EXPECT_EQ(h.Port, "80");
  EXPECT_EQ(h.Timeout, 20);
  EXPECT_EQ(h.Priority, 3);
  // A later null leaves the value that an earlier key set (null is "no value").
  EXPECT_TRUE(h.Enabled);
  EXPECT_TRUE(h.LogHeaders);
  EXPECT_TRUE(h.WaitBanner);
  ASSERT_EQ(h.ExtraExchanges.size(), 2u);
  EXPECT_EQ(h.ExtraExchanges[0], (ExtraExchange{"GET", "HTTP/1.1 200 OK[crlf][crlf]"}));
  // The empty object in the list still counts as an exchange, with every field at its default, so
  // list positions are preserved.
  EXPECT_EQ(h.ExtraExchanges[1], (ExtraExchange{}));
}

// Comparing with a default Handler covers every field that its equality looks at, including
// Enabled: a rule without that key stays off.
TEST(DecodeRules, MissingKeysAreZero) {
  auto got = DecodeRules(R"({"pipeline":[{"name":"x"}]})");
  ASSERT_TRUE(got.ok());
  Handler want;
  want.Name = "x";
  EXPECT_EQ((*got)[0], want);
}

// Manager over a file written into a temp directory.
class ManagerTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = testsupport::TempDir("pipeline"); }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  // Overwrites the same path on each call and returns it. The temporary stream closes at the end
  // of its statement, so the text is on file before a Manager reads it.
  std::string Write(const std::string& text) {
    std::string path = dir_ + "/.pipeline.json";
    std::ofstream(path) << text;
    return path;
  }
  std::string dir_;
};

// Rules are tried in file order and the first enabled one whose non-empty match text occurs in the
// payload wins. For "Host: a", the first three rules are passed over (disabled, empty match, no
// enabled key) and "first" is taken. "second" loses despite its priority of 99, so priority does
// not affect the choice.
TEST_F(ManagerTest, MatchTable) {
  Manager m(Write(R"({"pipeline":[
    {"name":"off","match":"GET","enabled":false},
    {"name":"empty","match":"","enabled":true},
    {"name":"no-enabled-key","match":"GET"},
    {"name":"first","match":"Host: a","enabled":true,"priority":1},
    {"name":"second","match":"Host: a","enabled":true,"priority":99},
    {"name":"backslash","match":"\\X","enabled":true},
    {"name":"star","match":"*","enabled":true},
    {"name":"shadowed","match":"zzz","enabled":true}
  ]})"));
  m.loadFromFile();
  ASSERT_FALSE(m.IsEmpty());
  struct Case {
    const char* payload;
    const char* want;
  } cases[] = {
      {"GET / HTTP/1.1\r\nHost: a\r\n\r\n", "first"},
      {"GET / HTTP/1.1\r\nhost: A\r\n\r\n", "star"},  // other letter case does not match
      {"payload \\X here", "backslash"},
      {"", "star"},
      {"zzz", "star"},
  };
  for (const auto& c : cases) {
    auto got = m.Match(c.payload);
    ASSERT_TRUE(got.has_value()) << c.payload;
    EXPECT_EQ(got->Name, c.want) << c.payload;
  }
}

// IsEmpty tells whether rules were loaded, not whether one can match. Here two are loaded, yet one
// lacks the enabled key and the other has an empty match, which matches nothing.
TEST_F(ManagerTest, NoMatchAndDisabledRules) {
  Manager m(Write(R"({"pipeline":[{"name":"a","match":"CONNECT"},{"name":"b","match":"","enabled":true}]})"));
  m.loadFromFile();
  EXPECT_FALSE(m.IsEmpty());
  EXPECT_FALSE(m.Match("CONNECT host:443 HTTP/1.1\r\n\r\n").has_value());
}

// A load failure is not reported to the caller; it shows only as an empty rule list. The first
// text has a valid rule before its trailing comma, and even that rule is not kept.
TEST_F(ManagerTest, BrokenOrMissingFileMeansNoRules) {
  const char* broken[] = {R"({"pipeline":[{"name":"a","match":"*","enabled":true},]})",
                          R"({"pipeline":[{"match":"*","enabled":true,"timeout":"5"}]})", "null",
                          "{}"};
  for (const char* text : broken) {
    Manager m(Write(text));
    m.loadFromFile();
    EXPECT_TRUE(m.IsEmpty()) << text;
    EXPECT_FALSE(m.Match("anything").has_value()) << text;
  }
  Manager missing(dir_ + "/nope.json");
  missing.loadFromFile();
  EXPECT_TRUE(missing.IsEmpty());
  // A path that exists but is a directory must end the same way as a missing file.
  Manager directory(dir_);
  directory.loadFromFile();
  EXPECT_TRUE(directory.IsEmpty());
}

TEST_F(ManagerTest, MatchReturnsACopy) {
  Manager m(Write(R"({"pipeline":[{"name":"a","match":"*","enabled":true}]})"));
  m.loadFromFile();
  // Match returns the handler by value in an optional, so a caller may edit its result without
  // altering the shared rules.
  auto first = m.Match("x");
  ASSERT_TRUE(first.has_value());
  first->Name = "changed";
  EXPECT_EQ(m.Match("x")->Name, "a");
}

// GetManager reads ".pipeline.json" from the working directory once, even
// when many threads ask at the same moment.
TEST_F(ManagerTest, GetManagerLoadsOnceFromWorkingDirectory) {
  Write(R"({"pipeline":[{"name":"cwd","match":"*","enabled":true}]})");
  auto old = std::filesystem::current_path();
  // The switch must come before the first GetManager call in the process, because that call fixes
  // which file is read. A test calling it earlier would make this one see other rules.
  std::filesystem::current_path(dir_);
  // Sized up front so that each thread writes its own element and the vector never reallocates
  // under them.
  std::vector<Manager*> seen(8);
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < 8; ++i) threads.emplace_back([&seen, i] { seen[i] = &GetManager(); });
  }
  for (auto* m : seen) EXPECT_EQ(m, seen[0]);
  EXPECT_EQ(GetManager().Match("x")->Name, "cwd");
  // Later changes to the file take effect only after a restart.
  Write("{}");
  EXPECT_FALSE(GetManager().IsEmpty());
  // The old directory is restored before TearDown deletes the temporary one, so later tests do not
  // run in a removed directory.
  std::filesystem::current_path(old);
}

}  // namespace
}  // namespace pipeline

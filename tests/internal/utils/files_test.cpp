/*
 * Checks whole-file writing and reading against a real temporary directory. WriteFileAtomically
 * fills a temporary file beside the target and renames it into place, and ReadWholeFile returns
 * the content or an error. Errors carry the failing step and a path, and the tests pin that
 * wording. Directory listings show that neither success nor failure leaves a temporary file
 * behind.
 */
#include "internal/utils/files.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/process.hpp"

namespace {

namespace fs = std::filesystem;

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  return out;
}

TEST(AtomicFile, WritesReplacesAndLeavesNoTemporary) {
  std::string dir = testsupport::TempDir("lumo-atomic");
  struct Case {
    const char* name;
    std::string before;  // empty: no file yet
    std::string data;
    mode_t mode;
  };
  const std::vector<Case> cases = {
      {"new file", "", "primeiro\n", 0600},
      {"replaces", "antigo conteúdo longo\n", "novo\n", 0600},
      {"empty data", "algo", "", 0600},
      {"other mode", "", "x", 0640},
  };
  for (const auto& c : cases) {
    std::string path = dir + "/alvo.txt";
    fs::remove(path);
    // The temporary stream closes at the end of this statement, so the old content is on disk
    // before the replacement starts.
    if (!c.before.empty()) std::ofstream(path) << c.before;
    auto st = utils::WriteFileAtomically(path, c.data, {c.mode});
    ASSERT_TRUE(st.ok()) << c.name << ": " << st.error().message;
    EXPECT_EQ(Slurp(path), c.data) << c.name;
    struct stat sb {};
    ASSERT_EQ(::stat(path.c_str(), &sb), 0) << c.name;
    // The mode comes from the call and not from the replaced file, which was created with the
    // default permissions. The mask drops the file-type bits of st_mode.
    EXPECT_EQ(sb.st_mode & 07777, c.mode) << c.name;
    EXPECT_EQ(Names(dir), std::vector<std::string>{"alvo.txt"}) << c.name;
  }
  fs::remove_all(dir);
}

TEST(WholeFile, ReadsWhatWasWrittenOrSaysWhyNot) {
  std::string dir = testsupport::TempDir("lumo-atomic");
  std::string big(100000, 'z');
  for (const std::string& data : {std::string(), std::string("linha\n"), big}) {
    ASSERT_TRUE(utils::WriteFileAtomically(dir + "/f", data).ok());
    auto got = utils::ReadWholeFile(dir + "/f");
    ASSERT_TRUE(got.ok()) << got.error().message;
    EXPECT_EQ(*got, data);
  }
  auto missing = utils::ReadWholeFile(dir + "/nada");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message, "open " + dir + "/nada: " + std::strerror(ENOENT));
  // Opening a directory for reading succeeds on Linux and only the read fails, so the message
  // starts with "read" and not "open".
  auto folder = utils::ReadWholeFile(dir);
  ASSERT_FALSE(folder.ok());
  EXPECT_EQ(folder.error().message, "read " + dir + ": " + std::strerror(EISDIR));
  fs::remove_all(dir);
}

TEST(AtomicFile, FailureNamesTheChosenFile) {
  std::string dir = testsupport::TempDir("lumo-atomic");
  std::string missing = dir + "/nao-existe/alvo.txt";
  auto by_target = utils::WriteFileAtomically(missing, "x");
  ASSERT_FALSE(by_target.ok());
  // rfind with position 0 can match only at the start, so this is a prefix test that leaves the
  // system's error text open.
  EXPECT_EQ(by_target.error().message.rfind("open " + missing + ": ", 0), 0u) << by_target.error().message;
  // The same failure can be reported under either name: by default the target the caller asked
  // for, with kTemp the template of the temporary file.
  auto by_temp = utils::WriteFileAtomically(missing, "x", {0600, utils::AtomicWriteNames::kTemp});
  ASSERT_FALSE(by_temp.ok());
  EXPECT_EQ(by_temp.error().message.rfind("open " + dir + "/nao-existe/.alvo.txt.tmp-XXXXXX: ", 0), 0u)
      << by_temp.error().message;
  // A directory in the target's place: the rename fails, the old entry and
  // nothing else remains.
  fs::create_directory(dir + "/pasta");
  auto onto_dir = utils::WriteFileAtomically(dir + "/pasta", "x");
  ASSERT_FALSE(onto_dir.ok());
  EXPECT_EQ(onto_dir.error().message.rfind("rename " + dir + "/pasta: ", 0), 0u) << onto_dir.error().message;
  EXPECT_EQ(Names(dir), std::vector<std::string>{"pasta"});
  fs::remove_all(dir);
}

}  // namespace

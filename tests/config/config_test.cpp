/*
 * Checks how the JSON configuration is loaded, validated, converted and saved, judging both the
 * returned record and what is left on disk. A test writes a file into the fixture's directory,
 * calls Load, LoadOrDefault or Save on its path, then compares the bytes, the mode and the
 * directory listing. Tables of cases reuse one path, so each case overwrites the file before
 * loading it. The last test starts the server binary to see a broken file end the process.
 */
#include "config/config.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "config/cipher.hpp"
#include "config/fixture_helpers.hpp"
#include "internal/utils/base64.hpp"
#include "support/process.hpp"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using testsupport::ReadFile;

// GoogleTest builds a new object for each test and calls SetUp and TearDown around it, so a file
// written by one test is gone before the next one starts.
class ConfigFile : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = testsupport::TempDir("lumo-config"); }
  void TearDown() override { fs::remove_all(dir_); }

  std::string Path() const { return dir_ + "/config.json"; }
  // The stream is a temporary, closed at the end of its statement, so the text is on disk before
  // the mode is set and the file loaded. Setting the mode explicitly makes it independent of the
  // umask and of an earlier file at the same path.
  void Write(const std::string& text, fs::perms mode = fs::perms(0600)) const {
    std::ofstream(Path(), std::ios::binary | std::ios::trunc) << text;
    fs::permissions(Path(), mode);
  }
  unsigned Mode() const {
    struct stat st {};
    EXPECT_EQ(::stat(Path().c_str(), &st), 0);
    // The mask drops the file type bits: a regular file reports 0100600, and only 0600 is
    // compared.
    return st.st_mode & 07777;
  }
  // Shows temporary files left behind by a save. The iteration order is unspecified, so callers
  // compare only with an empty list or a single name.
  std::vector<std::string> DirEntries() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename());
    return names;
  }

  std::string dir_;
};

// Shared by the missing file and the empty object, which must end in the same values.
void ExpectDefaults(const config::Config& c) {
  EXPECT_EQ(c.StatusLine, "Switching Protocols");
  EXPECT_EQ(c.ProxyPorts, std::vector<int>{80});
  EXPECT_EQ(c.UDPGWPorts,
            (std::vector<int>{7000, 7100, 7200, 7300, 7400, 7500, 7600, 7700, 7800, 7900, 8000}));
  EXPECT_EQ(c.UDPGWMode, "auto");
  EXPECT_EQ(c.UDPGWAddr, "127.0.0.1");
  EXPECT_EQ(c.LogMaxMB, 50);
  EXPECT_EQ(c.DBUser, "");
  EXPECT_EQ(c.DBPass, "");
}

// A missing path is a success for LoadOrDefault, and it must not create a default file or leave a
// temporary one.
TEST_F(ConfigFile, MissingFileGivesDefaultsAndWritesNothing) {
  auto c = config::LoadOrDefault(Path());
  ASSERT_TRUE(c.ok()) << c.error().message;
  ExpectDefaults(*c);
  EXPECT_FALSE(fs::exists(Path()));
  EXPECT_TRUE(DirEntries().empty());
}

TEST_F(ConfigFile, EmptyObjectIsValidatedAndNotRewritten) {
  Write("{}", fs::perms(0644));
  // Equal bytes alone would not reveal a rewrite with the same content. The time would move, and
  // the 0644 mode would become the 0600 that Save sets.
  auto before = fs::last_write_time(Path());
  auto c = config::LoadOrDefault(Path());
  ASSERT_TRUE(c.ok()) << c.error().message;
  ExpectDefaults(*c);
  EXPECT_EQ(ReadFile(Path()), "{}");
  EXPECT_EQ(fs::last_write_time(Path()), before);
  EXPECT_EQ(Mode(), 0644u);
}

// The first load replaces plain credentials by enciphered ones and saves the file; the second
// finds nothing left to convert.
TEST_F(ConfigFile, PlainCredentialsConvertedOnceThenStable) {
  Write(R"({"db_user": "lumo", "db_pass": "s3cr3t!", "log_level": "debug"})", fs::perms(0644));
  auto c = config::Load(Path());
  ASSERT_TRUE(c.ok()) << c.error().message;
  EXPECT_EQ(c->DBUser, "lumo");
  EXPECT_EQ(c->DBPass, "s3cr3t!");
  EXPECT_EQ(c->LogLevel, "debug");

  std::string first = ReadFile(Path());
  auto doc = json::parse(first);
  EXPECT_FALSE(doc.contains("db_user"));
  EXPECT_FALSE(doc.contains("db_pass"));
  // The stored bytes are a 12-byte nonce, a ciphertext as long as the text and a 16-byte tag: 32
  // bytes for "lumo", 35 for "s3cr3t!".
  EXPECT_EQ(utils::DecodeBase64(doc["db_user_enc"].get<std::string>())->size(), 12u + 4u + 16u);
  EXPECT_EQ(utils::DecodeBase64(doc["db_pass_enc"].get<std::string>())->size(), 12u + 7u + 16u);
  // The second implementation reads what we stored.
  EXPECT_EQ(configtest::PyDecrypt(configtest::kDefaultKeyHex, doc["db_pass_enc"]), "s3cr3t!");
  EXPECT_EQ(doc["log_level"], "debug");
  // The file was written as 0644, so this shows that the conversion also tightens the mode.
  EXPECT_EQ(Mode(), 0600u);

  auto again = config::Load(Path());
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->DBUser, "lumo");
  // Byte equality proves that the second load kept the stored ciphertext instead of enciphering
  // the value again.
  EXPECT_EQ(ReadFile(Path()), first);
  EXPECT_EQ(DirEntries(), std::vector<std::string>{"config.json"});
}

TEST_F(ConfigFile, CredentialTable) {
  std::string py_user = configtest::PyEncrypt(configtest::kDefaultKeyHex, "py_user");
  struct Case {
    const char* name;
    std::string file;
    std::string db_user, db_pass, admin_user, admin_pass;
    std::vector<std::string> keys_after;  // credential keys present in the rewritten file
  };
  // The outcomes fix the precedence. Base64 beats plain: "YjY0" gives "b64" while "plano" stays in
  // the file. Invalid base64, by a foreign character or missing padding, is removed and an
  // enciphered value beside it is used. An enciphered value that does not authenticate loads as
  // empty, but its key is kept rather than deleted.
  const std::vector<Case> cases = {
      {"enciphered by the second implementation",
       json({{"db_user_enc", py_user}}).dump(), "py_user", "", "", "", {"db_user_enc"}},
      {"base64 forms", R"({"db_user_b64": "bHVtbw==", "db_pass_b64": "cGFzcw==",
                           "admin_user_b64": "Y2hlZmU=", "admin_pass_b64": "Y2hhdmU="})",
       "lumo", "pass", "chefe", "chave",
       {"db_user_enc", "db_pass_enc", "admin_user_enc", "admin_pass_enc"}},
      {"base64 wins over plain, plain kept", R"({"db_user_b64": "YjY0", "db_user": "plano"})",
       "b64", "", "", "", {"db_user", "db_user_enc"}},
      {"invalid base64 dropped", R"({"db_user_b64": "bm90!", "admin_pass_b64": "YQ"})", "", "", "", "",
       {}},
      {"invalid base64 keeps earlier enciphered value",
       json({{"db_user_b64", "%%%"}, {"db_user_enc", py_user}}).dump(), "py_user", "", "", "",
       {"db_user_enc"}},
      {"tampered enciphered value", json({{"db_user_enc", "A" + py_user.substr(1)}}).dump(), "", "", "",
       "", {"db_user_enc"}},
  };
  // The order here decides the order of the keys found, so keys_after in each case must follow it.
  const std::vector<std::string> all_keys = {"db_user", "db_pass", "db_user_b64", "db_pass_b64",
                                             "db_user_enc", "db_pass_enc", "admin_user_b64",
                                             "admin_pass_b64", "admin_user_enc", "admin_pass_enc"};
  for (const auto& c : cases) {
    Write(c.file);
    auto cfg = config::Load(Path());
    ASSERT_TRUE(cfg.ok()) << c.name << ": " << cfg.error().message;
    EXPECT_EQ(cfg->DBUser, c.db_user) << c.name;
    EXPECT_EQ(cfg->DBPass, c.db_pass) << c.name;
    EXPECT_EQ(cfg->GetAdminUser(), c.admin_user) << c.name;
    EXPECT_EQ(cfg->GetAdminPass(), c.admin_pass) << c.name;
    auto doc = json::parse(ReadFile(Path()));
    std::vector<std::string> present;
    for (const auto& k : all_keys) {
      if (doc.contains(k)) present.push_back(k);
    }
    // Comparing the whole list catches a source key that should have gone as well as an enciphered
    // one that should have appeared.
    EXPECT_EQ(present, c.keys_after) << c.name;
  }
}

// After the first load the file holds db_user and db_user_enc. With no base64 form left, the plain
// value now beats the enciphered one, so DBUser goes from "b64" to "plano" and the ciphertext is
// replaced.
TEST_F(ConfigFile, PlainValueBesideBase64IsConvertedAtNextLoad) {
  Write(R"({"db_user_b64": "YjY0", "db_user": "plano"})");
  ASSERT_EQ(config::Load(Path())->DBUser, "b64");
  auto second = config::Load(Path());
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second->DBUser, "plano");
  auto doc = json::parse(ReadFile(Path()));
  EXPECT_FALSE(doc.contains("db_user"));
  EXPECT_EQ(config::decryptAES(doc["db_user_enc"]), "plano");
}

TEST(ConvertCredentials, FailedEncryptionKeepsWhatTheOperatorWrote) {
  // An encryptor reports failure by returning an empty string; ConvertCredentials must not store
  // that as a ciphertext.
  auto failing = [](const std::string&) { return std::string(); };
  config::Config c;
  c.DBUserPlain = "lumo";
  c.DBPassB64 = "cGFzcw==";
  c.AdminUserB64 = "Y2hlZmU=";
  auto out = config::ConvertCredentials(c, failing);
  EXPECT_TRUE(out.encrypt_failed);
  // No change is reported, and the checks below show each source form still in place, so nothing
  // the operator typed is lost.
  EXPECT_FALSE(out.changed);
  EXPECT_EQ(c.DBUserPlain, "lumo");
  EXPECT_EQ(c.DBPassB64, "cGFzcw==");
  EXPECT_EQ(c.AdminUserB64, "Y2hlZmU=");
  // The usable values are filled in despite the failure: the plain text is copied and "cGFzcw=="
  // is decoded to "pass".
  EXPECT_EQ(c.DBUser, "lumo");
  EXPECT_EQ(c.DBPass, "pass");
  EXPECT_EQ(c.DBUserEnc, "");
  EXPECT_EQ(c.GetAdminUser(), "chefe");

  // The same call with the real encryptor, as a contrast: now the plain form is emptied and the
  // change is reported.
  config::Config ok;
  ok.DBUserPlain = "lumo";
  auto out2 = config::ConvertCredentials(ok, config::encryptAES);
  EXPECT_TRUE(out2.changed);
  EXPECT_FALSE(out2.encrypt_failed);
  EXPECT_EQ(ok.DBUserPlain, "");
  EXPECT_EQ(ok.DBUser, "lumo");
}

TEST_F(ConfigFile, ValidationTable) {
  // Error cases leave check empty, and calling an empty std::function throws. The loop calls it
  // only when error is empty, so a new case that succeeds needs a check.
  struct Case {
    const char* name;
    std::string file;
    std::string error;  // empty when the load succeeds
    std::function<void(const config::Config&)> check;
  };
  // Ports must lie in 1 to 65535, and the message names the offending one. For the mode,
  // udpgw_kernel counts only when udpgw_mode is present but empty: true gives "kernel", false
  // "portable", absent "auto". Without the mode key the default "auto" stands, and an unknown mode
  // such as "turbo" passes through.
  const std::vector<Case> cases = {
      {"proxy port 0", R"({"proxy_ports": [80, 0]})", "config: proxy_ports contém porta inválida: 0", {}},
      {"proxy port 70000", R"({"proxy_ports": [70000]})", "config: proxy_ports contém porta inválida: 70000",
       {}},
      {"udpgw port 65536", R"({"udpgw_ports": [7300, 65536]})",
       "config: udpgw_ports contém porta inválida: 65536", {}},
      {"empty lists", R"({"proxy_ports": [], "udpgw_ports": null, "udpgw_addr": ""})", "",
       [](const config::Config& c) {
         // An empty list, a null and an empty string each count as not set and fall back to the
         // default.
         EXPECT_EQ(c.ProxyPorts, std::vector<int>{80});
         EXPECT_EQ(c.UDPGWPorts.size(), 11u);
         EXPECT_EQ(c.UDPGWAddr, "127.0.0.1");
       }},
      {"ports 1 and 65535", R"({"proxy_ports": [1, 65535, 8080]})", "",
       [](const config::Config& c) { EXPECT_EQ(c.ProxyPorts, (std::vector<int>{1, 65535, 8080})); }},
      {"kernel flag without mode keeps auto", R"({"udpgw_kernel": true})", "",
       [](const config::Config& c) { EXPECT_EQ(c.UDPGWMode, "auto"); }},
      {"empty mode with kernel true", R"({"udpgw_kernel": true, "udpgw_mode": ""})", "",
       [](const config::Config& c) { EXPECT_EQ(c.UDPGWMode, "kernel"); }},
      {"empty mode with kernel false", R"({"udpgw_kernel": false, "udpgw_mode": ""})", "",
       [](const config::Config& c) { EXPECT_EQ(c.UDPGWMode, "portable"); }},
      {"empty mode without kernel", R"({"udpgw_mode": ""})", "",
       [](const config::Config& c) { EXPECT_EQ(c.UDPGWMode, "auto"); }},
      {"mode not checked", R"({"udpgw_mode": "turbo"})", "",
       [](const config::Config& c) { EXPECT_EQ(c.UDPGWMode, "turbo"); }},
      {"numbers below 1 corrected",
       R"({"udpgw_timeout": 0, "udpgw_max_clients": -3, "udpgw_max_conns": 0, "udpgw_buffer": -1,
           "log_max_mb": 0, "udpgw_dns": "", "status_line": "", "bind_addr": ""})",
       "", [](const config::Config& c) {
         // Zero and negative numbers are replaced by the default, not raised to 1: -3 clients
         // becomes 100.
         EXPECT_EQ(c.UDPGWTimeout, 30);
         EXPECT_EQ(c.UDPGWMaxClients, 100);
         EXPECT_EQ(c.UDPGWMaxConns, 512);
         EXPECT_EQ(c.UDPGWBuffer, 1048576);
         EXPECT_EQ(c.LogMaxMB, 50);
         // Unlike the status line and the bind address, an empty DNS server is a value of its own
         // and stays empty.
         EXPECT_EQ(c.UDPGWDNS, "");
         EXPECT_EQ(c.StatusLine, "Switching Protocols");
         EXPECT_EQ(c.BindAddr, "0.0.0.0");
       }},
      {"unknown keys and nulls", R"({"nao_existe": 1, "ssh_port": null, "status_line": "OK"})", "",
       [](const config::Config& c) {
         // A null leaves the default in place, as if the key were absent, and an unknown key is no
         // error.
         EXPECT_EQ(c.SSHPort, 22);
         EXPECT_EQ(c.StatusLine, "OK");
       }},
  };
  for (const auto& c : cases) {
    Write(c.file);
    auto cfg = config::LoadOrDefault(Path());
    if (!c.error.empty()) {
      ASSERT_FALSE(cfg.ok()) << c.name;
      EXPECT_EQ(cfg.error().message, c.error) << c.name;
    } else {
      ASSERT_TRUE(cfg.ok()) << c.name << ": " << cfg.error().message;
      c.check(*cfg);
    }
    // Holds for both branches: corrections exist only in the returned record, and a refused file
    // is not touched.
    EXPECT_EQ(ReadFile(Path()), c.file) << c.name << ": the file must not be rewritten";
  }
}

TEST_F(ConfigFile, BrokenOrWronglyTypedFileFailsAndStaysAsItWas) {
  // Types are not coerced: "22" is no number, 1 is no boolean, 80.5 is not cut to 80, and
  // 4294967296 (2^32) must not wrap to 0. The wrongly typed objects also carry a plain db_user,
  // which a successful load would encipher, so unchanged bytes show that the failure comes before
  // any conversion is saved.
  const std::vector<std::string> files = {
      R"({"proxy_ports": [80)",
      "",
      R"({"proxy_ports": "80", "db_user": "x"})",
      R"({"ssh_port": "22", "db_user": "x"})",
      R"({"proxy_ports": [80.5], "db_user": "x"})",
      R"({"ssh_port": 4294967296, "db_user": "x"})",
      R"({"stunnel_enabled": "true", "db_user": "x"})",
      R"({"udpgw_kernel": 1, "db_user": "x"})",
      R"({"status_line": 5, "db_user": "x"})",
      R"([1, 2])",
  };
  std::string prefix = "config: JSON inválido em \"" + Path() + "\": ";
  for (const auto& text : files) {
    Write(text);
    auto cfg = config::LoadOrDefault(Path());
    ASSERT_FALSE(cfg.ok()) << text;
    // Searching backwards from position 0 can match only at the start, so a result of 0 means
    // "begins with". The detail after the prefix is left open.
    EXPECT_EQ(cfg.error().message.rfind(prefix, 0), 0u) << cfg.error().message;
    EXPECT_EQ(ReadFile(Path()), text);
  }
}

TEST_F(ConfigFile, UnreadablePathFails) {
  // A directory at the path exists but cannot be read as a file, even by root, whom a restrictive
  // mode would not stop. The fallback to defaults must cover only a missing file.
  fs::create_directory(Path());
  auto cfg = config::LoadOrDefault(Path());
  ASSERT_FALSE(cfg.ok());
  EXPECT_EQ(cfg.error().message.rfind("config: não foi possível ler \"" + Path() + "\": ", 0), 0u)
      << cfg.error().message;
}

TEST_F(ConfigFile, SaveWritesFixedOrderTwoBlankIndentMode0600) {
  config::Config c;
  c.DBUserEnc = "ENC";
  c.UDPGWKernel = false;
  c.ProxyPorts = {80, 8080};
  c.UDPGWPorts = {7300};
  // The deciphered value lives in memory only; of the credentials, just the enciphered form
  // reaches the file.
  c.DBUser = "never-written";
  // An existing file with other keys and a wider mode: Save must replace it whole, not merge into
  // it, and end at 0600.
  Write("{\"old\": true, \"padding\": \"" + std::string(500, 'x') + "\"}", fs::perms(0644));
  ASSERT_TRUE(c.Save(Path()).ok());
  // Credential keys without a value are left out, while db_driver, db_dsn and log_file are written
  // even when empty. There is no newline after the closing brace.
  const std::string expected = R"({
  "status_line": "Switching Protocols",
  "bind_addr": "0.0.0.0",
  "proxy_ports": [
    80,
    8080
  ],
  "ssh_host": "127.0.0.1",
  "ssh_port": 22,
  "udpgw_addr": "127.0.0.1",
  "udpgw_ports": [
    7300
  ],
  "udpgw_max_clients": 100,
  "udpgw_clientes_por_conexao": 4,
  "udpgw_max_conns": 512,
  "udpgw_timeout": 30,
  "udpgw_buffer": 1048576,
  "udpgw_dns": "8.8.8.8",
  "udpgw_kernel": false,
  "udpgw_mode": "auto",
  "stunnel_enabled": false,
  "stunnel_port": 443,
  "cert_dir": "/etc/lumo/stunnel",
  "db_driver": "",
  "db_dsn": "",
  "db_user_enc": "ENC",
  "max_conexoes_global": 0,
  "log_level": "info",
  "log_file": "",
  "log_max_mb": 50
})";
  EXPECT_EQ(ReadFile(Path()), expected);
  EXPECT_EQ(Mode(), 0600u);
  EXPECT_EQ(DirEntries(), std::vector<std::string>{"config.json"});

  // What was saved loads back to the same record.
  auto back = config::Load(Path());
  ASSERT_TRUE(back.ok());
  // The optional tells an explicit false from an absent key, which matters when the mode is empty.
  EXPECT_EQ(back->UDPGWKernel, std::optional<bool>(false));
  EXPECT_EQ(back->ProxyPorts, (std::vector<int>{80, 8080}));
  EXPECT_EQ(ReadFile(Path()), expected);
}

// Save does not create missing parent directories; it fails and names the path it was given.
TEST_F(ConfigFile, SaveFailureNamesThePath) {
  std::string missing = dir_ + "/nao/existe/config.json";
  auto st = config::Config{}.Save(missing);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message.rfind("config: falha ao gravar \"" + missing + "\": ", 0), 0u)
      << st.error().message;
}

}  // namespace

namespace {

// Start-up treats a broken file as fatal and leaves it untouched.
TEST(ConfigStartup, BrokenFileStopsTheServer) {
  auto etc = testsupport::TempDir("lumo-etc");
  const std::string text = R"({"db_user": "x", "proxy_ports": [80,)";
  std::ofstream(etc + "/config.json") << text;
  // LUMO_ETC_DIR makes the server look for config.json in the test's directory.
  testsupport::Subprocess p({testsupport::BinaryPath(), "server"}, {{"LUMO_ETC_DIR", etc}});
  auto st = p.Wait(std::chrono::seconds(20));
  // No value means the process was still running after 20 seconds, that is, it started despite the
  // broken file.
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(*st, 1);
  // Searched anywhere in the output, since other lines may come before it.
  EXPECT_NE(p.Stderr().find("[config] config: JSON inválido em \"" + etc + "/config.json\": "),
            std::string::npos)
      << p.Stderr();
  EXPECT_EQ(testsupport::ReadFile(etc + "/config.json"), text);
  std::filesystem::remove_all(etc);
}

}  // namespace

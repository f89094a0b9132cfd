// The systemd unit and the install command: the unit passes systemd's own
// checks, the install script builds the right tree under a staging root and
// is idempotent, and the installed unit runs the real server, which a
// recording systemctl stand-in (tests/packaging/fake_systemctl.py) restarts.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <thread>

#include "internal/utils/restart.hpp"
#include "support/http_client.hpp"
#include "support/migrated_db.hpp"
#include "support/panel_server.hpp"
#include "support/pg.hpp"
#include "support/process.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::ReadFile;

struct Result {
  int status = -1;
  std::string out;
  std::string err;
};

Result Exec(std::vector<std::string> argv, std::map<std::string, std::string> env = {},
            std::chrono::milliseconds timeout = 120s) {
  testsupport::Subprocess p(std::move(argv), std::move(env));
  auto st = p.Wait(timeout);
  return {st.value_or(-1), p.Stdout(), p.Stderr()};
}

std::string InstallScript() { return testsupport::SourceDir() + "/scripts/install.sh"; }
std::string UnitSource() { return testsupport::SourceDir() + "/packaging/lumo-vpn.service"; }

// Runs the install script into `root` without packages, builds or systemctl.
// PGHOST and PGPORT are cleared so the environment file gets its defaults.
Result Install(const std::string& root, const std::string& binary, std::vector<std::string> extra = {},
               std::map<std::string, std::string> env = {{"PGHOST", ""}, {"PGPORT", ""}}) {
  std::vector<std::string> argv{InstallScript(), "--destdir", root, "--no-system", "--binary", binary};
  argv.insert(argv.end(), extra.begin(), extra.end());
  return Exec(argv, env);
}

int Mode(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 07777);
}

// Every entry under `root`: type, mode, size, modification time and bytes.
std::map<std::string, std::string> Snapshot(const std::string& root) {
  std::map<std::string, std::string> out;
  for (auto& e : fs::recursive_directory_iterator(root)) {
    struct stat st {};
    ::lstat(e.path().c_str(), &st);
    std::string d = std::to_string(st.st_mode) + " " + std::to_string(st.st_size) + " " +
                    std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
    if (e.is_regular_file()) d += "\n" + ReadFile(e.path());
    out[e.path().string().substr(root.size())] = d;
  }
  return out;
}

// A temporary directory removed at the end of the test.
struct Dir {
  std::string path = testsupport::TempDir("lumo-install");
  ~Dir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

void WriteFile(const std::string& path, const std::string& text, fs::perms mode) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  fs::permissions(path, mode);
}

// The value of a KEY=value line (environment file or unit).
std::string EnvValue(const std::string& text, const std::string& key) {
  std::smatch m;
  std::regex re("(^|\n)" + key + "=([^\n]*)");
  return std::regex_search(text, m, re) ? m[2].str() : "";
}

// ---------------------------------------------------------------- the unit

TEST(Unit, PassesSystemdAnalyzeVerify) {
  ASSERT_EQ(::access("/usr/bin/systemd-analyze", X_OK), 0) << "systemd-analyze missing: scripts/deps.sh installs systemd";
  Dir d;
  // systemd-analyze checks that the program exists: point the copy at the
  // built one (the real path is /usr/local/bin/lumo-vpn).
  std::string unit = ReadFile(UnitSource());
  std::string copy = std::regex_replace(unit, std::regex("/usr/local/bin/lumo-vpn"), testsupport::BinaryPath());
  ASSERT_NE(copy, unit);
  WriteFile(d.path + "/lumo-vpn.service", copy, fs::perms(0644));
  // A unit that must pass tells whether systemd-analyze can work here at all.
  WriteFile(d.path + "/probe.service", "[Service]\nExecStart=/bin/true\n", fs::perms(0644));
  Result probe = Exec({"systemd-analyze", "verify", d.path + "/probe.service"});
  if (probe.status != 0 || !probe.err.empty()) {
    GTEST_SKIP() << "systemd-analyze cannot verify even a trivial unit here: " << probe.out << probe.err;
  }
  Result r = Exec({"systemd-analyze", "verify", d.path + "/lumo-vpn.service"});
  // Unknown keys and bad values are only warnings (exit status 0): any output fails.
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out + r.err, "");
}

TEST(Unit, StartLimitEndsACrashLoop) {
  // A start that keeps failing is retried every RestartSec; the limit must be
  // reached within its interval, or systemd retries for ever.
  std::string unit = ReadFile(UnitSource());
  int restart_sec = std::stoi(EnvValue(unit, "RestartSec"));
  int burst = std::stoi(EnvValue(unit, "StartLimitBurst"));
  int interval = std::stoi(EnvValue(unit, "StartLimitIntervalSec"));
  EXPECT_GT(restart_sec, 0) << "no back-off between failed starts";
  EXPECT_LT(restart_sec * (burst - 1), interval);
  EXPECT_EQ(EnvValue(unit, "Restart"), "on-failure");
}

// ------------------------------------------------------- the install script

std::map<std::string, std::string> PgAdminEnv() {
  const auto& pg = testsupport::PgServer::Get();
  return {{"PGHOST", pg.host}, {"PGPORT", pg.port}, {"PGUSER", pg.user}};
}

void DropLumoDatabase() {
  testsupport::ExecOn("postgres", "DROP DATABASE IF EXISTS lumo_db WITH (FORCE)");
  testsupport::ExecOn("postgres", "DROP ROLE IF EXISTS lumo");
}

TEST(Install, BuildsTheTreeAndASecondRunChangesNothing) {
  Dir root, src;
  std::string binary = src.path + "/lumo-vpn";
  WriteFile(binary, "#!/bin/sh\necho program\n", fs::perms(0700));
  Result first = Install(root.path, binary);
  ASSERT_EQ(first.status, 0) << first.out << first.err;

  const std::string& r = root.path;
  struct Expect { std::string path; int mode; };
  for (const Expect& e : std::vector<Expect>{{"/etc/lumo", 0700},
                                             {"/etc/lumo/lumo-vpn.env", 0600},
                                             {"/etc/lumo/ssh_host_key", 0600},
                                             {"/usr/local/bin/lumo-vpn", 0755},
                                             {"/etc/systemd/system/lumo-vpn.service", 0644},
                                             {"/var/lib/lumo", 0700}}) {
    EXPECT_EQ(Mode(r + e.path), e.mode) << e.path;
  }
  EXPECT_EQ(ReadFile(r + "/usr/local/bin/lumo-vpn"), ReadFile(binary));
  EXPECT_EQ(ReadFile(r + "/etc/systemd/system/lumo-vpn.service"), ReadFile(UnitSource()));
  std::string env = ReadFile(r + "/etc/lumo/lumo-vpn.env");
  for (auto [key, value] : std::vector<std::pair<std::string, std::string>>{
           {"DB_HOST", "127.0.0.1"}, {"DB_PORT", "5432"}, {"DB_USER", "lumo"},
           {"DB_PASSWORD", ""}, {"DB_NAME", "lumo_db"}, {"DB_SSLMODE", "disable"}}) {
    EXPECT_NE(env.find("\n" + key + "=" + value + "\n"), std::string::npos) << key << " in\n" << env;
  }
  // The host key is a usable private key.
  Result key = Exec({"ssh-keygen", "-y", "-f", r + "/etc/lumo/ssh_host_key"});
  EXPECT_EQ(key.status, 0) << key.err;
  EXPECT_NE(key.out.find("ssh-ed25519 "), std::string::npos);
  // The closing text names the panel and the first login.
  EXPECT_NE(first.out.find(":81"), std::string::npos) << first.out;
  EXPECT_NE(first.out.find("admin, password quill947"), std::string::npos) << first.out;
  EXPECT_NE(first.out.find("/var/lib/lumo"), std::string::npos) << first.out;

  auto before = Snapshot(r);
  std::this_thread::sleep_for(20ms);  // a rewrite would show in the time stamps
  Result second = Install(root.path, binary);
  ASSERT_EQ(second.status, 0) << second.out << second.err;
  EXPECT_EQ(Snapshot(r), before);
  EXPECT_EQ(second.err, "") << "the second run reports no change";
}

TEST(Install, KeepsTheOperatorsSettingsAndKeyAndUpdatesTheProgram) {
  Dir root, src;
  const std::string& r = root.path;
  const std::string env = "DB_HOST=db.example\nDB_USER=operador\nDB_PASSWORD=segredo\n";
  const std::string key = "not really a key, but the operator's\n";
  WriteFile(r + "/etc/lumo/lumo-vpn.env", env, fs::perms(0640));
  WriteFile(r + "/etc/lumo/ssh_host_key", key, fs::perms(0600));
  WriteFile(r + "/etc/systemd/system/lumo-vpn.service", "[Service]\nExecStart=/old\n", fs::perms(0644));
  std::string binary = src.path + "/lumo-vpn";
  WriteFile(binary, "#!/bin/sh\necho v1\n", fs::perms(0755));
  ASSERT_EQ(Install(r, binary).status, 0);
  WriteFile(binary, "#!/bin/sh\necho v2\n", fs::perms(0755));
  Result again = Install(r, binary);
  ASSERT_EQ(again.status, 0) << again.err;

  EXPECT_EQ(ReadFile(r + "/etc/lumo/lumo-vpn.env"), env);
  EXPECT_EQ(Mode(r + "/etc/lumo/lumo-vpn.env"), 0640) << "the operator's file is left as it is";
  EXPECT_EQ(ReadFile(r + "/etc/lumo/ssh_host_key"), key);
  EXPECT_FALSE(fs::exists(r + "/etc/lumo/ssh_host_key.pub"));
  EXPECT_EQ(ReadFile(r + "/usr/local/bin/lumo-vpn"), "#!/bin/sh\necho v2\n");
  EXPECT_EQ(ReadFile(r + "/etc/systemd/system/lumo-vpn.service"), ReadFile(UnitSource()));
  EXPECT_EQ(Mode(r + "/etc/lumo"), 0700);
  EXPECT_NE(again.err.find("installed /usr/local/bin/lumo-vpn"), std::string::npos) << again.err;
}

TEST(Install, RefusesANormalUserAtOnce) {
  // Stand-ins record any tool the script would reach for.
  Dir bin;
  for (const char* tool : {"apt-get", "sudo", "cmake", "systemctl", "ssh-keygen", "install", "psql"}) {
    WriteFile(bin.path + "/" + tool, "#!/bin/sh\necho \"$0 $*\" >> '" + bin.path + "/calls.log'\n",
              fs::perms(0755));
  }
  fs::permissions(bin.path, fs::perms(0777));  // the unprivileged run writes calls.log
  // The checkout may sit where only root can enter (a clone under /root or in
  // a mode-0700 directory): the user runs a copy of the script it can read.
  const std::string script = bin.path + "/install.sh";
  fs::copy_file(InstallScript(), script);
  fs::permissions(script, fs::perms(0755));
  std::vector<std::string> argv{"bash", script, "--postgres"};
  if (::geteuid() == 0) {
    argv.insert(argv.begin(), {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"});
  }
  Result r = Exec(argv, {{"PATH", bin.path + ":/usr/bin:/bin"}});
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_NE(r.err.find("install.sh: must run as root"), std::string::npos) << r.err;
  EXPECT_EQ(ReadFile(bin.path + "/calls.log"), "");
}

TEST(Install, PostgresFlagWithoutAPasswordForANewRoleStops) {
  // The operator's own environment file names a role that does not exist yet
  // and gives no password: the script cannot write one into the file.
  Dir root;
  const std::string role = "lumo_sem_senha";
  testsupport::ExecOn("postgres", "DROP ROLE IF EXISTS " + role);
  const std::string env = "DB_USER=" + role + "\nDB_PASSWORD=\nDB_NAME=lumo_sem_senha_db\n";
  WriteFile(root.path + "/etc/lumo/lumo-vpn.env", env, fs::perms(0600));
  Result r = Install(root.path, "/bin/true", {"--postgres"}, PgAdminEnv());
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("DB_PASSWORD is empty in /etc/lumo/lumo-vpn.env"), std::string::npos) << r.err;
  EXPECT_EQ(ReadFile(root.path + "/etc/lumo/lumo-vpn.env"), env);
  auto exists = Exec({"psql", "-X", "-tA", "-d", "postgres", "-c",
                      "SELECT count(*) FROM pg_roles WHERE rolname = '" + role + "'"},
                     PgAdminEnv());
  EXPECT_EQ(exists.out, "0\n") << exists.err;
}

// ------------------------------------- the unit runs the server end to end

class InstalledService : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(state_.path);
    // systemctl runs the installed unit; systemd-run runs what follows "--".
    WriteFile(bin_.path + "/systemctl",
              "#!/bin/sh\nFAKE_SYSTEMD_ROOT='" + root_.path + "' FAKE_SYSTEMD_STATE='" + state_.path +
                  "' FAKE_SYSTEMD_ENV='" + state_.path + "/extra.env' exec /usr/bin/python3 '" +
                  testsupport::SourceDir() + "/tests/packaging/fake_systemctl.py' \"$@\"\n",
              fs::perms(0755));
    WriteFile(bin_.path + "/systemd-run",
              "#!/bin/sh\necho \"systemd-run $*\" >> '" + state_.path + "/calls.log'\n"
              "while [ $# -gt 0 ] && [ \"$1\" != -- ]; do shift; done\nshift\nexec \"$@\"\n",
              fs::perms(0755));
  }
  void TearDown() override {
    Exec({bin_.path + "/systemctl", "stop", "lumo-vpn"}, {}, 40s);
    if (uses_lumo_db_) DropLumoDatabase();
  }

  // What a test moves: the configuration directory (with config.json) and
  // the ports, through the stand-in's extra environment.
  void Configure(const std::string& config_json, std::map<std::string, std::string> extra = {}) {
    std::string etc = root_.path + "/etc/lumo";
    WriteFile(etc + "/config.json", config_json, fs::perms(0600));
    extra.emplace("LUMO_ETC_DIR", etc);
    extra.emplace("LUMO_PANEL_ADDR", "127.0.0.1:" + std::to_string(panel_));
    extra.emplace("LUMO_TLS_PORT", std::to_string(testsupport::FreePort()));
    std::string text;
    for (auto& [k, v] : extra) text += k + "=" + v + "\n";
    WriteFile(state_.path + "/extra.env", text, fs::perms(0600));
  }
  static std::string TunnelOffStandardPorts() {
    return "{\"proxy_ports\": [" + std::to_string(testsupport::FreePort()) + "], \"udpgw_ports\": [" +
           std::to_string(testsupport::FreePort()) + "]}";
  }
  Result Systemctl(const std::string& verb) { return Exec({bin_.path + "/systemctl", verb, "lumo-vpn"}); }

  std::string Journal() const { return ReadFile(state_.path + "/lumo-vpn.journal"); }
  std::string Calls() const { return ReadFile(state_.path + "/calls.log"); }
  int Pid() const {
    std::string p = ReadFile(state_.path + "/lumo-vpn.pid");
    return p.empty() ? 0 : std::stoi(p);
  }
  static bool Alive(int pid) {
    std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
    return !stat.empty() && stat.substr(stat.rfind(')') + 2, 1) != "Z";
  }

  Dir root_, bin_, state_;
  int panel_ = testsupport::FreePort();
  bool uses_lumo_db_ = false;
};

TEST_F(InstalledService, UnitStartsTheServerAndTheRestartCommandRestartsIt) {
  // Install with a real role and database on the test PostgreSQL.
  uses_lumo_db_ = true;
  DropLumoDatabase();
  Result inst = Install(root_.path, testsupport::BinaryPath(), {"--postgres"}, PgAdminEnv());
  ASSERT_EQ(inst.status, 0) << inst.out << inst.err;
  std::string env = ReadFile(root_.path + "/etc/lumo/lumo-vpn.env");
  std::string password = EnvValue(env, "DB_PASSWORD");
  EXPECT_TRUE(std::regex_match(password, std::regex("[0-9a-f]{48}"))) << env;
  EXPECT_EQ(EnvValue(env, "DB_PORT"), testsupport::PgServer::Get().port);
  EXPECT_EQ((inst.out + inst.err).find(password), std::string::npos) << "the password is shown";

  // A second run with the database in place changes nothing.
  auto before = Snapshot(root_.path);
  Result again = Install(root_.path, testsupport::BinaryPath(), {"--postgres"}, PgAdminEnv());
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(Snapshot(root_.path), before);
  EXPECT_EQ(again.err, "");

  Configure(TunnelOffStandardPorts());
  Result start = Systemctl("start");
  ASSERT_EQ(start.status, 0) << start.err;
  ASSERT_TRUE(testsupport::WaitForPort(panel_, 2min)) << Journal();
  int first = Pid();
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(first) + "/cwd"), root_.path + "/var/lib/lumo");
  // The server came up as the new role with the new password and seeded the
  // first administrator the install names.
  auto login = testsupport::Curl({"-X", "POST", "-H", "Content-Type: application/json", "--data-binary",
                                  R"({"usuario":"admin","senha":"quill947"})"},
                                 "http://127.0.0.1:" + std::to_string(panel_) + "/login");
  EXPECT_EQ(login.status, 200) << login.body << Journal();

  // The restart the panel schedules goes through systemd-run and systemctl.
  std::string path = std::getenv("PATH");
  ::setenv("PATH", (bin_.path + ":/usr/bin:/bin").c_str(), 1);
  utils::RestartServerCmd();
  auto end = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < end && (Pid() == first || Alive(first))) {
    std::this_thread::sleep_for(50ms);
  }
  ::setenv("PATH", path.c_str(), 1);
  ASSERT_NE(Pid(), first) << Calls() << Journal();
  EXPECT_FALSE(Alive(first));
  EXPECT_NE(Calls().find("systemd-run --scope -- systemctl restart lumo-vpn\nsystemctl restart lumo-vpn\n"),
            std::string::npos)
      << Calls();
  ASSERT_TRUE(testsupport::WaitForPort(panel_, 2min)) << Journal();
  EXPECT_TRUE(Alive(Pid()));
  std::string journal = Journal();
  // The old process shut down in order on the unit's stop signal.
  EXPECT_NE(journal.find("[shutdown] encerrando..."), std::string::npos) << journal;
  auto listening = std::regex("\\[http\\] escutando em");
  EXPECT_EQ(std::distance(std::sregex_iterator(journal.begin(), journal.end(), listening), std::sregex_iterator()), 2)
      << journal;
}

// Holds a TCP port on 127.0.0.1 while it lives.
class TakenPort {
 public:
  TakenPort() : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 1);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~TakenPort() { ::close(fd_); }
  TakenPort(const TakenPort&) = delete;
  TakenPort& operator=(const TakenPort&) = delete;
  int Port() const { return port_; }

 private:
  int fd_;
  int port_ = 0;
};

TEST_F(InstalledService, AStartThatCannotWorkEndsWithAFailureStatusAndTheServersOwnLine) {
  // A failure status is what makes systemd restart the unit (Restart=on-failure)
  // and, repeated, reach its start limit; the journal says why.
  Result inst = Install(root_.path, testsupport::BinaryPath());
  ASSERT_EQ(inst.status, 0) << inst.err;
  auto db = testsupport::MigratedDatabase();
  TakenPort taken;
  struct Case {
    std::string name;
    std::string config_json;
    std::map<std::string, std::string> env;
    std::string line;
  };
  const std::vector<Case> cases{
      {"broken config.json", "{\"proxy_ports\": [", {}, "[config] "},
      {"database unreachable", TunnelOffStandardPorts(), {{"DB_PORT", std::to_string(testsupport::FreePort())}},
       "[db] falha ao conectar: "},
      {"panel port taken", TunnelOffStandardPorts(),
       {{"LUMO_PANEL_ADDR", "127.0.0.1:" + std::to_string(taken.Port())}}, "[http] erro: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto env = testsupport::DatabaseEnv(*db);
    for (auto& [k, v] : c.env) env[k] = v;
    for (auto it = env.begin(); it != env.end();) it = it->second.empty() ? env.erase(it) : std::next(it);
    Configure(c.config_json, env);
    fs::remove(state_.path + "/lumo-vpn.journal");
    ASSERT_EQ(Systemctl("start").status, 0);
    std::string status_file = state_.path + "/lumo-vpn.status";
    auto end = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < end && !fs::exists(status_file)) std::this_thread::sleep_for(50ms);
    EXPECT_EQ(ReadFile(status_file), "1\n") << Journal();
    EXPECT_NE(Journal().find(c.line), std::string::npos) << Journal();
  }
}

}  // namespace

// System information and gauges, the tunnel settings, the UDP-gateway mode
// and CheckUser control through the real program, with recording stand-ins
// for systemd-run and systemctl first on the server's PATH.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <thread>

#include "sistema_helpers.hpp"
#include "support/process.hpp"

namespace {

namespace fs = std::filesystem;
using sistematest::AdminPanel;
using json = nlohmann::json;
using namespace std::chrono_literals;

// An etc directory of our own (version file, configuration with free ports)
// and a directory of recording stand-ins.
struct Installation {
  // The ports come first because the configuration written below contains them. Each output stream
  // is a temporary that closes at the end of its statement, so the files are complete before a
  // server can read them.
  Installation() : etc(testsupport::TempDir("lumo-etc")), bin(testsupport::TempDir("lumo-bin")) {
    proxy_port = testsupport::FreePort();
    udpgw_port = testsupport::FreePort();
    std::ofstream(etc + "/.version") << "2.3.0.rc.1\n";
    std::ofstream(etc + "/config.json") << json{{"proxy_ports", {proxy_port}},
                                                {"udpgw_ports", {udpgw_port}},
                                                {"udpgw_dns", "1.1.1.1"},
                                                {"db_user_enc", "mantido-como-esta"}}
                                                   .dump(2);
    for (const char* name : {"systemd-run", "systemctl"}) {
      std::string path = bin + "/" + name;
      std::ofstream(path) << "#!/bin/sh\necho \"" << name << " $*\" >> '" << bin << "/calls.log'\n";
      fs::permissions(path, fs::perms(0755));
    }
  }
  // The tests declare the installation before the panel, so the panel is destroyed first and these
  // directories outlive it. Removing a directory that a test has already deleted is not an error.
  ~Installation() {
    fs::remove_all(etc);
    fs::remove_all(bin);
  }
  // APP_VERSION differs from the version file on purpose, so a test can tell which of the two the
  // server showed.
  std::map<std::string, std::string> Env() const {
    return {{"LUMO_ETC_DIR", etc}, {"PATH", bin + ":" + std::getenv("PATH")}, {"APP_VERSION", "3.0.0"}};
  }
  std::string Config() const { return testsupport::ReadFile(etc + "/config.json"); }
  std::string Calls() const { return testsupport::ReadFile(bin + "/calls.log"); }
  // The calls once they read `want` (or what they read when minutes passed).
  std::string CallsOnce(const std::string& want) const {
    // Polls every 50 ms and stops at the first exact match. On a timeout the last content is
    // returned, so the caller's comparison prints what was really recorded.
    for (auto until = std::chrono::steady_clock::now() + std::chrono::minutes(2);
         Calls() != want && std::chrono::steady_clock::now() < until;)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return Calls();
  }
  std::string etc, bin;
  int proxy_port = 0, udpgw_port = 0;
};

// With exceptions turned off, malformed text gives a discarded value instead of throwing.
json Parse(const std::string& text) { return json::parse(text, nullptr, false); }

TEST(SistemaAdmin, InfoAndGauges) {
  Installation inst;
  AdminPanel panel(inst.Env());
  auto r = panel.Call("GET", "/api/sistema/info");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.Header("Content-Type"), "application/json; charset=utf-8");
  auto info = Parse(r.body);
  EXPECT_EQ(info["versao"], "2.3.0 RC 1") << "the version file wins over APP_VERSION, shown reformatted";
  // The database holds the version as the file spells it; only the answer carries the reformatted
  // text.
  EXPECT_EQ(panel.Q("SELECT valor FROM configuracoes WHERE chave = 'sistema_versao'"), "2.3.0.rc.1");
  EXPECT_EQ(info["uptime"], "0m");
  // Searching backwards from position 0 can match only at the start, so this is a prefix test and
  // any text may follow the slash.
  EXPECT_EQ(std::string(info["os"]).rfind("linux/", 0), 0u);
  EXPECT_EQ(info["bind"], ":22");
  // The buffer is zeroed and its last byte is withheld from the call, so the name stays terminated
  // even when it is cut short.
  char host[256] = {0};
  ::gethostname(host, sizeof host - 1);
  EXPECT_EQ(info["hostname"], host);
  // The order of keys has to be checked in the raw body, because the parsed object sorts its keys
  // and loses the order sent.
  EXPECT_LT(r.body.find("\"versao\""), r.body.find("\"uptime\""));
  EXPECT_LT(r.body.find("\"bind\""), r.body.find("\"hostname\""));
  // The last version read stays when the file goes.
  fs::remove(inst.etc + "/.version");
  // APP_VERSION is still set to 3.0.0, so this also shows that the remembered version goes before
  // the environment.
  EXPECT_EQ(panel.JSON("GET", "/api/sistema/info")["versao"], "2.3.0 RC 1");

  auto gauges = panel.JSON("GET", "/api/sistema/saude");
  ASSERT_TRUE(gauges.is_array());
  ASSERT_EQ(gauges.size(), 4u);
  const char* labels[] = {"CPU", "RAM", "Disco", "Rede"};
  const char* colours[] = {"ab", "bc", "ca", "green"};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(gauges[i]["label"], labels[i]);
    EXPECT_EQ(gauges[i]["cor"], colours[i]);
    EXPECT_EQ(gauges[i]["unidade"], "%");
    int v = gauges[i]["valor"];
    EXPECT_GE(v, 0);
    EXPECT_LE(v, 100);
    // Only the fourth gauge, Rede, carries a text beside its number.
    EXPECT_EQ(gauges[i].contains("texto"), i == 3) << gauges[i];
  }
  // Either network state passes, so the test does not depend on the machine being online; the text
  // only has to agree with the value.
  EXPECT_EQ(gauges[3]["texto"], gauges[3]["valor"] == 100 ? "Online" : "Offline");
}

TEST(SistemaAdmin, VPNSettingsAndGatewayMode) {
  Installation inst;
  AdminPanel panel(inst.Env());
  auto cfg = panel.JSON("GET", "/api/admin/vpn/config");
  // The file written by the installation has four keys, so most of the fifteen are filled in by
  // the server, among them the mode `auto` checked below.
  ASSERT_EQ(cfg.size(), 15u) << cfg;
  EXPECT_EQ(cfg["proxy_ports"], json::array({inst.proxy_port}));
  EXPECT_EQ(cfg["udpgw_mode"], "auto");

  // Refused bodies: 400, the file byte for byte as it was, no restart.
  std::string before = inst.Config();
  // A body that does not parse or has a value of the wrong type gets the general text; a value of
  // the right type that is not acceptable gets a text naming its key. Ports run from 1 to 65535,
  // so 0 and 65536 both fail, and in `[80, 0]` one bad entry refuses the whole list.
  struct Case {
    std::string body, erro;
  } cases[] = {
      {"not json", "payload inválido"},
      {R"({"ssh_port": "22"})", "payload inválido"},
      {R"({"proxy_ports": [80.5]})", "payload inválido"},
      {R"({"proxy_ports": [80, 0]})", "configuração inválida: proxy_ports"},
      {R"({"udpgw_ports": [65536]})", "configuração inválida: udpgw_ports"},
      {R"({"ssh_port": 0})", "configuração inválida: ssh_port"},
      {R"({"stunnel_port": 70000})", "configuração inválida: stunnel_port"},
      {json{{"status_line", "OK\r\nSet-Cookie: x"}}.dump(), "configuração inválida: status_line"},
      {R"({"bind_addr": "todos"})", "configuração inválida: bind_addr"},
      {R"({"udpgw_addr": "999.1.1.1"})", "configuração inválida: udpgw_addr"},
      {R"({"udpgw_dns": "a b"})", "configuração inválida: udpgw_dns"},
      {R"({"ssh_host": "x;reboot"})", "configuração inválida: ssh_host"},
      {R"({"udpgw_mode": "turbo"})", "configuração inválida: udpgw_mode"},
  };
  for (const auto& c : cases) {
    auto r = panel.Call("PUT", "/api/admin/vpn/config", c.body);
    EXPECT_EQ(r.status, 400) << c.body;
    // The extra parentheses keep the commas inside the braces from being read as separators of
    // macro arguments.
    EXPECT_EQ(Parse(r.body), (json{{"erro", c.erro}})) << r.body;
  }
  // This endpoint words its errors without accents. An empty object is a readable body with no
  // mode, so it gets the mode error, while a number in place of the string gets the payload error.
  for (const auto& [body, erro] : std::vector<std::pair<std::string, std::string>>{
           {"abc", "payload invalido"}, {"{}", "modo invalido"}, {R"({"udpgw_mode": "xyz"})", "modo invalido"},
           {R"({"udpgw_mode": 5})", "payload invalido"}}) {
    auto r = panel.Call("PUT", "/api/admin/udpgw/mode", body);
    EXPECT_EQ(r.status, 400) << body;
    EXPECT_EQ(Parse(r.body), (json{{"erro", erro}})) << r.body;
  }
  // Comparing the text rather than the parsed values also catches a rewrite that changes only
  // layout or key order.
  EXPECT_EQ(inst.Config(), before);

  // A good change: present keys set, absent ones and the enciphered
  // credential kept, mode 0600, one restart about a second later.
  int status = 0;
  auto ok = panel.JSON("PUT", "/api/admin/vpn/config",
                       json{{"proxy_ports", {inst.proxy_port, inst.proxy_port + 1}},
                            {"ssh_port", 2222},
                            {"status_line", "Tudo Certo"},
                            {"ssh_host", "vpn.example.com"},
                            {"udpgw_ports", json::array()}}
                           .dump(),
                       &status);
  EXPECT_EQ(status, 200);
  EXPECT_EQ(ok, (json{{"message", "Configuração VPN salva. O servidor será reiniciado."}}));
  auto file = Parse(inst.Config());
  EXPECT_EQ(file["proxy_ports"], json::array({inst.proxy_port, inst.proxy_port + 1}));
  EXPECT_EQ(file["ssh_port"], 2222);
  EXPECT_EQ(file["status_line"], "Tudo Certo");
  EXPECT_EQ(file["udpgw_ports"], json::array({inst.udpgw_port})) << "an empty list keeps the file's";
  EXPECT_EQ(file["udpgw_dns"], "1.1.1.1");
  EXPECT_EQ(file["db_user_enc"], "mantido-como-esta");
  struct stat st {};
  ASSERT_EQ(::stat((inst.etc + "/config.json").c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // This must run soon after the save, before the delay is over. An empty log here also shows that
  // the refused requests above had started nothing by now.
  EXPECT_TRUE(inst.Calls().empty()) << "the restart waits about a second";
  EXPECT_EQ(inst.CallsOnce("systemd-run --scope -- systemctl restart lumo-vpn\n"),
            "systemd-run --scope -- systemctl restart lumo-vpn\n");

  ok = panel.JSON("PUT", "/api/admin/udpgw/mode", R"({"udpgw_mode": "KERNEL"})", &status);
  EXPECT_EQ(status, 200);
  EXPECT_EQ(ok, (json{{"message", "Modo configurado. O servidor está reiniciando automaticamente."}}));
  // The mode is accepted and returned in the letter case it was sent in; the next start reports it
  // in lower case.
  EXPECT_EQ(panel.JSON("GET", "/api/admin/udpgw/mode"), (json{{"udpgw_mode", "KERNEL"}}));
  // Saving the mode must keep the settings stored by the earlier request.
  EXPECT_EQ(Parse(inst.Config())["ssh_port"], 2222);
  // The log is only appended to, so after the second restart it holds both lines.
  const std::string two = "systemd-run --scope -- systemctl restart lumo-vpn\nsystemd-run --scope -- systemctl restart lumo-vpn\n";
  EXPECT_EQ(inst.CallsOnce(two), two);

  // The next start serves the gateway in the stored mode.
  panel.Server().Process().Signal(SIGTERM);
  panel.Server().Process().Wait(2min);
  auto env = testsupport::DatabaseEnv(panel.Server().Database());
  // Entries of the installation replace those of the same name from the database environment.
  for (auto& [k, v] : inst.Env()) env[k] = v;
  int port = testsupport::FreePort();
  env["LUMO_PANEL_ADDR"] = "127.0.0.1:" + std::to_string(port);
  env["LUMO_TLS_PORT"] = std::to_string(testsupport::FreePort());
  {
    testsupport::Subprocess again({testsupport::BinaryPath(), "server"}, env, inst.etc);
    EXPECT_TRUE(again.WaitForStderr("(modo: kernel)", 2min)) << again.Stderr();
  }
}

TEST(SistemaAdmin, BrokenOrUnwritableFileMakesNoRestart) {
  Installation inst;
  AdminPanel panel(inst.Env());
  // Opening the stream empties the file, so this fragment is all that is left. The server is
  // already running, which means the errors below come from reading the file at each request.
  std::ofstream(inst.etc + "/config.json") << "{quebrado";
  auto r = panel.Call("GET", "/api/admin/vpn/config");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(Parse(r.body), (json{{"erro", "erro ao ler configuração"}}));
  // The body is valid, so the failure can come only from the file; the same holds for the mode
  // `ultra` below.
  r = panel.Call("PUT", "/api/admin/vpn/config", R"({"ssh_port": 22})");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(Parse(r.body), (json{{"erro", "erro ao ler configuração"}}));
  r = panel.Call("GET", "/api/admin/udpgw/mode");
  EXPECT_EQ(Parse(r.body), (json{{"erro", "erro ao ler arquivo de configuracao"}}));
  r = panel.Call("PUT", "/api/admin/udpgw/mode", R"({"udpgw_mode": "ultra"})");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(Parse(r.body), (json{{"erro", "erro ao ler arquivo de configuracao"}}));
  // A file that cannot be parsed is left as it is, not replaced by defaults.
  EXPECT_EQ(inst.Config(), "{quebrado");

  // The directory gone: the defaults load, the save fails.
  fs::remove_all(inst.etc);
  r = panel.Call("PUT", "/api/admin/vpn/config", R"({"ssh_port": 22})");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(Parse(r.body), (json{{"erro", "erro ao salvar configuração"}}));
  r = panel.Call("PUT", "/api/admin/udpgw/mode", R"({"udpgw_mode": "ultra"})");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(Parse(r.body), (json{{"erro", "erro ao salvar arquivo de configuracao"}}));
  // A restart follows a save by about a second, so this wait is long enough for a wrongly
  // scheduled one to reach the log, which is outside the deleted directory.
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(inst.Calls(), "");
}

// A socket listening on every address at a free port (a port taken by
// another program).
class Occupied {
 public:
  // Binding to every address makes the port clash with a later listener on loopback as well as on
  // all addresses. A failure is recorded without returning, since the fatal assertions cannot be
  // used in a constructor.
  Occupied() : port_(testsupport::FreePort()) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port_));
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 1) != 0) ADD_FAILURE();
  }
  ~Occupied() { ::close(fd_); }
  int port() const { return port_; }

 private:
  int port_;
  int fd_ = -1;
};

// Asks the CheckUser service for a user that does not exist. curl prints the body even for an HTTP
// error status, and a failed connection leaves the output empty, so the caller's comparison fails.
std::string CheckUserBody(int port) {
  testsupport::Subprocess curl({"curl", "-sS", "--max-time", "5", "http://127.0.0.1:" + std::to_string(port) +
                                                                      "/check/ninguem"});
  curl.Wait(2min);
  return curl.Stdout();
}

TEST(SistemaAdmin, CheckUserControl) {
  Installation inst;
  AdminPanel panel(inst.Env());
  auto setting = [&](const char* key) {
    return panel.Q(std::string("SELECT valor FROM configuracoes WHERE chave = '") + key + "'");
  };
  EXPECT_EQ(panel.JSON("GET", "/api/admin/checkuser/status"), (json{{"ativo", false}, {"porta", 0}}));
  // A body that cannot be read, or a port that is not a whole number, gives 400; a readable body
  // with a port out of range gives 422. A missing port is answered like port 0.
  for (const auto& [body, status, erro] : std::vector<std::tuple<std::string, int, std::string>>{
           {R"({"porta": 0})", 422, "porta inválida (1–65535)"},
           {R"({"porta": 70000})", 422, "porta inválida (1–65535)"},
           {R"({})", 422, "porta inválida (1–65535)"},
           {R"({"porta": "8080"})", 400, "body inválido"},
           {R"({"porta": 80.5})", 400, "body inválido"},
           {"x", 400, "body inválido"}}) {
    auto r = panel.Call("POST", "/api/admin/checkuser/start", body);
    EXPECT_EQ(r.status, status) << body;
    EXPECT_EQ(Parse(r.body), (json{{"erro", erro}})) << r.body;
  }
  EXPECT_EQ(setting("checkuser_ativo"), "");

  int port = testsupport::FreePort();
  std::string start = json{{"porta", port}}.dump();
  // The second round repeats the request while the service runs: the same port again is a success,
  // not a conflict.
  for (int i = 0; i < 2; ++i) {
    int status = 0;
    auto ok = panel.JSON("POST", "/api/admin/checkuser/start", start, &status);
    EXPECT_EQ(status, 200);
    EXPECT_EQ(ok, (json{{"message", "checkuser iniciado"}, {"porta", port}}));
  }
  EXPECT_EQ(CheckUserBody(port), "{\"erro\":\"usuario nao encontrado\"}\n");
  EXPECT_EQ(setting("checkuser_ativo"), "true");
  EXPECT_EQ(setting("checkuser_porta"), std::to_string(port));
  EXPECT_EQ(panel.Q("SELECT tipo FROM configuracoes WHERE chave = 'checkuser_porta'"), "int");

  // Another port while running: 409 with the service's text, nothing stored.
  auto r = panel.Call("POST", "/api/admin/checkuser/start", json{{"porta", port + 1}}.dump());
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(Parse(r.body)["erro"], "checkuser já ativo na porta " + std::to_string(port) + "; pare antes de alterar");
  EXPECT_EQ(setting("checkuser_porta"), std::to_string(port));

  EXPECT_EQ(panel.JSON("POST", "/api/admin/checkuser/stop"), (json{{"message", "checkuser parado"}}));
  EXPECT_EQ(setting("checkuser_ativo"), "false");
  EXPECT_EQ(setting("checkuser_porta"), std::to_string(port));
  // Stopping clears only the active flag; the last port stays stored and is still reported.
  EXPECT_EQ(panel.JSON("GET", "/api/admin/checkuser/status"), (json{{"ativo", false}, {"porta", port}}));

  // A port another program holds: 409, the settings as they were.
  {
    // The block keeps the port taken until the checks are done, and the destructor then frees it.
    Occupied busy;
    r = panel.Call("POST", "/api/admin/checkuser/start", json{{"porta", busy.port()}}.dump());
    EXPECT_EQ(r.status, 409) << r.body;
    // Only the presence of a text is checked, not its wording.
    EXPECT_FALSE(Parse(r.body)["erro"].get<std::string>().empty());
    EXPECT_EQ(setting("checkuser_ativo"), "false");
    EXPECT_EQ(setting("checkuser_porta"), std::to_string(port));
  }

  // Started again, it comes back with the next start of the server.
  int status = 0;
  // The stop above stored the service as inactive, so it has to be active again before the server
  // is shut down.
  panel.JSON("POST", "/api/admin/checkuser/start", start, &status);
  ASSERT_EQ(status, 200);
  panel.Server().Process().Signal(SIGTERM);
  // The old process must be gone before the new one starts, because both need the same CheckUser
  // port.
  ASSERT_TRUE(panel.Server().Process().Wait(2min).has_value());
  auto env = testsupport::DatabaseEnv(panel.Server().Database());
  for (auto& [k, v] : inst.Env()) env[k] = v;
  int panel_port = testsupport::FreePort();
  env["LUMO_PANEL_ADDR"] = "127.0.0.1:" + std::to_string(panel_port);
  env["LUMO_TLS_PORT"] = std::to_string(testsupport::FreePort());
  testsupport::Subprocess again({testsupport::BinaryPath(), "server"}, env, inst.etc);
  ASSERT_TRUE(testsupport::WaitForPort(panel_port, 2min)) << again.Stderr();
  // No start request is sent to the new server, so this port can open only from the stored
  // settings.
  ASSERT_TRUE(testsupport::WaitForPort(port, 2min)) << again.Stderr();
  EXPECT_EQ(CheckUserBody(port), "{\"erro\":\"usuario nao encontrado\"}\n");
}

}  // namespace

// Text from outside cannot forge log lines nor make them long: a login name
// carrying a line break and a fake "[auth] login ok" line, sent to the real
// program, is logged as one escaped value on the refusal's own line; a 64 KiB
// value sent to each road that logs what it is sent grows the log by a few
// hundred bytes; and a storm of one refusal from one address writes a few
// lines that count the rest.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "support/http_client.hpp"
#include "support/panel_server.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// The log's lines with the timestamp prefix ("2006/01/02 15:04:05 ") removed.
std::vector<std::string> Messages(const std::string& log) {
  std::vector<std::string> out;
  std::istringstream in(log);
  std::string line;
  while (std::getline(in, line)) out.push_back(line.size() > 20 ? line.substr(20) : line);
  return out;
}

TEST(LogForging, ALoginNameCannotStartALine) {
  testsupport::PanelServer panel;
  const std::string forged = "x\r\n[auth] login ok user=a0000000-0000-4000-8000-000000000001 role=admin ip=10.0.0.1";
  auto r = testsupport::Curl(
      {"-X", "POST", "--data-binary", nlohmann::json{{"usuario", forged}, {"senha", "qualquer"}}.dump()},
      panel.Url("/login"));
  EXPECT_EQ(r.status, 401) << r.body;
  ASSERT_TRUE(panel.Process().WaitForStderr("[auth] login attempt for unknown usuario=", 60s));
  const std::string log = panel.Process().Stderr();
  bool escaped = false;
  for (const auto& m : Messages(log)) {
    EXPECT_NE(m.rfind("[auth] login ok", 0), 0u) << "forged line: " << m;
    EXPECT_EQ(m.find('\r'), std::string::npos) << m;
    if (m.rfind("[auth] login attempt for unknown usuario=x\\r\\n[auth] login ok user=", 0) == 0) escaped = true;
  }
  EXPECT_TRUE(escaped) << log;
}

// A server with a host key (tunnel logins), a payment gateway whose
// notifications are signed, and CheckUser started by the administrator.
class LogBounds : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    keys_ = new std::string(testsupport::TempDir("lumo-logkeys"));
    const std::string key = *keys_ + "/host";
    testsupport::Subprocess keygen({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", key});
    ASSERT_EQ(keygen.Wait(2min), 0);
    panel_ = new testsupport::PanelServer({{"SSH_HOST_KEY_PATH", key}});
    panel_->Database().Exec(
        "UPDATE gateway_configs SET gateway = 'mercadopago', chave_pix = 'loja@pix.example', "
        "nome_recebedor = 'Loja Lumo', cidade = 'sao paulo', mp_access_token = 'tok', "
        "webhook_secret = 'segredo-mp', ativo = true WHERE dono_id IS NULL");
  }
  static void TearDownTestSuite() {
    delete panel_;
    panel_ = nullptr;
    std::error_code ec;
    std::filesystem::remove_all(*keys_, ec);
    delete keys_;
  }

  // The tunnel port of the server's configuration.
  static int ProxyPort() {
    auto cfg = json::parse(testsupport::ReadFile(panel_->EtcDir() + "/config.json"));
    return cfg["proxy_ports"][0].get<int>();
  }

  static std::string* keys_;
  static testsupport::PanelServer* panel_;
};

std::string* LogBounds::keys_ = nullptr;
testsupport::PanelServer* LogBounds::panel_ = nullptr;

// Each road gets a 64 KiB value where it reads one (less where the request
// head itself is capped at 64 KiB) and must log it cut: the log grows by at
// most kGrowthMax bytes per request. Roads that log nothing pass as well;
// where a line is expected, the row waits for it before measuring.
TEST_F(LogBounds, ALongValueOnEveryRoadMakesAShortLine) {
  constexpr size_t kBig = 64 * 1024;
  constexpr size_t kGrowthMax = 2048;
  const std::string big(kBig, 'v');
  const std::string uuid = "a0000000-0000-4000-8000-000000000001";
  testsupport::PanelServer& p = *panel_;
  ASSERT_FALSE(HasFatalFailure());

  // CheckUser, started the way the administrator starts it.
  const int checkuser_port = testsupport::FreePort();
  auto admin = testsupport::LoginPanel(p.Url(""), "admin", "quill947");
  ASSERT_TRUE(admin.ok()) << admin.Answer();
  auto started = testsupport::Curl({"-X", "POST", "-H", "Cookie: sid=" + admin.sid, "--data-binary",
                                    json{{"porta", checkuser_port}}.dump()},
                                   p.Url("/api/admin/checkuser/start"));
  ASSERT_EQ(started.status, 200) << started.body;

  struct Row {
    const char* name;
    std::function<void()> send;
    const char* line;  // the line the request logs ("" for none)
  };
  // Bodies travel in a file: one argument of a command line holds 128 KiB.
  const std::string body_file = p.EtcDir() + "/body.json";
  auto post = [&](const std::string& path, const std::string& body, std::vector<std::string> headers = {}) {
    std::ofstream(body_file, std::ios::trunc | std::ios::binary) << body;
    std::vector<std::string> args = {"-X", "POST", "--data-binary", "@" + body_file};
    for (auto& h : headers) args.insert(args.end(), {"-H", h});
    return testsupport::Curl(args, p.Url(path));
  };
  const std::vector<Row> rows = {
      {"unknown login on POST /login",
       [&] { EXPECT_EQ(post("/login", json{{"usuario", big}, {"senha", "x"}}.dump()).status, 401); },
       "[auth] login attempt for unknown usuario=vvv"},
      {"payment notification with a bad signature and a long id",
       [&] {
         auto r = post("/api/financeiro/webhook/mercadopago",
                       json{{"type", "payment"}, {"data", {{"id", std::string(60000, '7')}}}}.dump(),
                       {"x-signature: ts=1700000000,v1=00", "x-request-id: r-1"});
         EXPECT_EQ(r.status, 401) << r.body;
       },
       "WARN webhook/mp: assinatura inválida payment_id=\"777"},
      {"cross-site refusal with a long path",
       [&] {
         auto r = post("/api/" + std::string(48 * 1024, 'p'), "{}", {"Origin: http://outro.example"});
         EXPECT_EQ(r.status, 403) << r.body;
       },
       "[security] cross-site request refused origin="},
      {"query that looks like SQL, with a long name, value and User-Agent",
       [&] {
         auto r = testsupport::Curl({"-H", "User-Agent: " + std::string(16 * 1024, 'u')},
                                    p.Url("/api/x?" + std::string(16 * 1024, 'n') + "=%27%20OR%201%3D1%20--" +
                                          std::string(16 * 1024, 'q')));
         EXPECT_EQ(r.status, 400) << r.body;
       },
       "[security] possible SQLi blocked param=nnn"},
      {"store checkout with long fields",
       [&] {
         auto r = post("/api/public/comprar-plano", json{{"plano_id", big},
                                                         {"nome", big},
                                                         {"usuario", big},
                                                         {"senha", big},
                                                         {"email", big},
                                                         {"dono_id", big}}
                                                        .dump());
         EXPECT_EQ(r.status, 400) << r.body;
       },
       ""},
      {"store checkout with a long owner id",
       [&] {
         auto r = post("/api/public/comprar-plano", json{{"plano_id", uuid},
                                                         {"nome", "Cliente"},
                                                         {"usuario", "cliente77"},
                                                         {"senha", "segredo123"},
                                                         {"email", "c77@example.com"},
                                                         {"dono_id", std::string(60000, 'd')}}
                                                        .dump());
         EXPECT_GE(r.status, 400) << r.body;
       },
       ""},
      {"recovery with a long login",
       [&] { EXPECT_GE(post("/api/auth/recuperar-senha", json{{"usuario", big}}.dump()).status, 400); }, ""},
      {"recovery code with a long login and code",
       [&] {
         EXPECT_GE(post("/api/auth/verificar-token", json{{"usuario", big}, {"codigo", big}}.dump()).status, 400);
       },
       ""},
      {"CheckUser with a long user name",
       [&] {
         testsupport::Subprocess curl({"curl", "-sS", "-o", "/dev/null", "--max-time", "60",
                                       "http://127.0.0.1:" + std::to_string(checkuser_port) + "/check/" +
                                           std::string(32 * 1024, 'c')});
         EXPECT_TRUE(curl.Wait(2min).has_value());
       },
       "[checkuser] GET /check/ccc"},
      {"tunnel login with a long user name",
       [&] {
         testsupport::Subprocess ssh(
             {"sshpass", "-p", "errada", "ssh", "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null",
              "-o", "LogLevel=ERROR", "-o", "PreferredAuthentications=password", "-o", "PubkeyAuthentication=no",
              "-o", "NumberOfPasswordPrompts=1", "-o", "ConnectTimeout=30", "-p", std::to_string(ProxyPort()), "-l",
              big, "-W", "127.0.0.1:9", "127.0.0.1"});
         ASSERT_TRUE(ssh.Wait(3min).has_value()) << "ssh did not end";
       },
       "[SSH] Auth falhou (IP=127.0.0.1 usuario=\"vvv"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const size_t before = p.Process().Stderr().size();
    row.send();
    if (*row.line) {
      EXPECT_TRUE(p.Process().WaitForStderr(row.line, 2min)) << "the road's line never came";
    }
    const std::string grown = p.Process().Stderr().substr(before);
    EXPECT_LE(grown.size(), kGrowthMax) << grown.substr(0, 4096);
    for (const auto& m : Messages(grown)) {
      if (*row.line && m.find(row.line) != std::string::npos) {
        EXPECT_NE(m.find("bytes)"), std::string::npos) << "the cut is said: " << m;
      }
    }
  }
}

// 200 cross-site refusals from one address (refused before the rate
// limiter) write one line per 10-second period; the next period's line is
// preceded by the count of those left out. Every refusal is accounted for:
// lines written plus counted ones make 201.
TEST_F(LogBounds, RepeatedRefusalsAreCounted) {
  testsupport::PanelServer& p = *panel_;
  ASSERT_FALSE(HasFatalFailure());
  auto refuse = [&](int i) {
    auto r = testsupport::Curl({"-X", "POST", "-H", "Origin: http://outro.example",
                                "--data-binary", "{}"},
                               p.Url("/api/repetida/" + std::to_string(i)));
    EXPECT_EQ(r.status, 403) << r.body;
  };
  const size_t before = p.Process().Stderr().size();
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 200; ++i) refuse(i);
  const auto took = std::chrono::steady_clock::now() - start;
  // A new period: its first refusal brings the count.
  std::this_thread::sleep_for(11s);
  refuse(200);
  ASSERT_TRUE(p.Process().WaitForStderr("[security] cross-site request refused origin=\"http://outro.example\" "
                                        "host=\"127.0.0.1:" + std::to_string(p.Port()) + "\" sec-fetch-site=\"\" "
                                        "ip=\"127.0.0.1\" route=POST \"/api/repetida/200\"",
                                        2min));
  const std::string grown = p.Process().Stderr().substr(before);
  int lines = 0, counted = 0;
  const std::regex count_line(R"(\[security\] cross-site request refused ip="127\.0\.0\.1" repeated=(\d+) not logged)");
  for (const auto& m : Messages(grown)) {
    if (m.rfind("[security] cross-site request refused origin=", 0) == 0) ++lines;
    std::smatch got;
    if (std::regex_search(m, got, count_line)) counted += std::stoi(got[1]);
  }
  // At most one line per period the storm spanned (plus the last one).
  const int periods = static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(took).count() / 10) + 1;
  EXPECT_LE(lines, periods + 1) << grown.substr(0, 4096);
  EXPECT_GE(lines, 2);
  EXPECT_EQ(lines + counted, 201) << grown.substr(0, 4096);
}

}  // namespace

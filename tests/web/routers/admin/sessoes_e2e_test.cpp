// The live-session list and its end, with OpenSSH clients through the real
// tunnel: one holds a UDP-gateway channel, one relays to an echo target.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "internal/utils/display.hpp"
#include "proxy/tunnel_helpers.hpp"
#include "support/http_client.hpp"

namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

// Put in the environment by the test and sent at login by PanelOf, so both sides must use this one
// constant.
const char* kAdminPass = "senha-admin-sessoes";

// The panel of a tunnel test server, found in its start-up log.
class PanelOf {
 public:
  // Reads the address from the server's log, waits for its port, then logs in once and keeps the
  // session cookie that Call() sends with each request.
  explicit PanelOf(const tunneltest::Server& s) {
    const std::string mark = "[http] escutando em http://";
    s.proc->WaitForStderr(mark, 2min);
    std::string log = s.proc->Stderr();
    auto at = log.find(mark);
    std::string addr = log.substr(at + mark.size(), log.find('\n', at) - at - mark.size());
    base_ = "http://" + addr;
    testsupport::WaitForPort(std::stoi(addr.substr(addr.rfind(':') + 1)), 2min);
    auto r = testsupport::Curl({"-X", "POST", "--data-binary", json{{"usuario", "admin"}, {"senha", kAdminPass}}.dump()},
                               base_ + "/login");
    // Skips the 4 characters of "sid=" and stops at the first semicolon: "sid=abc; Path=/" gives
    // "abc".
    std::string c = r.Header("Set-Cookie");
    sid_ = c.substr(4, c.find(';') - 4);
  }
  testsupport::CurlResult Call(const std::string& method, const std::string& path) {
    return testsupport::Curl({"-X", method, "-b", "sid=" + sid_}, base_ + path);
  }

 private:
  std::string base_, sid_;
};

// Polls for about 10 seconds at most (100 tries, 100 ms apart) until at least want rows are
// listed. It returns the last answer even when that is too short, so the caller has to check the
// size. A body that does not parse is retried, not thrown.
json Rows(PanelOf& panel, size_t want) {
  json list;
  for (int i = 0; i < 100; ++i) {
    list = json::parse(panel.Call("GET", "/api/admin/sessoes").body, nullptr, false);
    if (list.is_object() && list["sessoes"].size() >= want) break;
    std::this_thread::sleep_for(100ms);
  }
  return list;
}

TEST(SessoesAdmin, ListAndEndThroughTheTunnel) {
  ::setenv("LUMO_ADMIN_INITIAL_PASSWORD", kAdminPass, 1);
  auto db = testsupport::MigratedDatabase();
  std::string dir = testsupport::TempDir("lumo-sessoes-keys");
  tunneltest::Server s(*db, tunneltest::MakeHostKey(dir, "ed25519", false));
  std::string uid = tunneltest::CreateUser(*db, "sessuser", "pw-sess-1", 4);
  PanelOf panel(s);

  auto empty = panel.Call("GET", "/api/admin/sessoes");
  ASSERT_EQ(empty.status, 200) << empty.body;
  EXPECT_EQ(empty.Header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(json::parse(empty.body), (json{{"sessoes", json::array()}, {"total", 0}, {"dl_total", "0 B"},
                                           {"ul_total", "0 B"}}));

  std::string port = std::to_string(s.udpgw_port);
  ASSERT_TRUE(s.proc->WaitForStderr("[UDPGW] Porta " + port + " iniciada", 2min)) << s.proc->Stderr();
  auto udp = tunneltest::StartSsh(s, "sessuser", "pw-sess-1", "127.0.0.1:" + port);
  ASSERT_TRUE(s.proc->WaitForStderr("[UDPGW] Canal aberto usuario=sessuser", 2min)) << s.proc->Stderr();
  tunneltest::Target echo("echo");
  auto tcp = tunneltest::StartSsh(s, "sessuser", "pw-sess-1", "127.0.0.1:" + std::to_string(echo.Port()));
  // Ten bytes go out and come back, the figure the database check on bytes_down and bytes_up
  // relies on further down.
  tcp->WriteStdin("ola mundo\n");
  ASSERT_TRUE(tcp->WaitForStdout("ola mundo", 2min)) << tcp->Stderr();

  // Two sessions give three rows, as the one with a UDP channel is listed twice.
  json list = Rows(panel, 3);
  ASSERT_EQ(list["sessoes"].size(), 3u) << list;
  EXPECT_EQ(list["total"], 3);
  std::string udp_id, tcp_id;
  std::uint64_t dl = 0, ul = 0;
  for (const auto& row : list["sessoes"]) {
    EXPECT_EQ(row["usuario"], "sessuser");
    EXPECT_EQ(row["usuario_id"], uid);
    EXPECT_EQ(row["ip"], "127.0.0.1");
    EXPECT_EQ(row["plano"], "gratuito") << "the plan the tunnel admitted the session with";
    EXPECT_EQ(row["status"], "ativo");
    EXPECT_NE(std::string(row["iniciada_em"]).find('.'), std::string::npos) << row;
    std::string id = row["id"];
    // The UDP row repeats its session's bytes, so the continue below keeps them out of dl and ul.
    if (row["protocolo"] == "UDP") {
      EXPECT_EQ(id.size(), 40u);
      EXPECT_EQ(id.substr(36), "_udp");
      EXPECT_EQ(row["conexoes_udp"], 1);
      udp_id = id.substr(0, 36);
      continue;
    }
    dl += row["dl_bytes"].get<std::uint64_t>();
    ul += row["ul_bytes"].get<std::uint64_t>();
    // The SSH row of the UDP session also shows its one connection, so zero singles out the
    // relaying session.
    if (row["conexoes_udp"] == 0) tcp_id = id;
  }
  ASSERT_FALSE(udp_id.empty());
  ASSERT_FALSE(tcp_id.empty());
  EXPECT_EQ(list["dl_total"], utils::FormatBytesU(dl)) << "each session counted once";
  EXPECT_EQ(list["ul_total"], utils::FormatBytesU(ul));

  // The "_udp" row is no session of its own.
  auto r = panel.Call("DELETE", "/api/admin/sessoes/" + udp_id + "_udp");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "{\"erro\":\"sessão não encontrada\"}\n");
  EXPECT_TRUE(udp->Running());

  // Ending the relaying session closes its client; its row gets its counters.
  r = panel.Call("DELETE", "/api/admin/sessoes/" + tcp_id);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(json::parse(r.body), (json{{"ok", "sessão encerrada"}, {"usuario", "sessuser"}}));
  EXPECT_TRUE(tcp->Wait(2min).has_value()) << "the client's connection ends";
  // The row may be closed only after the DELETE is answered, hence the polling query; the second
  // query just prints the row on failure.
  EXPECT_TRUE(tunneltest::WaitQuery(
      *db, "SELECT (NOT ativa AND bytes_down >= 10 AND bytes_up >= 10)::text FROM sessoes WHERE id = '" + tcp_id + "'",
      "true"))
      << tunneltest::Query(*db, "SELECT row(ativa, bytes_down, bytes_up)::text FROM sessoes WHERE id = '" + tcp_id + "'");
  // What remains is the UDP session with its two rows; a want of 0 takes the first list that
  // parses.
  EXPECT_EQ(Rows(panel, 0)["total"], 2);

  // A row no live session backs is closed in the database alone.
  std::string orphan = tunneltest::Query(*db, "INSERT INTO sessoes (usuario_id, ip) VALUES ('" + uid +
                                                  "', '10.0.0.9') RETURNING id");
  r = panel.Call("DELETE", "/api/admin/sessoes/" + orphan);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"ok\":\"sessão encerrada (banco)\"}\n");
  EXPECT_EQ(tunneltest::Query(*db, "SELECT ativa FROM sessoes WHERE id = '" + orphan + "'"), "f");
  // Now inactive, the row no longer counts as a session to end. An ID that is no UUID gets the
  // same 404 rather than a database error.
  EXPECT_EQ(panel.Call("DELETE", "/api/admin/sessoes/" + orphan).status, 404);
  EXPECT_EQ(panel.Call("DELETE", "/api/admin/sessoes/nao-e-uuid").status, 404);

  // Closing its input lets the SSH client end by itself before the key directory is removed.
  udp->CloseStdin();
  udp->Wait(2min);
  std::filesystem::remove_all(dir);
}

}  // namespace

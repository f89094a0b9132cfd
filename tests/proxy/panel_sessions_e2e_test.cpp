// A client made in the reseller panel logs in through the tunnel with the
// OpenSSH client and opens a UDP-gateway channel: the panel lists the live
// session as an "SSH" row and a "_udp" row, counts it on the dashboard, and
// removing the client closes the tunnel.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include <nlohmann/json.hpp>

#include "proxy/tunnel_helpers.hpp"
#include "support/http_client.hpp"
#include "support/process.hpp"

namespace tunneltest {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

TEST(PanelSessionsE2E, PanelClientTunnelIsListedAndClosedOnRemoval) {
  auto db = testsupport::MigratedDatabase();
  std::string dir = testsupport::TempDir("lumo-panel-sessions");
  Server s(*db, MakeHostKey(dir, "ed25519", false));
  // The tunnel side may be up before the panel listens.
  ASSERT_TRUE(testsupport::WaitForPort(s.panel_port, 2min)) << s.proc->Stderr();
  // The user has to exist first, because its id keys both the revendas row and the credit row
  // inserted next. The plan's fixed UUID is the one posted as plano_id when the client is created.
  std::string rev = CreateUser(*db, "revtun", "pw-rev-123");
  db->Exec("INSERT INTO revendas (id) VALUES ('" + rev + "');"
           "INSERT INTO transacoes_credito (para_usuario_id, valor, tipo) VALUES ('" + rev + "', 10, 'compra');"
           "INSERT INTO planos (id, nome, maximo_conexoes, download_mbps, upload_mbps) VALUES "
           "('c1000000-0000-4000-8000-000000000001', 'Tunel', 2, 0, 0)");
  const std::string panel = "http://127.0.0.1:" + std::to_string(s.panel_port);
  // An empty sid sends no cookie, which the login request relies on, and an empty body leaves out
  // the data argument.
  auto call = [&](const std::string& method, const std::string& path, const std::string& sid,
                  const std::string& body = "") {
    std::vector<std::string> args = {"-X", method};
    if (!sid.empty()) args.insert(args.end(), {"-b", "sid=" + sid});
    if (!body.empty()) args.insert(args.end(), {"--data-binary", body});
    return testsupport::Curl(args, panel + path);
  };
  auto login = call("POST", "/login", "", json{{"usuario", "revtun"}, {"senha", "pw-rev-123"}}.dump());
  ASSERT_EQ(login.status, 200) << login.body;
  std::string cookie = login.Header("Set-Cookie");
  // "sid=" is four characters long, so the value starts at 4 and runs to the first semicolon: in
  // "sid=abc; Path=/" the semicolon is at 7, which gives a length of 3 and "abc". This needs sid
  // to come first in the header.
  std::string sid = cookie.substr(4, cookie.find(';') - 4);

  auto made = call("POST", "/api/revenda/clientes", sid,
                   json{{"nome", "Tunel"}, {"usuario", "tun1"}, {"senha", "pw-tun-1"},
                        {"plano_id", "c1000000-0000-4000-8000-000000000001"}, {"limite_conexoes", 2}}
                       .dump());
  ASSERT_EQ(made.status, 201) << made.body;
  const std::string id = json::parse(made.body)["id"];

  const std::string port = std::to_string(s.udpgw_port);
  // The tunnel's target is the gateway port itself, so the gateway has to be listening before ssh
  // starts.
  ASSERT_TRUE(s.proc->WaitForStderr("[UDPGW] Porta " + port + " iniciada", 2min)) << s.proc->Stderr();
  auto ssh = StartSsh(s, "tun1", "pw-tun-1", "127.0.0.1:" + port);
  // Waiting for the channel's log line keeps the list from being read while the session may still
  // lack its UDP row.
  ASSERT_TRUE(s.proc->WaitForStderr("[UDPGW] Canal aberto usuario=tun1", 2min)) << ssh->Stderr() << s.proc->Stderr();

  auto list = call("GET", "/api/revenda/sessoes", sid);
  ASSERT_EQ(list.status, 200) << list.body;
  auto rows = json::parse(list.body)["sessoes"];
  ASSERT_EQ(rows.size(), 2u) << list.body;
  // The list's order is not assumed: whichever row says SSH is taken, and the other has to be the
  // UDP one.
  const json& ssh_row = rows[0]["protocolo"] == "SSH" ? rows[0] : rows[1];
  const json& udp_row = rows[0]["protocolo"] == "SSH" ? rows[1] : rows[0];
  EXPECT_EQ(ssh_row["protocolo"], "SSH");
  EXPECT_EQ(udp_row["protocolo"], "UDP");
  EXPECT_EQ(udp_row["id"], ssh_row["id"].get<std::string>() + "_udp");
  EXPECT_EQ(ssh_row["usuario"], "tun1");
  EXPECT_EQ(ssh_row["ip"], "127.0.0.1");
  EXPECT_EQ(ssh_row["tempo"], "0m");
  for (const char* k : {"usuario", "ip", "tempo", "dl", "ul"}) EXPECT_EQ(ssh_row[k], udp_row[k]) << k;
  auto dash = json::parse(call("GET", "/api/revenda/dashboard", sid).body);
  // One tunnel shows as two rows but counts once, as one user online and as one of the two
  // connections allowed.
  EXPECT_EQ(dash["stats"]["onlineAgora"], 1);
  EXPECT_EQ(dash["sessoes"], json::array());
  EXPECT_EQ(dash["clientes"][0]["conexoes"], "1/2");

  // Removing the client closes its tunnel.
  EXPECT_EQ(call("DELETE", "/api/revenda/clientes/" + id, sid).status, 200);
  // Any exit status will do here; an empty result would mean that ssh was still running after two
  // minutes.
  EXPECT_TRUE(ssh->Wait(2min).has_value()) << "the tunnel stayed open";
  // The row may be closed a little after the client exits, so the database is polled before the
  // list is expected to be empty.
  EXPECT_TRUE(WaitQuery(*db, "SELECT count(*) FROM sessoes WHERE ativa", "0"));
  EXPECT_EQ(json::parse(call("GET", "/api/revenda/sessoes", sid).body)["sessoes"], json::array());
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tunneltest

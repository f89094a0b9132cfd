// The UDP gateway end to end: the OpenSSH client opens a direct-tcpip
// channel to the gateway port of the real server (-W 127.0.0.1:<port>) and
// speaks frames on it; a local UDP echo answers.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <thread>

#include "proxy/tunnel_helpers.hpp"
#include "support/udpgw_peers.hpp"
#include "udpgw/frame.hpp"

namespace tunneltest {
namespace {

using namespace std::chrono_literals;
using udpgwtest::Bytes;

// Every complete frame in a byte stream.
std::vector<udpgwtest::Frame> Frames(const std::string& stream) {
  std::vector<udpgwtest::Frame> out;
  std::span<const uint8_t> rest(reinterpret_cast<const uint8_t*>(stream.data()), stream.size());
  for (;;) {
    udpgw::Cut cut = udpgw::CutFrame(rest, 65535);
    if (cut.status != udpgw::CutStatus::kFrame) return out;
    udpgwtest::Frame f;
    udpgw::Header h = udpgw::DecodeHeader(cut.body);
    f.flags = h.flags;
    f.conid = h.conid;
    bool v6 = (h.flags & udpgw::FlagIPv6) != 0;
    size_t form = v6 ? udpgw::kIPv6FormSize : udpgw::kIPv4FormSize;
    if (auto addr = udpgw::ProtoToNetAddr(cut.body.subspan(udpgw::kHeaderSize), v6); addr.ok()) f.addr = *addr;
    if (cut.body.size() >= udpgw::kHeaderSize + form) {
      f.payload.assign(cut.body.begin() + static_cast<long>(udpgw::kHeaderSize + form), cut.body.end());
    }
    out.push_back(std::move(f));
    rest = rest.subspan(cut.frame_size);
  }
}

std::string Join(const std::vector<Bytes>& frames) {
  std::string out;
  for (const auto& f : frames) out.append(f.begin(), f.end());
  return out;
}

TEST(UDPGatewayE2E, FramedDatagramsThroughTheSSHTunnel) {
  auto db = testsupport::MigratedDatabase();
  std::string dir = testsupport::TempDir("lumo-udpgw-keys");
  Server s(*db, MakeHostKey(dir, "ed25519", false));
  CreateUser(*db, "udpuser", "pw-udp-1", 2);
  udpgwtest::UdpEcho echo;
  std::string port = std::to_string(s.udpgw_port);
  ASSERT_TRUE(s.proc->WaitForStderr("[UDPGW] Porta " + port + " iniciada", 2min)) << s.proc->Stderr();

  auto ssh = StartSsh(s, "udpuser", "pw-udp-1", "127.0.0.1:" + port);
  // Split across writes at odd places, with a keep-alive and a short frame between.
  std::string first = Join({udpgwtest::Request(0, 1, echo.V4(), "over ssh"),
                            udpgwtest::RawFrame(udpgw::FlagKeepAlive, 0, {}, {}), udpgwtest::WithLength(1, {0})});
  std::string second = Join({udpgwtest::Request(0, 0x0102, echo.V6(), "six"),
                             udpgwtest::Request(0, 1, echo.V4(), "again")});
  ssh->WriteStdin(first.substr(0, 5));
  std::this_thread::sleep_for(100ms);
  ssh->WriteStdin(first.substr(5) + second.substr(0, 9));
  std::this_thread::sleep_for(100ms);
  ssh->WriteStdin(second.substr(9));

  std::vector<udpgwtest::Frame> got;
  for (int i = 0; i < 2400 && got.size() < 3; ++i) {
    std::this_thread::sleep_for(50ms);
    got = Frames(ssh->Stdout());
  }
  ASSERT_EQ(got.size(), 3u) << ssh->Stderr() << s.proc->Stderr();
  std::map<std::string, udpgwtest::Frame> by_payload;
  for (const auto& f : got) by_payload[udpgwtest::EchoPayload(f.Text())] = f;
  ASSERT_EQ(by_payload.size(), 3u);
  const auto& v4 = by_payload.at("over ssh");
  const auto& v6 = by_payload.at("six");
  const auto& again = by_payload.at("again");
  EXPECT_EQ(v4.conid, 1);
  EXPECT_EQ(v4.flags, 0);
  EXPECT_EQ(v4.addr, echo.V4());
  EXPECT_EQ(v6.conid, 0x0102);
  EXPECT_EQ(v6.flags, udpgw::FlagIPv6);
  EXPECT_EQ(v6.addr, echo.V6());
  EXPECT_EQ(udpgwtest::EchoPort(again.Text()), udpgwtest::EchoPort(v4.Text())) << "conid 1 kept its flow";
  EXPECT_EQ(echo.Received(), 3);

  ssh->CloseStdin();
  auto st = ssh->Wait(2min);
  ASSERT_TRUE(st);
  EXPECT_EQ(*st, 0) << ssh->Stderr();
  EXPECT_NE(s.proc->Stderr().find("[UDPGW] Canal aberto usuario=udpuser porta=" + port), std::string::npos)
      << s.proc->Stderr();
  std::filesystem::remove_all(dir);
}

// Occurrences of `needle` in `text`.
int Count(const std::string& text, const std::string& needle) {
  int n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++n;
  return n;
}

// Each account opens more gateway channels through one SSH session (local
// forwards to the gateway port) than its share, on a port of 20 clients: a
// limit of 2 connections times udpgw_clientes_por_conexao 4 gives 8; a limit
// of 25 would give 100, and half of the port (10) is the share instead. The
// excess opens are refused and logged once per account, a channel given back
// makes room for the same account's next open, and another account's UDP
// still relays through the port while both hold their shares.
TEST(UDPGatewayE2E, OneAccountHoldsAtMostItsShareOfAPort) {
  struct Case {
    const char* login;
    const char* password;
    int limit;
    int share;
  };
  const std::vector<Case> cases = {
      {"udpgreedy", "pw-greedy-1", 2, 8},
      {"udpbig", "pw-big-1", 25, 10},
  };
  auto db = testsupport::MigratedDatabase();
  std::string dir = testsupport::TempDir("lumo-udpgw-keys");
  Server s(*db, MakeHostKey(dir, "ed25519", false), 0, 0, {.config_extra = R"("udpgw_max_clients": 20)"});
  for (const auto& c : cases) CreateUser(*db, c.login, c.password, c.limit);
  CreateUser(*db, "udpother", "pw-other-1", 2);
  udpgwtest::UdpEcho echo;
  const std::string port = std::to_string(s.udpgw_port);
  ASSERT_TRUE(s.proc->WaitForStderr("[UDPGW] Porta " + port + " iniciada", 2min)) << s.proc->Stderr();

  std::vector<std::unique_ptr<testsupport::Subprocess>> tunnels;
  std::vector<int> locals;
  std::vector<std::vector<std::unique_ptr<udpgwtest::TestClient>>> held(cases.size());
  for (size_t k = 0; k < cases.size(); ++k) {
    const Case& c = cases[k];
    const int local = testsupport::FreePort();
    locals.push_back(local);
    tunnels.push_back(StartSshArgs(s, c.login, c.password,
                                   {"-N", "-o", "ExitOnForwardFailure=yes", "-L",
                                    "127.0.0.1:" + std::to_string(local) + ":127.0.0.1:" + port}));
    ASSERT_TRUE(testsupport::WaitForPort(local, 2min)) << c.login << tunnels.back()->Stderr() << s.proc->Stderr();
    // The probe's own channel must be gone before the count starts.
    ASSERT_TRUE(s.proc->WaitForStderr(std::string("[UDPGW] Canal encerrado usuario=") + c.login, 2min))
        << s.proc->Stderr();

    const int opens = c.share + 3;
    for (int i = 0; i < opens; ++i) {
      auto client = std::make_unique<udpgwtest::TestClient>(local);
      ASSERT_TRUE(client->connected()) << c.login << " " << i;
      const std::string text = std::string(c.login) + " " + std::to_string(i);
      const std::string answer = client->Ask(static_cast<uint16_t>(i + 1), echo.V4(), text, 0);
      if (i < c.share) {
        EXPECT_EQ(udpgwtest::EchoPayload(answer), text) << s.proc->Stderr();
      } else {
        EXPECT_EQ(answer, "") << text;
        EXPECT_TRUE(client->WaitClosed(2min)) << text;
      }
      held[k].push_back(std::move(client));
    }
    EXPECT_EQ(Count(s.proc->Stderr(), std::string("[UDPGW] Recusado (cota da conta) usuario=") + c.login +
                                          " porta=" + port + " canais=" + std::to_string(c.share) +
                                          " cota=" + std::to_string(c.share)),
              1)
        << s.proc->Stderr();
  }

  // Another account still relays through the port.
  auto other = StartSsh(s, "udpother", "pw-other-1", "127.0.0.1:" + port);
  other->WriteStdin(Join({udpgwtest::Request(0, 7, echo.V4(), "fair share")}));
  std::vector<udpgwtest::Frame> got;
  for (int i = 0; i < 2400 && got.empty(); ++i) {
    std::this_thread::sleep_for(50ms);
    got = Frames(other->Stdout());
  }
  ASSERT_EQ(got.size(), 1u) << other->Stderr() << s.proc->Stderr();
  EXPECT_EQ(udpgwtest::EchoPayload(got[0].Text()), "fair share");

  // A channel given back makes room for the next open of the same account.
  for (size_t k = 0; k < cases.size(); ++k) {
    const Case& c = cases[k];
    held[k].front()->Close();
    ASSERT_TRUE(s.proc->WaitForStderr(std::string("[UDPGW] Canal encerrado usuario=") + c.login + " porta=" + port +
                                          " udp_restantes=" + std::to_string(c.share - 1),
                                      2min))
        << s.proc->Stderr();
    udpgwtest::TestClient again(locals[k]);
    EXPECT_EQ(udpgwtest::EchoPayload(again.Ask(99, echo.V4(), "room again", 0)), "room again") << c.login;
  }

  other->CloseStdin();
  (void)other->Wait(2min);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tunneltest

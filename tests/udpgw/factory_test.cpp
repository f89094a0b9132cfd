// Settings defaults, mode words, the New factory and the multi-port server.
#include "udpgw/gateway.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "support/process.hpp"
#include "support/udpgw_peers.hpp"
#include "udpgw/multi_server.hpp"
#include "udpgw/server.hpp"

namespace udpgwtest {
namespace {

using udpgw::ServerConfig;
using udpgw::ServerMode;

// Only an exact zero counts as unset: {} becomes 65520, 3, 256 and so on, while -1 or -5 passes
// through unchanged. DNSAddr must stay empty after applyDefaults, because its default is supplied
// on reading, by dnsFallback.
TEST(ServerConfigTest, ApplyDefaultsTable) {
  struct Case {
    std::string name;
    ServerConfig in;
    int mtu, clients, conns, sndbuf;
    std::chrono::nanoseconds timeout;
  };
  const std::vector<Case> cases = {
      {"all zero", {}, 65520, 3, 256, 1048576, std::chrono::seconds(60)},
      {"set values kept",
       ServerConfig{.UDPMTU = 1400, .MaxClients = 100, .MaxConnectionsPerClient = 512,
                    .ClientDisconnectTimeout = std::chrono::seconds(30), .ClientSocketSendBuffer = 4096},
       1400, 100, 512, 4096, std::chrono::seconds(30)},
      {"negative values kept",
       ServerConfig{.UDPMTU = -5, .MaxClients = -1, .MaxConnectionsPerClient = -2,
                    .ClientDisconnectTimeout = std::chrono::seconds(-1), .ClientSocketSendBuffer = -1},
       -5, -1, -2, -1, std::chrono::seconds(-1)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServerConfig cfg = c.in;
    cfg.applyDefaults();
    EXPECT_EQ(cfg.UDPMTU, c.mtu);
    EXPECT_EQ(cfg.MaxClients, c.clients);
    EXPECT_EQ(cfg.MaxConnectionsPerClient, c.conns);
    EXPECT_EQ(cfg.ClientSocketSendBuffer, c.sndbuf);
    EXPECT_EQ(cfg.ClientDisconnectTimeout, c.timeout);
    EXPECT_FALSE(cfg.DNSAddr.has_value());
  }
}

TEST(ServerConfigTest, DNSFallback) {
  ServerConfig cfg;
  EXPECT_EQ(cfg.dnsFallback().String(), "8.8.8.8:53");
  cfg.DNSAddr = *udpgw::UDPAddr::ParseNumeric("[2606:4700::1111]:5353");
  EXPECT_EQ(cfg.dnsFallback().String(), "[2606:4700::1111]:5353");
}

// The numbers are cast straight to the enum, so this pins each mode's numeric value as well as its
// word. Values without a mode, such as 6 and -1, must still give a word.
TEST(ServerModeTest, Words) {
  const std::vector<std::pair<int, std::string>> cases = {
      {0, "portable"}, {1, "kernel"}, {2, "parallel"}, {3, "ultra"},
      {4, "performance"}, {5, "auto"}, {6, "unknown"}, {7, "unknown"}, {-1, "unknown"},
  };
  for (const auto& [value, word] : cases) EXPECT_EQ(udpgw::String(static_cast<ServerMode>(value)), word);
}

// What New returns depends on whether a platform factory is registered, so each row carries both
// outcomes. Modes 0 and 5 must work either way. Modes 1 to 4 need the factory, and the number 7 is
// refused in both cases, but with a different text.
TEST(NewTest, ModesTable) {
  struct Case {
    int mode;
    std::string error_without_factory;  // "" when a server is made
    std::string error_with_factory;
  };
  const std::vector<Case> cases = {
      {0, "", ""},
      {5, "", ""},
      {1, "udpgw: server mode \"kernel\" requires Linux", ""},
      {2, "udpgw: server mode \"parallel\" requires Linux", ""},
      {3, "udpgw: server mode \"ultra\" requires Linux", ""},
      {4, "udpgw: server mode \"performance\" requires Linux", ""},
      {7, "udpgw: server mode \"unknown\" requires Linux", "unknown server mode: unknown"},
  };
  // Asked once and used for every row, so the same table holds in builds with and without the
  // factory.
  bool factory = udpgw::PlatformFactory() != nullptr;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    auto made = udpgw::New(static_cast<ServerMode>(c.mode), {});
    const std::string& want = factory ? c.error_with_factory : c.error_without_factory;
    if (want.empty()) {
      ASSERT_TRUE(made.ok()) << made.error().message;
      EXPECT_NE(made->get(), nullptr);
    } else {
      ASSERT_FALSE(made.ok());
      EXPECT_EQ(made.error().message, want);
    }
  }
  auto portable = udpgw::New(ServerMode::Portable, {});
  ASSERT_TRUE(portable.ok());
  // The cast shows that Portable gives the plain Server even when a platform factory is present.
  EXPECT_NE(dynamic_cast<udpgw::Server*>(portable->get()), nullptr);
}

// One field is set and the rest are left zero, so the config read back shows that NewServer fills
// the gaps itself and keeps the 7; callers need not run applyDefaults first.
TEST(NewServerTest, DefaultsAppliedAndNoSocketHeld) {
  auto server = udpgw::NewServer(ServerConfig{.MaxClients = 7});
  EXPECT_EQ(server->config().MaxClients, 7);
  EXPECT_EQ(server->config().UDPMTU, 65520);
  EXPECT_EQ(server->config().MaxConnectionsPerClient, 256);
}

// Probes a port with a real TCP connection, which is closed again when the client goes out of
// scope on return.
bool Accepts(int port) {
  TestClient c(port);
  return c.connected();
}

TEST(MultiServerTest, NoPorts) {
  auto multi = udpgw::NewMultiServer("127.0.0.1", {}, {});
  ASSERT_FALSE(multi.ok());
  EXPECT_EQ(multi.error().message, "udpgw: no ports defined in UDPGWPorts");
}

// The clients connect as soon as NewMultiServer returns, with no wait or retry, so every port must
// be listening by then. A full echo through each port shows that it serves and doesn't merely
// accept. Each client has its own connection, so both can use conid 1.
TEST(MultiServerTest, EveryPortServesUntilClosed) {
  UdpEcho echo;
  LogCapture logs;
  std::vector<int> ports = {testsupport::FreePort(), testsupport::FreePort()};
  auto multi = udpgw::NewMultiServer("127.0.0.1", ports, ServerConfig{.Logger = logs.Sink()});
  ASSERT_TRUE(multi.ok()) << multi.error().message;
  ASSERT_EQ((*multi)->servers().size(), 2u);
  for (int port : ports) {
    SCOPED_TRACE(port);
    TestClient client(port);
    ASSERT_TRUE(client.connected());
    EXPECT_EQ(EchoPayload(client.Ask(1, echo.V4(), "hi")), "hi");
    // Exactly one line per port: none would mean a server did not report its start, two that it
    // was started twice.
    EXPECT_EQ(logs.Count("listening on 127.0.0.1:" + std::to_string(port) + " (portable mode)"), 1);
  }
  EXPECT_TRUE((*multi)->Close().ok());
  for (int port : ports) EXPECT_FALSE(Accepts(port));
}

// The free port comes first in the list, so its server already exists when the second one fails;
// with the order reversed, nothing would need closing. holder only listens and never serves, which
// is enough to keep the port occupied.
TEST(MultiServerTest, TakenPortFailsAndClosesTheOthers) {
  auto holder = udpgw::NewServer({});
  int taken = testsupport::FreePort();
  ASSERT_TRUE(holder->Listen("127.0.0.1:" + std::to_string(taken)).ok());
  int free_port = testsupport::FreePort();
  auto multi = udpgw::NewMultiServer("127.0.0.1", {free_port, taken}, ServerConfig{.Logger = [](std::string_view) {}});
  ASSERT_FALSE(multi.ok());
  std::string at = "127.0.0.1:" + std::to_string(taken);
  // Each layer puts its own context in front: the multi server names the port, the server adds its
  // listen step, and the system's bind error ends the text. A change of wording in any layer shows
  // up here.
  EXPECT_EQ(multi.error().message,
            "udpgw: port " + at + ": udpgw: listen " + at + ": listen tcp " + at + ": bind: Address already in use");
  EXPECT_FALSE(Accepts(free_port)) << "the server of the first port is closed again";
}

}  // namespace
}  // namespace udpgwtest

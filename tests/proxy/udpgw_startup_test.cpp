#include "proxy/udpgw_startup.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>

#include "support/process.hpp"
#include "udpgw/gateway.hpp"
#include "support/udpgw_peers.hpp"
#include "udpgw/server.hpp"

namespace proxy {
namespace {

// How "auto" reports a port it cannot listen on: the ultra server (when the
// platform's modes are built) names its first worker, the portable one the address.
std::string AutoListenFailure(const std::string& addr) {
  if (udpgw::PlatformFactory() != nullptr) return "worker 0 listen: bind: ";
  return "udpgw: listen " + addr;
}

using namespace std::chrono_literals;
using udpgw::ServerMode;

TEST(UDPGWStartup, ParseModeTable) {
  const std::vector<std::pair<std::string, ServerMode>> cases = {
      {"portable", ServerMode::Portable}, {"PORTABLE", ServerMode::Portable},
      {"kernel", ServerMode::Kernel},     {"Parallel", ServerMode::Parallel},
      {"ULTRA", ServerMode::Ultra},       {"performance", ServerMode::Performance},
      {"auto", ServerMode::Auto},         {"", ServerMode::Auto},
      {"turbo", ServerMode::Auto},        {" ultra", ServerMode::Auto},
  };
  for (const auto& [text, mode] : cases) EXPECT_EQ(parseUDPGWMode(text), mode) << text;
}

TEST(UDPGWStartup, BuildConfigTable) {
  struct Case {
    std::string name;
    int clients, conns, timeout, buffer;
    std::string dns;
    int want_clients, want_conns, want_timeout, want_buffer;
    std::string want_dns;  // "" for none
  };
  const std::vector<Case> cases = {
      {"zeros take the defaults", 0, 0, 0, 0, "8.8.8.8", 100, 512, 30, 1048576, ""},
      {"values pass", 5, 6, 7, 8, "", 5, 6, 7, 8, ""},
      {"negative values pass", -1, -2, -3, -4, "8.8.8.8", -1, -2, -3, -4, ""},
      {"dns address", 0, 0, 0, 0, "1.1.1.1", 100, 512, 30, 1048576, "1.1.1.1:53"},
      {"dns name", 0, 0, 0, 0, "localhost", 100, 512, 30, 1048576, "127.0.0.1:53"},
      {"unresolvable dns", 0, 0, 0, 0, "nonexistent.invalid", 100, 512, 30, 1048576, ""},
      {"ipv6 text does not form host:53", 0, 0, 0, 0, "2606:4700::1111", 100, 512, 30, 1048576, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    config::Config cfg;
    cfg.UDPGWMaxClients = c.clients;
    cfg.UDPGWMaxConns = c.conns;
    cfg.UDPGWTimeout = c.timeout;
    cfg.UDPGWBuffer = c.buffer;
    cfg.UDPGWDNS = c.dns;
    udpgw::ServerConfig got = buildUDPGWConfig(cfg);
    EXPECT_EQ(got.UDPMTU, 65520);
    EXPECT_EQ(got.MaxClients, c.want_clients);
    EXPECT_EQ(got.MaxConnectionsPerClient, c.want_conns);
    EXPECT_EQ(got.ClientDisconnectTimeout, std::chrono::seconds(c.want_timeout));
    EXPECT_EQ(got.ClientSocketSendBuffer, c.want_buffer);
    EXPECT_EQ(got.DNSAddr ? got.DNSAddr->String() : "", c.want_dns);
    EXPECT_FALSE(got.Logger);
  }
}

TEST(UDPGWStartup, DefaultPorts) {
  EXPECT_EQ(defaultUDPGWPorts(),
            (std::vector<int>{7000, 7100, 7200, 7300, 7400, 7500, 7600, 7700, 7800, 7900, 8000}));
}

// The start-up logs through the process logger: standard error goes to a
// file for this suite.
class UDPGWStart : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = testsupport::TempDir("udpgw-startup");
    path_ = dir_ + "/stderr.log";
    saved_ = ::dup(STDERR_FILENO);
    int fd = ::open(path_.c_str(), O_CREAT | O_WRONLY | O_APPEND | O_CLOEXEC, 0600);
    ::dup2(fd, STDERR_FILENO);
    ::close(fd);
  }
  static void TearDownTestSuite() {
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    std::filesystem::remove_all(dir_);
  }
  static bool WaitLog(const std::string& text, std::chrono::milliseconds timeout = 2min) {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (testsupport::ReadFile(path_).find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() >= end) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }
  static bool Serves(int port, const udpgw::UDPAddr& echo) {
    for (int attempt = 0; attempt < 100; ++attempt) {
      udpgwtest::TestClient client(port);
      if (client.connected()) return udpgwtest::EchoPayload(client.Ask(1, echo, "ping")) == "ping";
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  static inline std::string dir_, path_;
  static inline int saved_ = -1;
  udpgwtest::UdpEcho echo_;
};

TEST_F(UDPGWStart, PortableWithSeveralPortsRunsTheMultiServer) {
  config::Config cfg;
  cfg.UDPGWMode = "portable";
  cfg.UDPGWPorts = {testsupport::FreePort(), testsupport::FreePort()};
  startUDPGWAll(cfg);
  std::string ports = "[" + std::to_string(cfg.UDPGWPorts[0]) + " " + std::to_string(cfg.UDPGWPorts[1]) + "]";
  EXPECT_TRUE(WaitLog("[UDPGW] 2 portas iniciadas (portable): " + ports));
  EXPECT_TRUE(WaitLog("[udpgw] listening on 127.0.0.1:" + std::to_string(cfg.UDPGWPorts[1]) + " (portable mode)"));
  for (int port : cfg.UDPGWPorts) EXPECT_TRUE(Serves(port, echo_.V4())) << port;
}

TEST_F(UDPGWStart, MultiServerFailureIsLogged) {
  auto holder = udpgw::NewServer({});
  int taken = testsupport::FreePort();
  ASSERT_TRUE(holder->Listen("127.0.0.1:" + std::to_string(taken)).ok());
  config::Config cfg;
  cfg.UDPGWMode = "Portable";
  cfg.UDPGWPorts = {testsupport::FreePort(), taken};
  startUDPGWAll(cfg);
  EXPECT_TRUE(WaitLog("[UDPGW] Falha ao iniciar MultiServer: udpgw: port 127.0.0.1:" + std::to_string(taken) + ": "));
}

TEST_F(UDPGWStart, OnePortPerTaskThroughNew) {
  struct Case {
    std::string mode;
    std::string word;
  };
  const std::vector<Case> cases = {{"portable", "portable"}, {"ultra", "ultra"}, {"turbo", "auto"}, {"kernel", "kernel"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    config::Config cfg;
    cfg.UDPGWMode = c.mode;
    int port = testsupport::FreePort();
    cfg.UDPGWPorts = {port};
    startUDPGWAll(cfg);
    std::string p = std::to_string(port);
    EXPECT_TRUE(WaitLog("[UDPGW] Porta " + p + " iniciada (modo: " + c.word + ")"));
    bool available = udpgw::New(parseUDPGWMode(c.mode), {}).ok();
    if (!available) {
      EXPECT_TRUE(WaitLog("[UDPGW] Porta " + p + " - modo " + c.word +
                          " indisponível, fallback: udpgw: server mode \"" + c.word + "\" requires Linux"));
    }
    EXPECT_TRUE(Serves(port, echo_.V4()));
  }
}

TEST_F(UDPGWStart, PortThatCannotBeListenedOnIsFatalForThatPortOnly) {
  auto holder = udpgw::NewServer({});
  int taken = testsupport::FreePort();
  ASSERT_TRUE(holder->Listen("127.0.0.1:" + std::to_string(taken)).ok());
  config::Config cfg;
  cfg.UDPGWMode = "auto";
  int good = testsupport::FreePort();
  cfg.UDPGWPorts = {taken, good};
  startUDPGWAll(cfg);
  EXPECT_TRUE(WaitLog("[UDPGW] Porta " + std::to_string(taken) + " - erro fatal: " +
                      AutoListenFailure("127.0.0.1:" + std::to_string(taken))));
  EXPECT_TRUE(Serves(good, echo_.V4()));
}

TEST_F(UDPGWStart, EmptyPortListIsFilledInTheSharedRecord) {
  // Only the record is checked here: starting on 7000-8000 would collide with
  // whatever else runs on this machine, so the address is one nobody can bind.
  config::Config cfg;
  cfg.UDPGWPorts.clear();
  cfg.UDPGWAddr = "192.0.2.1";
  cfg.UDPGWMode = "auto";
  startUDPGWAll(cfg);
  EXPECT_EQ(cfg.UDPGWPorts, defaultUDPGWPorts());
  EXPECT_TRUE(WaitLog("[UDPGW] Porta 8000 - erro fatal: " + AutoListenFailure("192.0.2.1:8000")));
}

}  // namespace
}  // namespace proxy

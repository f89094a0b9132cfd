#include "stunnel/server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "stunnel/stunnel_helpers.hpp"
#include "support/process.hpp"

namespace stunnel {
namespace {

using namespace std::chrono_literals;
using stunneltest::RunCommand;

// Echo serves a decrypted stream by sending every byte back.
void Echo(std::shared_ptr<TLSStream> s) {
  auto buf = std::make_shared<std::array<char, 4096>>();
  s->async_read_some(boost::asio::buffer(*buf), [s, buf](boost::system::error_code ec, size_t n) {
    if (ec) return;
    boost::asio::async_write(*s, boost::asio::buffer(buf->data(), n),
                             [s, buf](boost::system::error_code wec, size_t) {
                               if (!wec) Echo(s);
                             });
  });
}

// A raw TCP client socket that closes itself.
struct RawClient {
  explicit RawClient(int port) {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    connected = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    timeval tv{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~RawClient() { ::close(fd); }
  // Reads until the peer closes; returns the bytes, or nullopt when the
  // read timed out with the connection still open.
  std::optional<std::string> ReadToClose() {
    std::string out;
    char buf[1024];
    for (;;) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n == 0) return out;
      if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK ? std::nullopt : std::optional(out);
      out.append(buf, static_cast<size_t>(n));
    }
  }
  int fd;
  bool connected;
};

class TLSServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testsupport::TempDir("stunnel-srv");
    port_ = testsupport::FreePort();
  }
  void TearDown() override {
    if (srv_) srv_->Close();
    srv_.reset();
    std::filesystem::remove_all(dir_);
  }
  void StartServer(std::chrono::milliseconds handshake = 0ms, bool tls13only = false) {
    Config c;
    c.TLS13Only = tls13only;
    c.Ports = {port_};
    c.BindAddr = "127.0.0.1";
    c.CertDir = dir_ + "/certs";
    c.HandshakeTimeout = handshake;
    c.Debug = true;
    auto srv = StartIntegrated(&c, [this](std::shared_ptr<TLSStream> s, std::string remote) {
      ++handled_;
      remote_ = remote;
      Echo(std::move(s));
    });
    ASSERT_TRUE(srv.ok()) << srv.error().message;
    srv_ = *srv;
  }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }
  // Sends text through `openssl s_client` and waits for it to come back.
  bool EchoThroughTLS(const std::string& text) {
    testsupport::Subprocess p({"openssl", "s_client", "-connect", Addr(), "-quiet"}, {}, "", true);
    p.WriteStdin(text);
    bool ok = p.WaitForStdout(text, 2min);
    p.CloseStdin();
    return ok;
  }

  std::string dir_;
  int port_ = 0;
  std::shared_ptr<Server> srv_;
  std::atomic<int> handled_{0};
  std::string remote_;
};

TEST_F(TLSServerTest, DecryptedStreamReachesHandler) {
  StartServer();
  EXPECT_TRUE(EchoThroughTLS("hello through tls\n"));
  EXPECT_EQ(handled_.load(), 1);
  EXPECT_EQ(remote_.rfind("127.0.0.1:", 0), 0u) << remote_;
}

TEST_F(TLSServerTest, PeerSeesCertificateVersionsAndALPN) {
  StartServer();
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> want;
  } cases[] = {
      {{"-tls1_3"}, {"New, TLSv1.3, Cipher is ", "subject=O = LUMO-VPN Stunnel, CN = lumo-vpn-stunnel"}},
      {{"-tls1_2"}, {"New, TLSv1.2, Cipher is ECDHE-ECDSA-AES256-GCM-SHA384"}},
      {{"-tls1_2", "-cipher", "ECDHE-ECDSA-AES128-GCM-SHA256"}, {"New, TLSv1.2, Cipher is ECDHE-ECDSA-AES128-GCM-SHA256"}},
      {{"-alpn", "h2,http/1.1"}, {"ALPN protocol: h2"}},
      {{"-alpn", "http/1.1"}, {"ALPN protocol: http/1.1"}},
      {{"-alpn", "spdy/1"}, {"No ALPN negotiated"}},
      {{"-servername", "vpn.example.com"}, {"Verify return code: 18 (self-signed certificate)"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv = {"openssl", "s_client", "-connect", Addr()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto r = RunCommand(argv, "Q\n");
    for (const auto& w : c.want) EXPECT_NE(r.out.find(w), std::string::npos) << w << "\n" << r.out;
  }
}

TEST_F(TLSServerTest, OldProtocolsAndWeakCiphersAreRefused) {
  StartServer();
  const std::vector<std::vector<std::string>> refused = {
      {"-tls1_1", "-cipher", "DEFAULT:@SECLEVEL=0"},
      {"-tls1", "-cipher", "DEFAULT:@SECLEVEL=0"},
      {"-tls1_2", "-cipher", "AES128-SHA"},  // not in the TLS 1.2 list
  };
  for (const auto& args : refused) {
    std::vector<std::string> argv = {"openssl", "s_client", "-connect", Addr()};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = RunCommand(argv, "Q\n");
    EXPECT_NE(r.status, 0) << args[0] << "\n" << r.out;
    EXPECT_EQ(r.out.find("BEGIN CERTIFICATE"), std::string::npos) << args[0];
  }
  EXPECT_EQ(handled_.load(), 0);
}

TEST_F(TLSServerTest, TLS13OnlyRefusesTLS12) {
  StartServer(0ms, true);
  auto old = RunCommand({"openssl", "s_client", "-connect", Addr(), "-tls1_2"}, "Q\n");
  EXPECT_NE(old.status, 0) << old.out;
  auto r = RunCommand({"openssl", "s_client", "-connect", Addr(), "-tls1_3"}, "Q\n");
  EXPECT_NE(r.out.find("New, TLSv1.3, Cipher is "), std::string::npos) << r.out;
}

TEST_F(TLSServerTest, SilentAndGarbageClientsAreDisconnected) {
  StartServer(700ms);
  RawClient silent(port_);
  ASSERT_TRUE(silent.connected);
  auto start = std::chrono::steady_clock::now();
  auto got = silent.ReadToClose();
  ASSERT_TRUE(got.has_value()) << "still open after 5 s";
  auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, 600ms);
  EXPECT_EQ(*got, "");

  RawClient garbage(port_);
  std::string req = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_EQ(::send(garbage.fd, req.data(), req.size(), 0), static_cast<ssize_t>(req.size()));
  EXPECT_TRUE(garbage.ReadToClose().has_value());
  EXPECT_EQ(handled_.load(), 0);

  // The server still serves after those.
  EXPECT_TRUE(EchoThroughTLS("ok\n"));
}

TEST_F(TLSServerTest, StartErrors) {
  StartServer();
  auto again = srv_->Start();
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().message, "stunnel já está rodando");

  // A second server on the same port cannot listen.
  Config c;
  c.Ports = {port_};
  c.BindAddr = "127.0.0.1";
  c.CertDir = dir_ + "/certs";
  auto busy = StartIntegrated(&c, [](std::shared_ptr<TLSStream>, std::string) {});
  ASSERT_FALSE(busy.ok());
  EXPECT_EQ(busy.error().message, "stunnel start: falha ao escutar em " + Addr() + ": listen tcp " + Addr() +
                                     ": bind: address already in use");

  auto nohandler = StartIntegrated(&c, nullptr);
  ASSERT_FALSE(nohandler.ok());
  EXPECT_EQ(nohandler.error().message, "stunnel: handler não pode ser nil");

  Config baddir = c;
  baddir.CertDir = "/proc/nope/certs";
  auto cannot = StartIntegrated(&baddir, [](std::shared_ptr<TLSStream>, std::string) {});
  ASSERT_FALSE(cannot.ok());
  EXPECT_EQ(cannot.error().message.rfind("stunnel: falha ao criar dir de certs: ", 0), 0u)
      << cannot.error().message;
}

TEST(TLSDefaults, Table) {
  Config d = DefaultConfig();
  EXPECT_EQ(d.Ports, std::vector<int>{443});
  EXPECT_EQ(d.BindAddr, "0.0.0.0");
  EXPECT_EQ(d.CertDir, "/etc/lumo/stunnel");
  EXPECT_EQ(d.CertValidDays, 3650);
  EXPECT_EQ(d.MinTLSVersion, 0x0303);
  EXPECT_FALSE(d.TLS13Only);
  EXPECT_EQ(d.HandshakeTimeout, std::chrono::milliseconds(10000));
  EXPECT_FALSE(d.Debug);
}

}  // namespace
}  // namespace stunnel

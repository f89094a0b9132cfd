// Every listener of the real program against oversized, malformed, truncated
// and pipelined input: each case ends with a refusal (an HTTP 4xx, or a
// closed connection where the protocol is not HTTP), the process lives on,
// and a normal request on the same listener still succeeds.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/migrated_db.hpp"
#include "support/process.hpp"
#include "support/udpgw_peers.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A client connection on 127.0.0.1, plain or TLS (no certificate check).
class Conn {
 public:
  Conn(int port, bool tls) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      error_ = "connect failed";
      return;
    }
    if (!tls) return;
    ctx_.reset(SSL_CTX_new(TLS_client_method()));
    SSL_CTX_set_verify(ctx_.get(), SSL_VERIFY_NONE, nullptr);
    ssl_.reset(SSL_new(ctx_.get()));
    SSL_set_fd(ssl_.get(), fd_);
    timeval tv{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (SSL_connect(ssl_.get()) != 1) error_ = "TLS handshake failed";
    timeval none{0, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &none, sizeof none);
  }
  ~Conn() {
    ssl_.reset();
    if (fd_ >= 0) ::close(fd_);
  }
  const std::string& error() const { return error_; }

  // Sends everything it can; a peer that closed early only ends the sending.
  void Send(const std::string& data) {
    size_t off = 0;
    while (off < data.size()) {
      size_t n = std::min<size_t>(data.size() - off, 65536);
      long w = ssl_ ? SSL_write(ssl_.get(), data.data() + off, static_cast<int>(n))
                    : ::send(fd_, data.data() + off, n, MSG_NOSIGNAL);
      if (w <= 0) return;
      off += static_cast<size_t>(w);
    }
  }
  void ShutdownWrite() {
    if (ssl_) SSL_shutdown(ssl_.get());
    ::shutdown(fd_, SHUT_WR);
  }
  // Reads until the peer closes (closed = true) or `wait` passes.
  std::string Read(std::chrono::milliseconds wait, bool* closed = nullptr) {
    std::string out;
    const auto end = Clock::now() + wait;
    if (closed) *closed = false;
    for (;;) {
      if (!ssl_ || SSL_pending(ssl_.get()) == 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
        if (left <= 0ms) return out;
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return out;
      }
      char buf[16384];
      long n = ssl_ ? SSL_read(ssl_.get(), buf, sizeof buf) : ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) {
        if (ssl_ && n < 0 && SSL_get_error(ssl_.get(), static_cast<int>(n)) == SSL_ERROR_WANT_READ) continue;
        if (closed) *closed = true;
        return out;
      }
      out.append(buf, static_cast<size_t>(n));
    }
  }

 private:
  struct CtxFree {
    void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
  };
  struct SslFree {
    void operator()(SSL* s) const { SSL_free(s); }
  };
  int fd_ = -1;
  std::unique_ptr<SSL_CTX, CtxFree> ctx_;
  std::unique_ptr<SSL, SslFree> ssl_;
  std::string error_;
};

// The HTTP answers found in `stream`, each complete by its Content-Length:
// their status codes in order. A trailing incomplete answer is left out.
std::vector<int> Statuses(const std::string& stream) {
  std::vector<int> out;
  size_t at = 0;
  while (at < stream.size()) {
    if (stream.compare(at, 9, "HTTP/1.1 ") != 0) break;
    size_t head_end = stream.find("\r\n\r\n", at);
    if (head_end == std::string::npos) break;
    std::string head = stream.substr(at, head_end - at);
    for (auto& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    size_t len = 0;
    if (auto cl = head.find("\r\ncontent-length:"); cl != std::string::npos) len = std::stoul(head.substr(cl + 17));
    if (head_end + 4 + len > stream.size()) break;
    out.push_back(std::stoi(stream.substr(at + 9, 3)));
    at = head_end + 4 + len;
  }
  return out;
}

enum class Kind { kHttp, kTunnel };

struct Listener {
  std::string name;
  int port = 0;
  bool tls = false;
  Kind kind = Kind::kHttp;
  std::string normal;       // a request that must succeed
  int normal_status = 0;    // its status (HTTP); 0: any below 500
  std::string body_route;   // "METHOD /path" of a route that reads a capped body
  std::string pipelined;    // a second request, sent right behind `normal`
  int pipelined_status = 0;
};

void ExpectStatus(int got, int want) {
  if (want == 0) {
    EXPECT_LT(got, 500);
  } else {
    EXPECT_EQ(got, want);
  }
}

struct Case {
  std::string name;
  std::string bytes;
  bool half_close = false;  // the client ends its sending side after the bytes
};

std::string Get(const std::string& path) { return "GET " + path + " HTTP/1.1\r\nHost: lumo\r\n\r\n"; }

std::vector<Case> HttpCases(const Listener& l) {
  const std::string line = "GET / HTTP/1.1\r\nHost: lumo\r\n";
  std::string many;
  for (int i = 0; i < 200; ++i) many += "X-Fill-" + std::to_string(i) + ": " + std::string(1000, 'f') + "\r\n";
  std::string body_method = l.body_route.substr(0, l.body_route.find(' '));
  std::string body_path = l.body_route.substr(l.body_route.find(' ') + 1);
  return {
      // 65,534 bytes: the first value the parser's per-field bound cannot hold.
      {"value of 65534 bytes", line + "X-Big: " + std::string(65534, 'v') + "\r\n\r\n"},
      {"value of 1 MiB", line + "X-Big: " + std::string(1 << 20, 'v') + "\r\n\r\n"},
      {"name of 65534 bytes", line + std::string(65534, 'n') + ": v\r\n\r\n"},
      {"header block past the limit", line + many + "\r\n"},
      {"body past its cap",
       body_method + " " + body_path + " HTTP/1.1\r\nHost: lumo\r\nContent-Type: application/json\r\n"
           "Content-Length: 104857600\r\n\r\n" + std::string(2 << 20, '{')},
      {"garbage", std::string("\x16\x03\x01\x00\xff\x01\x00\x00\xfb", 9) + std::string(3000, '\xee') + "\r\n\r\n"},
      {"bad request line", "GET\r\n\r\n"},
      {"bad chunked body", "POST " + body_path + " HTTP/1.1\r\nHost: lumo\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n"},
      {"truncated head", "GET / HTTP/1.1\r\nHost: lu", true},
      {"truncated body", body_method + " " + body_path + " HTTP/1.1\r\nHost: lumo\r\nContent-Length: 100\r\n\r\n{", true},
  };
}

std::vector<Case> TunnelCases() {
  return {
      {"header line past the limit", "GET / HTTP/1.1\r\nX-Big: " + std::string(1 << 20, 'v') + "\r\n\r\n"},
      {"endless line", std::string(200000, 'x')},
      {"garbage", std::string("\x00\x01\x02\xff\xfe", 5) + std::string(100000, '\xee')},
      {"truncated head", "GET / HTTP/1.1\r\nHost: lu", true},
  };
}

// The refusal each case must end with.
void ExpectRefused(const Listener& l, const Case& c) {
  SCOPED_TRACE(l.name + ": " + c.name);
  Conn conn(l.port, l.tls);
  ASSERT_EQ(conn.error(), "");
  conn.Send(c.bytes);
  if (c.half_close) conn.ShutdownWrite();
  bool closed = false;
  std::string got = conn.Read(60s, &closed);
  EXPECT_TRUE(closed) << "still open after: " << got.substr(0, 200);
  if (l.kind == Kind::kTunnel) {
    // An unfinished head that the client ends is still a payload: it is
    // answered and handed to the SSH server, which then sees the end. Any
    // other case starts nothing of an SSH session.
    if (!c.half_close) EXPECT_EQ(got.find("SSH-2.0-"), std::string::npos) << got.substr(0, 200);
    return;
  }
  if (c.half_close && got.empty()) return;  // an unfinished request may just be closed
  auto st = Statuses(got);
  ASSERT_FALSE(st.empty()) << got.substr(0, 300);
  EXPECT_GE(st.back(), 400) << got.substr(0, 300);
  EXPECT_LT(st.back(), 500) << got.substr(0, 300);
}

void ExpectServing(testsupport::Subprocess& proc, const Listener& l) {
  ASSERT_TRUE(proc.Running()) << proc.Stderr();
  Conn conn(l.port, l.tls);
  ASSERT_EQ(conn.error(), "") << l.name;
  conn.Send(l.normal);
  if (l.kind == Kind::kTunnel) {
    std::string got;
    const auto end = Clock::now() + 30s;
    while (got.find("SSH-2.0-") == std::string::npos && Clock::now() < end) {
      bool closed = false;
      got += conn.Read(500ms, &closed);
      if (closed) break;
    }
    EXPECT_EQ(got.rfind("HTTP/1.1 101 ", 0), 0u) << l.name << ": " << got;
    EXPECT_NE(got.find("SSH-2.0-"), std::string::npos) << l.name << ": " << got;
    return;
  }
  conn.ShutdownWrite();
  auto st = Statuses(conn.Read(30s));
  ASSERT_EQ(st.size(), 1u) << l.name;
  ExpectStatus(st[0], l.normal_status);
}

// Two requests in one write are both answered, in order and in full.
void ExpectPipelined(const Listener& l) {
  SCOPED_TRACE(l.name + ": pipelined");
  Conn conn(l.port, l.tls);
  ASSERT_EQ(conn.error(), "");
  if (l.kind == Kind::kTunnel) {
    // Two payload requests: each gets the 101, then the SSH server speaks.
    conn.Send(l.normal + l.normal);
    std::string got;
    const auto end = Clock::now() + 30s;
    while (got.find("SSH-2.0-") == std::string::npos && Clock::now() < end) {
      bool closed = false;
      got += conn.Read(500ms, &closed);
      if (closed) break;
    }
    auto first = got.find("HTTP/1.1 101 ");
    ASSERT_NE(first, std::string::npos) << got;
    auto second = got.find("HTTP/1.1 101 ", first + 1);
    EXPECT_NE(second, std::string::npos) << got;
    EXPECT_GT(got.find("SSH-2.0-"), second) << got;
    return;
  }
  conn.Send(l.normal + l.pipelined);
  std::vector<int> st;
  const auto end = Clock::now() + 30s;
  std::string got;
  while (st.size() < 2 && Clock::now() < end) {
    bool closed = false;
    got += conn.Read(500ms, &closed);
    st = Statuses(got);
    if (closed) break;
  }
  ASSERT_EQ(st.size(), 2u) << got.substr(0, 500);
  ExpectStatus(st[0], l.normal_status);
  ExpectStatus(st[1], l.pipelined_status);
  // The connection is still usable after both.
  conn.Send(l.normal);
  conn.ShutdownWrite();
  st = Statuses(got + conn.Read(30s));
  ASSERT_EQ(st.size(), 3u);
  ExpectStatus(st[2], l.normal_status);
}

// Two distinct free ports p and p + 1 (the cluster listens on both).
class ListenersRobustness : public ::testing::Test {
 protected:
  void SetUp() override {
    ::signal(SIGPIPE, SIG_IGN);  // a listener may close while a case still sends
    db_ = testsupport::MigratedDatabase();
    etc_ = testsupport::TempDir("lumo-robust-etc");
    std::string key = etc_ + "/host_key";
    testsupport::Subprocess keygen({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", key});
    ASSERT_EQ(keygen.Wait(60s), 0) << keygen.Stderr();
    proxy_ = testsupport::FreePort();
    udpgw_ = testsupport::FreePort();
    tls_ = testsupport::FreePort();
    panel_ = testsupport::FreePort();
    checkuser_ = testsupport::FreePort();
    cluster_ = testsupport::FreePortPair();
    ASSERT_GT(cluster_, 0);
    std::ofstream(etc_ + "/config.json") << "{\"proxy_ports\": [" << proxy_ << "], \"udpgw_ports\": [" << udpgw_
                                         << "]}";
    db_->Exec(
        "INSERT INTO configuracoes (chave, valor, tipo) VALUES ('checkuser_ativo', 'true', 'bool'), "
        "('checkuser_porta', '" + std::to_string(checkuser_) + "', 'int'), "
        "('cluster_role', 'master', 'string'), ('cluster_node_id', 'n1', 'string'), "
        "('cluster_ip', '127.0.0.1', 'string'), ('cluster_port', '" + std::to_string(cluster_) + "', 'int')");
    auto cfg = db_->Config();
    proc_ = std::make_unique<testsupport::Subprocess>(
        std::vector<std::string>{testsupport::BinaryPath(), "server"},
        std::map<std::string, std::string>{{"LUMO_ETC_DIR", etc_},
                                           {"LUMO_TUNNEL_LOCAL_TARGETS", "127.0.0.1:*"},
                                           {"SSH_HOST_KEY_PATH", key},
                                           {"LUMO_PANEL_ADDR", "127.0.0.1:" + std::to_string(panel_)},
                                           {"LUMO_TLS_PORT", std::to_string(tls_)},
                                           {"DB_HOST", cfg.host},
                                           {"DB_PORT", cfg.port},
                                           {"DB_USER", cfg.user},
                                           {"DB_PASSWORD", cfg.password},
                                           {"DB_NAME", cfg.name}});
    ASSERT_TRUE(proc_->WaitForStderr("[cluster] MASTER online", 2min)) << proc_->Stderr();
    ASSERT_TRUE(testsupport::WaitForPort(panel_, 2min)) << proc_->Stderr();
    for (int p : {proxy_, tls_, checkuser_, cluster_ + 1}) ASSERT_TRUE(testsupport::WaitForPort(p, 2min)) << p;
  }
  void TearDown() override {
    if (proc_) {
      proc_->Signal(SIGKILL);
      proc_->Wait(10s);
    }
    std::filesystem::remove_all(etc_);
  }

  std::unique_ptr<testsupport::TestDatabase> db_;
  std::string etc_;
  int proxy_ = 0, udpgw_ = 0, tls_ = 0, panel_ = 0, checkuser_ = 0, cluster_ = 0;
  std::unique_ptr<testsupport::Subprocess> proc_;
};

TEST_F(ListenersRobustness, EveryListenerRefusesBadInputAndGoesOn) {
  const std::string payload = "GET /ws HTTP/1.1\r\nHost: vpn.example.com\r\nUpgrade: websocket\r\n\r\n";
  const std::vector<Listener> listeners = {
      // The second request runs on the worker pool, the first on the I/O thread.
      {"panel", panel_, false, Kind::kHttp, Get("/"), 200, "POST /login", Get("/api/public/planos"), 200},
      // CheckUser rotates its answer formats per address and name: any status.
      {"checkuser", checkuser_, false, Kind::kHttp, Get("/check/ninguem"), 0, "POST /check/ninguem",
       Get("/check/outro"), 0},
      {"cluster", cluster_, true, Kind::kHttp, Get("/internal/cluster/nada"), 404, "POST /internal/cluster/join",
       Get("/nada"), 404},
      {"cluster health", cluster_ + 1, false, Kind::kHttp, Get("/health"), 200, "POST /health",
       Get("/internal/cluster/metrics"), 200},
      {"proxy", proxy_, false, Kind::kTunnel, payload},
      {"tls", tls_, true, Kind::kTunnel, payload},
  };
  for (const auto& l : listeners) {
    ExpectServing(*proc_, l);
    auto cases = l.kind == Kind::kHttp ? HttpCases(l) : TunnelCases();
    for (const auto& c : cases) {
      ExpectRefused(l, c);
      ExpectServing(*proc_, l);
    }
    ExpectPipelined(l);
    ExpectServing(*proc_, l);
  }
  EXPECT_EQ(proc_->Stderr().find("terminate called"), std::string::npos) << proc_->Stderr();
}

TEST_F(ListenersRobustness, GatewayClosesBrokenStreamsAndGoesOn) {
  udpgwtest::UdpEcho echo;
  auto serving = [&] {
    ASSERT_TRUE(proc_->Running()) << proc_->Stderr();
    udpgwtest::TestClient c(udpgw_);
    ASSERT_TRUE(c.connected());
    EXPECT_EQ(udpgwtest::EchoPayload(c.Ask(1, echo.V4(), "ping")), "ping");
  };
  serving();
  // A body too short to mean anything is dropped; the connection goes on.
  {
    udpgwtest::TestClient c(udpgw_);
    ASSERT_TRUE(c.connected());
    c.Send(udpgwtest::WithLength(2, udpgwtest::Bytes{0, 0}));
    EXPECT_EQ(udpgwtest::EchoPayload(c.Ask(2, echo.V4(), "same connection")), "same connection");
  }
  const std::vector<std::pair<std::string, udpgwtest::Bytes>> cases = {
      {"largest length field", udpgwtest::WithLength(0xffff, udpgwtest::Bytes(0xffff, 0xab))},
      {"garbage", udpgwtest::Bytes(100000, 0x01)},
      {"truncated frame", udpgwtest::WithLength(200, udpgwtest::Bytes(20, 1))},
  };
  for (const auto& [name, bytes] : cases) {
    SCOPED_TRACE(name);
    {
      udpgwtest::TestClient c(udpgw_);
      ASSERT_TRUE(c.connected());
      c.Send(bytes);
      ::shutdown(c.fd(), SHUT_WR);
      EXPECT_TRUE(c.WaitClosed(60s));
    }
    serving();
  }
}

}  // namespace

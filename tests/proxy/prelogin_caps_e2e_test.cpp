// Connections that never log in, by the thousand, beside real customers:
// the real server, a real PostgreSQL and OpenSSH. Each flood connection
// sends an HTTP payload and then nothing. The caps on unfinished logins must
// refuse the flood's excess at once, while an open tunnel keeps relaying and
// the panel, CheckUser and new logins are still served (a new login takes
// the place of an old flood connection when the total is full).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "internal/utils/fd.hpp"
#include "proxy/admission.hpp"
#include "proxy/tunnel_helpers.hpp"
#include "support/http_client.hpp"

namespace tunneltest {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string kPayload = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
const std::string kUser = "cliente_flood";
const std::string kPass = "senha-flood-1";

sockaddr_in Loopback(const std::string& ip, int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
  return a;
}

// A TCP connection from `source` (a 127.0.0.0/8 address) to 127.0.0.1:port;
// -1 when it could not be made.
int ConnectFrom(const std::string& source, int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in src = Loopback(source, 0);
  sockaddr_in dst = Loopback("127.0.0.1", port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Whether a TLS handshake from `source` completes (no certificate check).
bool TlsHandshakeFrom(const std::string& source, int port) {
  int fd = ConnectFrom(source, port);
  if (fd < 0) return false;
  timeval tv{60, 0};  // a hang guard
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd);
  bool ok = SSL_connect(ssl) == 1;
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  ::close(fd);
  return ok;
}

// The flood: every connection sent the payload; each ends up answered (the
// handshake's reply: admitted) or closed with nothing said (refused). An
// admitted one that closed later outlived the server's login time.
struct Flood {
  std::vector<int> fds;
  int connect_failed = 0;
  int admitted_open = 0;
  int admitted_closed = 0;
  int refused = 0;
  int unresolved = 0;

  ~Flood() { CloseAll(); }
  void CloseAll() {
    for (int fd : fds) ::close(fd);
    fds.clear();
  }

  void Open(const std::vector<std::string>& sources, int port) {
    for (const auto& src : sources) {
      int fd = ConnectFrom(src, port);
      if (fd < 0) {
        ++connect_failed;
        continue;
      }
      (void)::send(fd, kPayload.data(), kPayload.size(), MSG_NOSIGNAL);
      fds.push_back(fd);
    }
  }

  // Waits (within minutes) until every connection is answered or closed.
  void Resolve() {
    enum State { kUnknown, kAnswered, kClosed };
    std::vector<State> state(fds.size(), kUnknown);
    std::vector<bool> answered_then_closed(fds.size(), false);
    const auto until = Clock::now() + 3min;
    for (;;) {
      std::vector<pollfd> polls;
      std::vector<std::size_t> which;
      for (std::size_t i = 0; i < fds.size(); ++i) {
        if (state[i] == kUnknown) {
          polls.push_back({fds[i], POLLIN, 0});
          which.push_back(i);
        }
      }
      if (polls.empty() || Clock::now() >= until) break;
      if (::poll(polls.data(), polls.size(), 500) <= 0) continue;
      for (std::size_t k = 0; k < polls.size(); ++k) {
        if (polls[k].revents == 0) continue;
        char buf[512];
        ssize_t n = ::recv(polls[k].fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0) state[which[k]] = kAnswered;
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) state[which[k]] = kClosed;
      }
    }
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (state[i] == kUnknown) ++unresolved;
      if (state[i] == kClosed) ++refused;
      if (state[i] != kAnswered) continue;
      if (StillOpen(fds[i])) {
        ++admitted_open;
      } else {
        ++admitted_closed;
      }
    }
  }

  int CountOpen() const {
    int n = 0;
    for (int fd : fds) n += StillOpen(fd) ? 1 : 0;
    return n;
  }

  static bool StillOpen(int fd) {
    for (;;) {
      char buf[4096];
      ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0) continue;
      return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
  }
};

// Descriptors and resident memory of a process.
struct Usage {
  long fds = 0;
  long rss_kib = 0;
};
Usage UsageOf(pid_t pid) {
  Usage u;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++u.fds;
  }
  std::string status = testsupport::ReadFile("/proc/" + std::to_string(pid) + "/status");
  if (auto at = status.find("VmRSS:"); at != std::string::npos) u.rss_kib = std::atol(status.c_str() + at + 6);
  return u;
}

// One request's status and time.
struct Timed {
  int status = 0;
  double ms = 0;
};
Timed TimedGet(const std::string& url) {
  auto t0 = Clock::now();
  auto r = testsupport::Curl({}, url);
  return {r.status, std::chrono::duration<double, std::milli>(Clock::now() - t0).count()};
}

// Sends a line through an open `ssh -W` to the echo target and waits for it
// to come back.
bool Echoes(testsupport::Subprocess& ssh, const std::string& line) {
  ssh.WriteStdin(line + "\n");
  return ssh.WaitForStdout(line, 2min);
}

// A new login through the proxy port that relays one line; tries again
// (within minutes) while the server refuses it.
bool NewLoginRelays(const Server& s, int echo_port, const std::string& line) {
  const auto until = Clock::now() + 3min;
  do {
    auto ssh = StartSsh(s, kUser, kPass, "127.0.0.1:" + std::to_string(echo_port));
    ssh->WriteStdin(line + "\n");
    const auto attempt_until = Clock::now() + 90s;
    while (Clock::now() < attempt_until) {
      if (ssh->Stdout().find(line) != std::string::npos) return true;
      if (!ssh->Running()) break;
      std::this_thread::sleep_for(100ms);
    }
    if (ssh->Stdout().find(line) != std::string::npos) return true;
  } while (Clock::now() < until);
  return false;
}

struct Row {
  std::string name;
  std::map<std::string, std::string> env;
  std::vector<std::string> wrap;  // e.g. a lower open-files limit
  long open_files;                // the limit the server runs under (-1: the test's own)
  int conns;
  int addresses;                  // 1: every connection from 127.0.0.2
};

// The row's name stands for it in test names.
void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

class PreLoginCapsE2E : public ::testing::TestWithParam<Row> {};

TEST_P(PreLoginCapsE2E, FloodIsCappedAndCustomersAreServed) {
  const Row& row = GetParam();
  const long own_limit = utils::RaiseOpenFilesLimit();
  ASSERT_TRUE(own_limit < 0 || own_limit > row.conns + 512) << "open-files limit " << own_limit;

  auto db = testsupport::MigratedDatabase();
  const std::string dir = testsupport::TempDir("lumo-prelogin-keys");
  const std::string key = MakeHostKey(dir, "ed25519", false);
  CreateUser(*db, kUser, kPass, 5);
  const int checkuser_port = testsupport::FreePort();
  db->Exec("INSERT INTO configuracoes (chave, valor, tipo) VALUES ('checkuser_ativo', 'true', 'bool'), "
           "('checkuser_porta', '" + std::to_string(checkuser_port) + "', 'int')");
  Server s(*db, key, 0, 0, {.env = row.env, .wrap = row.wrap});
  ASSERT_TRUE(testsupport::WaitForPort(checkuser_port, 2min)) << s.proc->Stderr();
  const std::string panel_url = "http://127.0.0.1:" + std::to_string(s.panel_port) + "/";
  const std::string check_url = "http://127.0.0.1:" + std::to_string(checkuser_port) + "/check/" + kUser;

  // The caps the server applies, as it derives them.
  proxy::PreLoginLimits asked;
  asked.per_address = std::stoi(row.env.at("LUMO_PRELOGIN_PER_ADDR"));
  const proxy::PreLoginLimits caps = proxy::FitToDescriptors(asked, row.open_files > 0 ? row.open_files : own_limit);
  // One address may hold places freely until the total reaches `start`;
  // its own cap applies from there.
  const int cap = row.addresses == 1 ? std::max(caps.per_address, caps.start) : caps.full;

  Target echo("echo");
  auto tunnel = StartSsh(s, kUser, kPass, "127.0.0.1:" + std::to_string(echo.Port()));
  ASSERT_TRUE(Echoes(*tunnel, "antes-da-enxurrada")) << tunnel->Stderr() << s.proc->Stderr();

  const Timed panel_before = TimedGet(panel_url);
  const Timed check_before = TimedGet(check_url);
  const Usage before = UsageOf(s.proc->Pid());

  std::vector<std::string> sources;
  for (int i = 0; i < row.conns; ++i) {
    int a = row.addresses == 1 ? 0 : i % row.addresses;
    sources.push_back(row.addresses == 1 ? "127.0.0.2"
                                         : "127.0." + std::to_string(1 + a / 250) + "." + std::to_string(1 + a % 250));
  }
  Flood flood;
  flood.Open(sources, s.port);
  flood.Resolve();
  if (row.addresses == 1 && flood.admitted_closed == 0) {
    // The TLS front end shares the accounting: the flood's address is full
    // there too (while its places are held), another address is not.
    EXPECT_FALSE(TlsHandshakeFrom("127.0.0.2", s.tls_port));
    // The total is at `start`: another address may meet an early refusal
    // (a 30% draw) and gets in on a later try, as a customer's app retries.
    bool other = false;
    for (int i = 0; i < 10 && !other; ++i) other = TlsHandshakeFrom("127.0.0.3", s.tls_port);
    EXPECT_TRUE(other);
  }

  // Everyone else, while the flood holds what it was given.
  EXPECT_TRUE(Echoes(*tunnel, "durante-a-enxurrada")) << tunnel->Stderr();
  const Timed panel_during = TimedGet(panel_url);
  const Timed check_during = TimedGet(check_url);
  EXPECT_GT(panel_during.status, 0);
  EXPECT_LT(panel_during.status, 500);
  EXPECT_GT(check_during.status, 0);
  EXPECT_LT(check_during.status, 500);
  // With the total full, a new login takes the place of a stalled flood
  // connection (they sent their payload and then nothing).
  EXPECT_TRUE(NewLoginRelays(s, echo.Port(), "login-durante")) << s.proc->Stderr();
  const int evicted = flood.admitted_open - flood.CountOpen();
  if (flood.admitted_open >= caps.full) {
    EXPECT_GT(evicted, 0) << "the new login found the total full and took no flood connection's place";
  }
  const Usage during = UsageOf(s.proc->Pid());

  EXPECT_EQ(flood.connect_failed, 0);
  EXPECT_EQ(flood.unresolved, 0);
  EXPECT_LE(flood.admitted_open, cap);
  EXPECT_GT(flood.refused, 0);
  EXPECT_GE(flood.refused, row.conns - cap - flood.admitted_closed);
  if (row.open_files > 0) {
    EXPECT_LT(during.fds, row.open_files - caps.fd_reserve);
  }

  flood.CloseAll();
  EXPECT_TRUE(Echoes(*tunnel, "depois-da-enxurrada")) << tunnel->Stderr();
  EXPECT_TRUE(s.proc->Running());

  std::printf("[figures] %s: %d connections, admitted %d (+%d timed out), refused %d, shut down for the new login %d; "
              "panel %.1f ms -> %.1f ms, CheckUser %.1f ms -> %.1f ms; descriptors %ld -> %ld; RSS %ld -> %ld KiB\n",
              row.name.c_str(), row.conns, flood.admitted_open, flood.admitted_closed, flood.refused, evicted, panel_before.ms,
              panel_during.ms, check_before.ms, check_during.ms, before.fds, during.fds, before.rss_kib,
              during.rss_kib);
}

INSTANTIATE_TEST_SUITE_P(
    Floods, PreLoginCapsE2E,
    ::testing::Values(
        // One address: below the total's start it is admitted like many
        // customers behind one carrier address; past it, its own cap
        // refuses the excess, and other addresses log in, on the proxy port
        // and the TLS front end alike.
        Row{"one_address", {{"LUMO_PRELOGIN_PER_ADDR", "16"}}, {}, -1, 1200, 1},
        // Many addresses under a low open-files limit: the total cap, fitted
        // to the limit minus the reserve, keeps the panel and CheckUser
        // served and the open tunnel relaying, and a new login takes the
        // place of an old flood connection while the flood holds the rest.
        Row{"many_addresses_low_limit",
            {{"LUMO_PRELOGIN_PER_ADDR", "16"}},
            {"prlimit", "--nofile=2048:2048", "--"},
            2048,
            1500,
            150}),
    [](const ::testing::TestParamInfo<Row>& info) { return info.param.name; });

}  // namespace
}  // namespace tunneltest

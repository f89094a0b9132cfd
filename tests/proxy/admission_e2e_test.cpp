// Admission before login, end to end: the real server, a real PostgreSQL and
// OpenSSH clients on 127.x.y.z source addresses. Many customers behind one
// address all get in; a slow-link customer and a slow typist get in beside
// a flood that keeps the (small) pre-login total full; a payload header that
// trickles in line by line is closed once the header's time from accept is
// up, on the proxy port and behind TLS.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "proxy/tunnel_helpers.hpp"

namespace tunneltest {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

void Figure(const std::string& line) {
  std::printf("[figures] %s\n", line.c_str());
  std::fflush(stdout);
}

void WriteExecutable(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
  ::chmod(path.c_str(), 0755);
}

// A TCP connection from `source` to 127.0.0.1:port; -1 when it could not
// be made.
int ConnectFrom(const std::string& source, int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in src{}, dst{};
  src.sin_family = dst.sin_family = AF_INET;
  ::inet_pton(AF_INET, source.c_str(), &src.sin_addr);
  ::inet_pton(AF_INET, "127.0.0.1", &dst.sin_addr);
  dst.sin_port = htons(static_cast<uint16_t>(port));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// An askpass program that answers after `seconds`: a customer typing.
std::string Typist(const std::string& dir, const std::string& pass, int seconds) {
  const std::string path = dir + "/typist.sh";
  WriteExecutable(path, "#!/bin/sh\nsleep " + std::to_string(seconds) + "\necho '" + pass + "'\n");
  return path;
}

std::vector<std::string> SshOptions() {
  return {"ssh", "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null", "-o", "LogLevel=ERROR",
          "-o", "PreferredAuthentications=password", "-o", "PubkeyAuthentication=no", "-o",
          "NumberOfPasswordPrompts=1"};
}

// One login that relays a line through the echo target; true when the
// line came back.
bool Relays(testsupport::Subprocess& ssh, std::chrono::minutes limit) {
  ssh.WriteStdin("ping\n");
  ssh.CloseStdin();
  auto st = ssh.Wait(limit);
  return st && *st == 0 && ssh.Stdout() == "ping\n";
}

// The lines of `log` that contain `tag`.
std::string Lines(const std::string& log, const std::string& tag) {
  std::string out;
  for (std::size_t at = 0; at < log.size();) {
    std::size_t end = log.find('\n', at);
    if (end == std::string::npos) end = log.size();
    if (log.compare(at, end - at, tag) != 0 && log.substr(at, end - at).find(tag) != std::string::npos) {
      out += log.substr(at, end - at + 1);
    }
    at = end + 1;
  }
  return out;
}

class AdmissionE2E : public TunnelTest {};

// Customers behind one carrier address starting together with customers on
// their own addresses: all get in, none is told its password is wrong or
// that the server is busy, though the shared address holds more unfinished
// logins than its own cap.
TEST_F(AdmissionE2E, SharedAddressStormAllGetIn) {
  constexpr int kShared = 40;  // two and a half times its own cap
  constexpr int kOwn = 10;
  Server s(*db_, key_, 0, 0, {.env = {{"LUMO_PRELOGIN_PER_ADDR", "16"}}});
  CreateUser(*db_, "carrier", "carrier-pw-1", 1000);
  Target echo("echo");
  const std::string target = "127.0.0.1:" + std::to_string(echo.Port());
  const auto start = Clock::now();
  std::vector<std::unique_ptr<testsupport::Subprocess>> clients;
  for (int i = 0; i < kShared + kOwn; ++i) {
    const std::string source = i < kShared ? "127.0.61.1" : "127.0.62." + std::to_string(i - kShared + 1);
    clients.push_back(StartSshFrom(s, source, "carrier", "carrier-pw-1", {"-W", target}));
    clients.back()->WriteStdin("ping\n");
    clients.back()->CloseStdin();
  }
  int failed = 0;
  for (int i = 0; i < kShared + kOwn; ++i) {
    auto& c = *clients[i];
    auto st = c.Wait(10min);
    const bool ok = st && *st == 0 && c.Stdout() == "ping\n";
    EXPECT_EQ(c.Stderr().find("Permission denied"), std::string::npos) << c.Stderr();
    EXPECT_EQ(c.Stderr().find("servidor ocupado"), std::string::npos) << c.Stderr();
    if (!ok && ++failed <= 3) ADD_FAILURE() << "client " << i << " did not get in: " << c.Stderr();
  }
  EXPECT_EQ(failed, 0) << s.proc->Stderr().substr(0, 4000);
  char line[200];
  std::snprintf(line, sizeof line, "%d customers on one address + %d on their own: all in within %.1f s", kShared,
                kOwn, std::chrono::duration<double>(Clock::now() - start).count());
  Figure(line);
}

// A flood from many addresses keeps a small pre-login total full (silent
// connections; connections that send their payload and then nothing; and
// connections that send their payload and that the flood itself closes
// after 4.5 s, before they are old enough to look stalled; each replaced as
// soon as it ends). A customer on a 2.5-s round-trip link, one who types the
// password for 12 s and a fast one all get in within three tries: stalled
// connections with less progress are displaced before them, and the
// flood's addresses, which give their connections up and never log in, lose
// the right to displace and are refused first.
TEST_F(AdmissionE2E, SlowCustomersGetInBesideAFlood) {
  Server s(*db_, key_, 0, 0, {.env = {{"LUMO_PRELOGIN_STARTUPS", "12:30:24"}}});
  CreateUser(*db_, "devagar", "devagar-pw-1", 10);
  Target echo("echo");
  const std::string target = "127.0.0.1:" + std::to_string(echo.Port());
  // A ProxyCommand that holds every piece 1.25 s in each direction.
  const std::string relay = testsupport::SourceDir() + "/tests/support/slow_link.py";
  // Written once, before any child is forked: a child forked while the file
  // is open for writing would make its exec fail ("Text file busy").
  const std::string askpass = Typist(dir_, "devagar-pw-1", 12);

  // The flood: 48 connections at all times (twice the total's full), from
  // 200 addresses, a third of them silent, a third sending a payload and
  // then nothing, a third sending a payload and closed by the flood after
  // 4.5 s; each one that ends (refused, timed out, displaced or closed) is
  // replaced at once.
  std::atomic<bool> stop{false};
  std::atomic<long> opened{0};
  std::thread flood([&] {
    const std::string payload = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
    std::vector<int> fds(48, -1);
    std::vector<Clock::time_point> recycle_at(fds.size(), Clock::time_point::max());
    for (long n = 0; !stop.load();) {
      std::vector<pollfd> polls;
      for (std::size_t i = 0; i < fds.size(); ++i) {
        int& fd = fds[i];
        if (fd >= 0 && Clock::now() >= recycle_at[i]) {
          ::close(fd);
          fd = -1;
        }
        if (fd < 0) {
          fd = ConnectFrom("127.0.70." + std::to_string(1 + n % 200), s.port);
          if (fd >= 0 && n % 3 != 0) (void)::send(fd, payload.data(), payload.size(), MSG_NOSIGNAL);
          recycle_at[i] = n % 3 == 2 ? Clock::now() + 4500ms : Clock::time_point::max();
          ++n;
          if (fd >= 0) ++opened;
        }
        polls.push_back({fd, POLLIN, 0});
      }
      if (::poll(polls.data(), polls.size(), 100) <= 0) continue;
      for (std::size_t i = 0; i < polls.size(); ++i) {
        if (polls[i].fd < 0 || polls[i].revents == 0) continue;
        char buf[512];
        ssize_t got = ::recv(polls[i].fd, buf, sizeof buf, MSG_DONTWAIT);
        if (got > 0 || (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))) continue;
        ::close(polls[i].fd);
        fds[i] = -1;
      }
      std::this_thread::sleep_for(20ms);
    }
    for (int fd : fds) {
      if (fd >= 0) ::close(fd);
    }
  });
  // The flood holds the total before the customers come.
  std::this_thread::sleep_for(3s);

  auto slow_link = [&] {
    std::vector<std::string> argv = {"sshpass", "-p", "devagar-pw-1"};
    for (const auto& a : SshOptions()) argv.push_back(a);
    argv.insert(argv.end(), {"-o",
                             "ProxyCommand=/usr/bin/python3 " + relay + " 127.0.0.1 " + std::to_string(s.port) +
                                 " 127.0.71.1 1.25",
                             "-W", target, "devagar@lumo"});
    return std::make_unique<testsupport::Subprocess>(argv, std::map<std::string, std::string>{}, "", true);
  };
  auto typist = [&] {
    std::vector<std::string> argv = SshOptions();
    argv.insert(argv.end(), {"-p", std::to_string(s.port), "-b", "127.0.72.1", "-W", target, "devagar@127.0.0.1"});
    std::map<std::string, std::string> env = {{"SSH_ASKPASS", askpass},
                                              {"SSH_ASKPASS_REQUIRE", "force"},
                                              {"DISPLAY", ":0"}};
    return std::make_unique<testsupport::Subprocess>(argv, env, "", true);
  };
  auto fast = [&] {
    std::vector<std::string> argv = {"sshpass", "-p", "devagar-pw-1"};
    for (const auto& a : SshOptions()) argv.push_back(a);
    argv.insert(argv.end(), {"-p", std::to_string(s.port), "-b", "127.0.73.1", "-W", target, "devagar@127.0.0.1"});
    return std::make_unique<testsupport::Subprocess>(argv, std::map<std::string, std::string>{}, "", true);
  };
  struct Row {
    const char* name;
    std::function<std::unique_ptr<testsupport::Subprocess>()> start;
  };
  const std::vector<Row> rows = {{"2.5-s round trip", slow_link}, {"12-s typist", typist}, {"fast", fast}};
  std::vector<std::thread> runs;
  std::vector<int> tries(rows.size(), 0);
  std::vector<bool> in(rows.size(), false);
  std::vector<std::string> said(rows.size());
  for (std::size_t r = 0; r < rows.size(); ++r) {
    runs.emplace_back([&, r] {
      for (int attempt = 1; attempt <= 3 && !in[r]; ++attempt) {
        tries[r] = attempt;
        auto ssh = rows[r].start();
        in[r] = Relays(*ssh, 3min);
        said[r] += ssh->Stderr();
        if (!in[r]) std::this_thread::sleep_for(3s);
      }
    });
  }
  for (auto& t : runs) t.join();
  stop = true;
  flood.join();
  for (std::size_t r = 0; r < rows.size(); ++r) {
    EXPECT_TRUE(in[r]) << rows[r].name << ": " << said[r] << Lines(s.proc->Stderr(), "[PROXY]");
    Figure(std::string(rows[r].name) + ": in on try " + std::to_string(tries[r]) + " beside a flood of " +
           std::to_string(opened.load()) + " connections");
  }
}

// A payload header trickled in one short line every half second, never
// finished: closed once the header's time from accept (10 s) is up, never
// the minute and more that restarting the time at every line allowed.
TEST_F(AdmissionE2E, TrickledHeaderClosedWhenItsTimeIsUp) {
  ::signal(SIGPIPE, SIG_IGN);  // a write after the server's close fails instead
  Server s(*db_, key_);
  struct Row {
    const char* name;
    bool tls;
  };
  const std::vector<Row> rows = {{"proxy port", false}, {"behind TLS", true}};
  for (const auto& r : rows) {
    const auto start = Clock::now();
    int fd = ConnectFrom("127.0.80.1", r.tls ? s.tls_port : s.port);
    ASSERT_GE(fd, 0) << r.name;
    SSL_CTX* ctx = nullptr;
    SSL* ssl = nullptr;
    if (r.tls) {
      ctx = SSL_CTX_new(TLS_client_method());
      SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
      ssl = SSL_new(ctx);
      SSL_set_fd(ssl, fd);
      ASSERT_EQ(SSL_connect(ssl), 1) << r.name;
    }
    auto send = [&](const std::string& text) {
      if (ssl) return SSL_write(ssl, text.data(), static_cast<int>(text.size())) > 0;
      return ::send(fd, text.data(), text.size(), MSG_NOSIGNAL) > 0;
    };
    // Sends until a write fails or the server's end shows; the hang guard is
    // far past the old behaviour's minute.
    bool closed = !send("GET /ws HTTP/1.1\r\n");
    for (int i = 0; !closed && Clock::now() - start < 3min; ++i) {
      std::this_thread::sleep_for(500ms);
      closed = !send("X-Linha-" + std::to_string(i) + ": a\r\n");
      char c;
      ssize_t got = ::recv(fd, &c, 1, MSG_DONTWAIT | MSG_PEEK);
      if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) closed = true;
    }
    const double secs = std::chrono::duration<double>(Clock::now() - start).count();
    if (ssl) SSL_free(ssl);
    if (ctx) SSL_CTX_free(ctx);
    ::close(fd);
    EXPECT_TRUE(closed) << r.name;
    EXPECT_GE(secs, 5) << r.name << ": closed before its time";
    EXPECT_LT(secs, 30) << r.name;
    Figure(std::string("trickled header (") + r.name + "): closed " + std::to_string(secs) + " s after connect");
  }
}

}  // namespace
}  // namespace tunneltest

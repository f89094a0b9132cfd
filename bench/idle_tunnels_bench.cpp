// Many idle SSH tunnels from one process, for tunnel_bench.py's idle figure
// at sizes where one OpenSSH client process per tunnel would not fit the
// machine (libssh clients cost about 100 KiB each here, OpenSSH's several MiB).
//
//   idle_tunnels_bench HOST PORT USER PASSWORD ECHO_PORT N [PARALLEL]
//
// Opens N sessions (PARALLEL at a time, default 20), each with one
// direct-tcpip channel to 127.0.0.1:ECHO_PORT that answers one echo, prints
// "up K" when done; every open session answers the server's keepalives
// (about once a second) until standard input ends.
#include <libssh/libssh.h>
#include <libssh/server.h>  // ssh_set_message_callback, for clients too
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Tunnel {
  ssh_session s = nullptr;
  ssh_channel ch = nullptr;
  ~Tunnel() {
    if (ch) ssh_channel_free(ch);
    if (s) {
      ssh_disconnect(s);
      ssh_free(s);
    }
  }
};

struct Args {
  std::string host, user, pass;
  int port = 0, echo = 0;
};

// The server's requests (its keepalives) get libssh's default answer as
// soon as they are read, instead of waiting in the session's message queue
// (ssh_message_get would block for the session's whole time-out on an empty
// queue).
int AnswerAtOnce(ssh_session, ssh_message, void*) { return 1; }

std::unique_ptr<Tunnel> Open(const Args& a) {
  auto t = std::make_unique<Tunnel>();
  t->s = ssh_new();
  if (!t->s) return nullptr;
  int no = 0;
  long timeout = 60;
  ssh_options_set(t->s, SSH_OPTIONS_HOST, a.host.c_str());
  ssh_options_set(t->s, SSH_OPTIONS_PORT, &a.port);
  ssh_options_set(t->s, SSH_OPTIONS_USER, a.user.c_str());
  ssh_options_set(t->s, SSH_OPTIONS_STRICTHOSTKEYCHECK, &no);
  ssh_options_set(t->s, SSH_OPTIONS_KNOWNHOSTS, "/dev/null");
  ssh_options_set(t->s, SSH_OPTIONS_PROCESS_CONFIG, &no);
  ssh_options_set(t->s, SSH_OPTIONS_TIMEOUT, &timeout);
  if (ssh_connect(t->s) != SSH_OK) return nullptr;
  if (ssh_userauth_password(t->s, nullptr, a.pass.c_str()) != SSH_AUTH_SUCCESS) return nullptr;
  ssh_set_message_callback(t->s, AnswerAtOnce, nullptr);
  t->ch = ssh_channel_new(t->s);
  if (!t->ch || ssh_channel_open_forward(t->ch, "127.0.0.1", a.echo, "127.0.0.1", 0) != SSH_OK) return nullptr;
  if (ssh_channel_write(t->ch, "x\n", 2) != 2) return nullptr;
  char got[2];
  int have = 0;
  while (have < 2) {
    int n = ssh_channel_read_timeout(t->ch, got + have, 2 - have, 0, 30000);
    if (n <= 0) return nullptr;
    have += n;
  }
  if (std::memcmp(got, "x\n", 2) != 0) return nullptr;
  return t;
}

// Reads what the server sent, answering its keepalives.
void Tick(Tunnel& t) { ssh_channel_poll_timeout(t.ch, 0, 0); }

}  // namespace

int main(int argc, char** argv) {
  if (argc < 7) {
    std::fprintf(stderr, "usage: %s HOST PORT USER PASSWORD ECHO_PORT N [PARALLEL]\n", argv[0]);
    return 2;
  }
  Args a{argv[1], argv[3], argv[4], std::atoi(argv[2]), std::atoi(argv[5])};
  const int n = std::atoi(argv[6]);
  const int parallel = argc > 7 ? std::atoi(argv[7]) : 20;
  ssh_init();
  std::vector<std::unique_ptr<Tunnel>> up;
  std::mutex mu;
  std::atomic<int> next{0};
  // Sessions already open answer the server's keepalives while the rest
  // are being opened: the first ones would otherwise be idle long enough to
  // be dropped.
  std::atomic<bool> opening{true};
  std::thread keeper([&] {
    while (opening.load()) {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      std::lock_guard lock(mu);
      for (auto& t : up) Tick(*t);
    }
  });
  std::vector<std::thread> workers;
  for (int w = 0; w < parallel; ++w) {
    workers.emplace_back([&] {
      while (next.fetch_add(1) < n) {
        std::unique_ptr<Tunnel> t;
        for (int attempt = 0; attempt < 5 && !t; ++attempt) t = Open(a);
        if (!t) continue;
        std::lock_guard lock(mu);
        up.push_back(std::move(t));
      }
    });
  }
  for (auto& w : workers) w.join();
  opening = false;
  keeper.join();
  std::printf("up %zu\n", up.size());
  std::fflush(stdout);
  // Idle: answer whatever the server sends (its keepalives) about once a
  // second, until standard input ends.
  for (;;) {
    pollfd in{0, POLLIN, 0};
    if (::poll(&in, 1, 1000) > 0) {
      char c;
      if (::read(0, &c, 1) <= 0) break;
    }
    for (auto& t : up) Tick(*t);
  }
  up.clear();
  ssh_finalize();
  return 0;
}

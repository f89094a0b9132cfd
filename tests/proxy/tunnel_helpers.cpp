/*
 * Builds the pieces of an end-to-end tunnel test and runs them as real processes. SetUp supplies
 * the database and host key that a Server needs, and the Server's constructor returns only once
 * its ports answer. An account from CreateUser can then log in through StartSsh, which passes by
 * way of StartSshArgs and StartSshVia to RunSsh. On that path ssh talks to the server through the
 * Python script the Server wrote into its etc directory, while StartSshFrom skips the script.
 * Target plays the far end of the tunnel on its own threads, and Query and WaitQuery read back
 * what the server stored.
 */
#include "proxy/tunnel_helpers.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "database/argon2.hpp"

namespace tunneltest {

using namespace std::chrono_literals;

namespace {

// In payload mode the script reads no more than the length of the expected 101 reply, so SSH bytes
// that follow it stay in the socket for the relay loop; a different reply ends it with status 3.
// End of input on stdin only shuts down the sending side, so data still coming from the server
// reaches ssh until the server closes. os.write may take part of a block, hence the loop over the
// memoryview.
const char* kProxyScript = R"PY(
import os, select, socket, sys
host, port, mode = sys.argv[1], int(sys.argv[2]), sys.argv[3]
s = socket.create_connection((host, port), source_address=(sys.argv[4], 0) if len(sys.argv) > 4 else None)
if mode == "payload":
    s.sendall(b"GET /ws HTTP/1.1\r\nHost: vpn.example.com\r\nUpgrade: websocket\r\n\r\n")
    want = b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n"
    got = b""
    while len(got) < len(want):
        c = s.recv(len(want) - len(got))
        if not c:
            break
        got += c
    if got != want:
        sys.stderr.write("bad reply: %r\n" % got)
        sys.exit(3)
in_open = True
while True:
    r, _, _ = select.select(([0] if in_open else []) + [s], [], [])
    if 0 in r:
        d = os.read(0, 65536)
        if not d:
            s.shutdown(socket.SHUT_WR)
            in_open = False
        else:
            s.sendall(d)
    if s in r:
        try:
            d = s.recv(65536)
        except ConnectionResetError:
            d = b""
        if not d:
            break
        v = memoryview(d)
        while v:
            n = os.write(1, v)
            v = v[n:]
)PY";

void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream f(path, std::ios::binary);
  f << text;
}

// Returns "" on success, so callers test for an empty string; a non-zero status or a wait beyond
// two minutes gives a text with the program's stderr.
std::string Run(const std::vector<std::string>& argv) {
  testsupport::Subprocess p(argv);
  auto st = p.Wait(2min);
  if (st && *st == 0) return "";
  return "exit " + (st ? std::to_string(*st) : std::string("timeout")) + ": " + p.Stderr();
}

}  // namespace

void TunnelTest::SetUp() {
  db_ = testsupport::MigratedDatabase();
  dir_ = testsupport::TempDir("lumo-tunnel-keys");
  // Needs dir_ from the line above, since the key file is written there.
  key_ = MakeHostKey(dir_, "ed25519", false);
}

void WriteProxyScript(const std::string& path) { WriteFile(path, kProxyScript); }

std::string MakeHostKey(const std::string& dir, const std::string& type, bool pem) {
  // For type "rsa" with pem set the file is host_rsa_pem. Files of that name are removed first
  // because ssh-keygen asks before overwriting, and that question would stall the run.
  std::string path = dir + "/host_" + type + (pem ? "_pem" : "_openssh");
  ::unlink(path.c_str());
  ::unlink((path + ".pub").c_str());
  std::vector<std::string> argv = {"ssh-keygen", "-q", "-t", type, "-N", "", "-f", path};
  // Only rsa gets a size: 2048 is not a valid ecdsa length, and ed25519 keys have a fixed one.
  if (type == "rsa") argv.insert(argv.end(), {"-b", "2048"});
  if (pem) argv.insert(argv.end(), {"-m", "PEM"});
  if (auto err = Run(argv); !err.empty()) throw std::runtime_error("ssh-keygen failed: " + err);
  return path;
}

Server::Server(testsupport::TestDatabase& db, const std::string& key_path, int udpgw, int extra_port,
               ServerOptions opts)
    : options(std::move(opts)) {
  etc = testsupport::TempDir("lumo-tunnel-etc");
  WriteFile(etc + "/proxy.py", kProxyScript);
  // A free port can be taken by a parallel test before the server binds it:
  // such a start is repeated on new ports.
  for (int attempt = 0;; ++attempt) {
    const std::string lost = Launch(db, key_path, udpgw, extra_port);
    if (lost.empty()) return;
    // Only "port" is worth another try, and attempts 0, 1 and 2 make three launches at most.
    // Throwing here leaves the constructor, so ~Server does not run.
    if (attempt == 2 || lost != "port") throw std::runtime_error(lost + ": " + proc->Stderr());
    // A server that lost just one of its ports may still be running, so it is ended before Launch
    // replaces proc.
    proc->Signal(SIGKILL);
    proc->Wait(2min);
  }
}

std::string Server::Launch(testsupport::TestDatabase& db, const std::string& key_path, int udpgw, int extra_port) {
  port = testsupport::FreePort();
  udpgw_port = udpgw > 0 ? udpgw : testsupport::FreePort();
  // Ports 4001 and 4002 give "4001, 4002", which lands inside the JSON array below. config_extra
  // is pasted in as it stands, so it has to be valid JSON members without a leading comma.
  std::string ports = std::to_string(port) + (extra_port > 0 ? ", " + std::to_string(extra_port) : "");
  WriteFile(etc + "/config.json", "{\"proxy_ports\": [" + ports + "], \"udpgw_ports\": [" +
                                      std::to_string(udpgw_port) + "]" +
                                      (options.config_extra.empty() ? "" : ", " + options.config_extra) + "}");
  auto cfg = db.Config();
  panel_port = testsupport::FreePort();
  tls_port = testsupport::FreePort();
  // A copy, because insert keeps keys that already exist. That lets a test's own value win over
  // the defaults below, even an empty one, and keeps one launch's ports out of the next launch's
  // environment.
  std::map<std::string, std::string> env = options.env;
  // The tests' targets listen on 127.0.0.1, which a tunnel reaches only when
  // the operator opens it (a test of that rule sets its own list).
  env.insert({{"LUMO_TUNNEL_LOCAL_TARGETS", "127.0.0.1:*"},
              {"LUMO_ETC_DIR", etc},
              {"SSH_HOST_KEY_PATH", key_path},
              {"LUMO_PANEL_ADDR", "127.0.0.1:" + std::to_string(panel_port)},
              {"LUMO_TLS_PORT", std::to_string(tls_port)},
              {"DB_HOST", cfg.host},
              {"DB_PORT", cfg.port},
              {"DB_USER", cfg.user},
              {"DB_PASSWORD", cfg.password},
              {"DB_NAME", cfg.name}});
  // The wrapping command comes first, so with one set, proc is the wrapper's process and the
  // server binary is its argument.
  std::vector<std::string> argv = options.wrap;
  argv.insert(argv.end(), {testsupport::BinaryPath(), "server"});
  proc = std::make_unique<testsupport::Subprocess>(argv, std::move(env));
  // Both texts must match the server's log exactly. The closing newline here and the colon in the
  // next one keep port 4000 from matching a line about port 40001.
  const std::string listening = "[PROXY] Ouvindo TCP em 0.0.0.0:" + std::to_string(port) + "\n";
  const std::string refused = "[PROXY] Erro ao ouvir porta " + std::to_string(port) + ":";
  // The panel comes up after the tunnel side: tests that use both wait for it.
  for (auto until = std::chrono::steady_clock::now() + 2min; std::chrono::steady_clock::now() < until;) {
    std::string err = proc->Stderr();
    // Tested before Running, so a server that logged a lost port and then exited counts as "port"
    // and is retried instead of failing the test.
    if (err.find(refused) != std::string::npos || err.find("[http] erro") != std::string::npos) return "port";
    if (!proc->Running()) return "server ended";
    if (err.find(listening) != std::string::npos && testsupport::WaitForPort(panel_port, 200ms)) {
      // The log is read afresh because err is older than the port check: a panel port taken by
      // another process also accepts connections, and only the server's error line tells the two
      // apart.
      if (proc->Stderr().find("[http] erro") != std::string::npos) return "port";
      return "";
    }
    std::this_thread::sleep_for(50ms);
  }
  return "server did not start";
}

Server::~Server() {
  proc->Signal(SIGKILL);
  proc->Wait(2min);
}

std::string CreateUser(testsupport::TestDatabase& db, const std::string& login, const std::string& password,
                       int limit, const std::string& perfil) {
  // Hashed before the database call, so the time Argon2 takes does not count against the
  // ten-second deadline.
  auto hash = database::seedHashPassword(password);
  if (!hash.ok()) throw std::runtime_error(hash.error().message);
  auto id = db.Pool()->Run(utils::Deadline::In(10s), [&](pqxx::nontransaction& t) {
    auto r = t.exec_params(
        "INSERT INTO usuarios (nome, usuario, senha_hash, perfil) VALUES ($1, $1, $2, $3::perfil_usuario) RETURNING id",
        login, *hash, perfil);
    std::string uid = r[0][0].as<std::string>();
    // The clientes row shares the id of the usuarios row and names that same account as its
    // creator. A nontransaction commits each statement by itself, so the first row stays if this
    // insert fails.
    if (limit > 0) {
      t.exec_params(
          "INSERT INTO clientes (id, limite_conexoes, criado_por_id, criado_por_tipo) VALUES ($1, $2, $1, 'revenda')",
          uid, limit);
    }
    return uid;
  });
  if (!id.ok()) throw std::runtime_error(id.error().message);
  return *id;
}

std::unique_ptr<testsupport::Subprocess> StartSshArgs(const Server& s, const std::string& user,
                                                      const std::string& pass, const std::vector<std::string>& args,
                                                      const std::string& mode) {
  std::string proxy = "python3 " + s.etc + "/proxy.py 127.0.0.1 " + std::to_string(s.port) + " " + mode;
  return StartSshVia(proxy, user, pass, args);
}

namespace {

// sshpass and ssh with the options every test client uses, then `args`, then
// the destination.
std::unique_ptr<testsupport::Subprocess> RunSsh(const std::string& pass, const std::vector<std::string>& args,
                                                const std::string& destination) {
  std::vector<std::string> argv = {"sshpass", "-p", pass, "ssh", "-o", "StrictHostKeyChecking=no", "-o",
                                   "UserKnownHostsFile=/dev/null", "-o", "LogLevel=ERROR", "-o",
                                   "PreferredAuthentications=password", "-o", "PubkeyAuthentication=no"};
  // ssh keeps the first value it gets for an option, so the fixed ones above win over the same
  // option in args.
  argv.insert(argv.end(), args.begin(), args.end());
  argv.push_back(destination);
  return std::make_unique<testsupport::Subprocess>(argv, std::map<std::string, std::string>{}, "", true);
}

}  // namespace

std::unique_ptr<testsupport::Subprocess> StartSshVia(const std::string& proxy, const std::string& user,
                                                     const std::string& pass, const std::vector<std::string>& args) {
  std::vector<std::string> all = {"-o", "ProxyCommand=" + proxy};
  all.insert(all.end(), args.begin(), args.end());
  // The name "lumo" is never resolved to connect, as the ProxyCommand provides the connection.
  return RunSsh(pass, all, user + "@lumo");
}

std::unique_ptr<testsupport::Subprocess> StartSshFrom(const Server& s, const std::string& source,
                                                      const std::string& user, const std::string& pass,
                                                      const std::vector<std::string>& args) {
  std::vector<std::string> all = {"-o", "NumberOfPasswordPrompts=1", "-p", std::to_string(s.port), "-b", source};
  all.insert(all.end(), args.begin(), args.end());
  return RunSsh(pass, all, user + "@127.0.0.1");
}

std::unique_ptr<testsupport::Subprocess> StartSsh(const Server& s, const std::string& user, const std::string& pass,
                                                  const std::string& target, const std::string& mode) {
  return StartSshArgs(s, user, pass, {"-W", target}, mode);
}

std::string Pattern(std::size_t n, unsigned seed) {
  std::string out(n, '\0');
  uint32_t x = seed;
  for (std::size_t i = 0; i < n; ++i) {
    // Unsigned arithmetic wraps at 32 bits, so a seed always yields the same bytes and a shorter
    // pattern is a prefix of a longer one. Seed 7 gives x = 3429651764, whose bits 16 to 23 make
    // the first byte 108.
    x = x * 1103515245u + 12345u;
    out[i] = static_cast<char>(x >> 16);
  }
  return out;
}

Target::Target(std::string kind, std::size_t reply_bytes) : kind_(std::move(kind)), reply_(reply_bytes) {
  lfd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(lfd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  // The port was left at 0 for bind, so the kernel picked one and getsockname reads it back.
  // Listening starts before the accept thread, so clients may connect as soon as the constructor
  // returns.
  socklen_t len = sizeof a;
  ::getsockname(lfd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  ::listen(lfd_, 64);
  accept_ = std::thread([this] {
    for (;;) {
      int fd = ::accept4(lfd_, nullptr, nullptr, SOCK_CLOEXEC);  // children (a restarted database) must not hold it
      if (fd < 0) return;
      if (stop_) {
        ::close(fd);
        return;
      }
      conns_.emplace_back([this, fd] { Serve(fd); });
    }
  });
}

Target::~Target() {
  // Set before the shutdown that wakes the blocked accept4, so a connection accepted at that
  // moment is closed unserved.
  stop_ = true;
  ::shutdown(lfd_, SHUT_RDWR);
  ::close(lfd_);
  // Joined first because this thread appends to conns_; afterwards the vector can be walked
  // without a lock. The joins that follow wait for open "echo" and "count" connections until their
  // peers close.
  accept_.join();
  for (auto& t : conns_) t.join();
}

void Target::Serve(int fd) {
  if (kind_ == "endless") {
    // 65536 bytes every 2 ms caps the rate near 32 MB/s. This kind never reads, so LastReceived is
    // unaffected.
    const std::string chunk = Pattern(65536, 11);
    while (!stop_ && ::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL) > 0) std::this_thread::sleep_for(2ms);
    ::close(fd);
    return;
  }
  char buf[65536];
  std::size_t total = 0;
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    total += n;
    if (kind_ == "echo") {
      ssize_t off = 0;
      while (off < n) {
        // A write may take fewer bytes than asked, so the rest is sent from off.
        ssize_t w = ::write(fd, buf + off, n - off);
        if (w <= 0) break;
        off += w;
      }
    }
  }
  // Stored only when a connection's input ends: LastReceived stays at its old value while data
  // flows, and holds the total of the last connection to finish, not a sum.
  last_rx_ = total;
  if (kind_ == "count") {
    // Seed 11, not Pattern's default 7, so a test that compares the reply must pass 11 as well.
    std::string data = Pattern(reply_, 11);
    std::size_t off = 0;
    while (off < data.size()) {
      ssize_t w = ::write(fd, data.data() + off, data.size() - off);
      if (w <= 0) break;
      off += w;
    }
  }
  ::close(fd);
}

std::string Query(testsupport::TestDatabase& db, const std::string& sql) {
  auto r = db.Pool()->Run(utils::Deadline::In(10s), [&](pqxx::nontransaction& t) {
    auto res = t.exec(sql);
    // SQL NULL also becomes "", so a caller cannot tell it from a missing row.
    if (res.empty() || res[0][0].is_null()) return std::string();
    return res[0][0].as<std::string>();
  });
  return r.ok() ? *r : "error: " + r.error().message;
}

bool WaitQuery(testsupport::TestDatabase& db, const std::string& sql, const std::string& want, int seconds) {
  // Ten tries a second, so 120 seconds means 1200 queries; their own run time comes on top. A
  // failed query returns an "error: " text, which normally just differs from want and leads to
  // another try.
  for (int i = 0; i < seconds * 10; ++i) {
    if (Query(db, sql) == want) return true;
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

}  // namespace tunneltest

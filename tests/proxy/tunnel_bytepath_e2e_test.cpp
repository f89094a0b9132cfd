// How a classified client's bytes reach the SSH server, end to end: the real
// server and the OpenSSH client behind a ProxyCommand that sends what comes
// before the SSH stream in different ways.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "proxy/tunnel_helpers.hpp"

namespace tunneltest {
namespace {

using namespace std::chrono_literals;

// The ProxyCommand: argv host, port, case. Whatever ssh writes before the
// server has answered is its version line (it waits for the server's line
// before the key exchange), so "banner" below is exactly that line. A case
// named "tls-..." speaks TLS to the TLS front end, then as the rest says.
const char* kPreSSHScript = R"PY(
import os, select, socket, ssl, sys, time
host, port, case = sys.argv[1], int(sys.argv[2]), sys.argv[3]
P1 = b"GET /ws HTTP/1.1\r\nHost: vpn.example.com\r\nUpgrade: websocket\r\n\r\n"
P2 = b"GET /again HTTP/1.1\r\nHost: vpn.example.com\r\n\r\n"
REPLY = b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n"
s = socket.create_connection((host, port))
s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
tls = case.startswith("tls-")
if tls:
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    s = ctx.wrap_socket(s)
    case = case[4:]

def banner():
    b = b""
    while not b.endswith(b"\n"):
        c = os.read(0, 1)
        if not c:
            sys.exit(4)
        b += c
    return b

def expect(want):
    got = b""
    while len(got) < len(want):
        c = s.recv(len(want) - len(got))
        if not c:
            break
        got += c
    if got != want:
        sys.stderr.write("bad reply: %r\n" % got)
        sys.exit(3)

if case == "payload":
    s.sendall(P1); expect(REPLY)
elif case == "payload-and-banner":
    s.sendall(P1 + banner()); expect(REPLY)
elif case == "second-request":
    s.sendall(P1); expect(REPLY); s.sendall(P2); expect(REPLY)
elif case == "raw":
    s.sendall(banner())
elif case == "garbage-then-banner":
    s.sendall(b"junk one\r\n\x01\x02 junk two\n" + banner())
elif case == "banner-after-drain":
    s.sendall(P1); expect(REPLY); time.sleep(1.2)
elif case == "garbage-after-drain":
    s.sendall(P1); expect(REPLY); time.sleep(1.2); s.sendall(b"late junk\r\n" + banner())
in_open = True
while True:
    r, _, _ = select.select(([0] if in_open else []) + [s], [], [])
    if 0 in r:
        d = os.read(0, 65536)
        if not d:
            if tls:  # ssh has gone: no half-close inside TLS here
                break
            s.shutdown(socket.SHUT_WR)
            in_open = False
        else:
            s.sendall(d)
    if s in r:
        try:
            d = s.recv(65536)
            while tls and d and s.pending():  # records already decrypted
                d += s.recv(s.pending())
        except (ConnectionResetError, ssl.SSLError):
            d = b""
        if not d:
            break
        v = memoryview(d)
        while v:
            n = os.write(1, v)
            v = v[n:]
)PY";

// AF_UNIX sockets held by a process: the bridge's socketpair shows here
// (the server reaches PostgreSQL over TCP).
int UnixSockets(pid_t pid) {
  std::set<std::string> inodes;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::error_code lec;
    std::string link = std::filesystem::read_symlink(e.path(), lec).string();
    if (link.rfind("socket:[", 0) == 0) inodes.insert(link.substr(8, link.size() - 9));
  }
  std::istringstream unix_table(testsupport::ReadFile("/proc/net/unix"));
  std::string line;
  std::getline(unix_table, line);  // header
  int count = 0;
  while (std::getline(unix_table, line)) {
    std::istringstream f(line);
    std::string field, inode;
    for (int i = 0; i < 7 && f >> field; ++i) inode = field;
    if (inodes.count(inode)) ++count;
  }
  return count;
}

// A process and all its descendants, deepest first.
std::vector<pid_t> ProcessTree(pid_t pid) {
  std::vector<pid_t> out;
  std::istringstream kids(testsupport::ReadFile("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) +
                                                "/children"));
  pid_t kid;
  while (kids >> kid) {
    auto sub = ProcessTree(kid);
    out.insert(out.end(), sub.begin(), sub.end());
  }
  out.push_back(pid);
  return out;
}

const char* kOpenRows = "SELECT count(*) FROM sessoes WHERE ativa OR finalizado_em IS NULL";

class TunnelBytePath : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = testsupport::MigratedDatabase();
    dir_ = testsupport::TempDir("lumo-bytepath");
    key_ = MakeHostKey(dir_, "ed25519", false);
    script_ = dir_ + "/pre_ssh.py";
    std::ofstream(script_) << kPreSSHScript;
  }
  std::unique_ptr<testsupport::Subprocess> Ssh(const Server& s, const std::string& user, const std::string& pass,
                                               const std::string& pre_ssh, const std::string& target) {
    int port = std::string(pre_ssh).rfind("tls-", 0) == 0 ? s.tls_port : s.port;
    std::string proxy = "python3 " + script_ + " 127.0.0.1 " + std::to_string(port) + " " + pre_ssh;
    return StartSshVia(proxy, user, pass, {"-W", target});
  }
  std::unique_ptr<testsupport::TestDatabase> db_;
  std::string dir_, key_, script_;
};

// Every way of sending bytes before the SSH stream ends in a working SSH
// session: nothing before the client's version line reaches libssh. A
// plain TCP client whose version line is already there when the classifier
// is done is read by the session itself; one whose version line comes later
// goes through the bridge, whose filter drops the lines before it. Through
// TLS every client is bridged (a thread of its own pumps the records).
TEST_F(TunnelBytePath, BytesBeforeTheSSHStream) {
  struct Case {
    const char* pre_ssh;
    bool bridged;
  } cases[] = {
      {"payload", false},           {"payload-and-banner", false},  {"second-request", false},
      {"raw", false},               {"garbage-then-banner", false}, {"banner-after-drain", true},
      {"garbage-after-drain", true}, {"tls-raw", true},           {"tls-payload", true},
      {"tls-garbage-after-drain", true},
  };
  Server s(*db_, key_);
  CreateUser(*db_, "paula", "pw-paula", 2);
  Target echo("echo");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pre_ssh);
    auto ssh = Ssh(s, "paula", "pw-paula", c.pre_ssh, "127.0.0.1:" + std::to_string(echo.Port()));
    const std::string data = Pattern(70000, 5) + "\n";
    ssh->WriteStdin(data);
    ASSERT_TRUE(ssh->WaitForStdout(data, 2min)) << ssh->Stderr() << s.proc->Stderr();
    EXPECT_EQ(UnixSockets(s.proc->Pid()), c.bridged ? 2 : 0);
    ssh->CloseStdin();
    auto st = ssh->Wait(2min);
    ASSERT_TRUE(st);
    EXPECT_EQ(*st, 0) << ssh->Stderr();
    EXPECT_TRUE(ssh->Stdout() == data) << "got " << ssh->Stdout().size() << " bytes";
    ASSERT_TRUE(WaitQuery(*db_, kOpenRows, "0"));
  }
  EXPECT_EQ(Query(*db_, "SELECT count(*) FROM sessoes WHERE bytes_up = 70001 AND bytes_down = 70001"),
            std::to_string(std::size(cases)));
}

// A client that goes away has its session row finished promptly, idle or
// in the middle of a download. (The bound here is loose for loaded test
// machines; bench/tunnel_bench.py measures the real figure.)
TEST_F(TunnelBytePath, DisconnectFinishesTheRowPromptly) {
  Server s(*db_, key_);
  CreateUser(*db_, "quinn", "pw-quinn", 2);
  Target echo("echo");
  Target source("endless");
  struct Case {
    const char* name;
    int port;
  } cases[] = {{"idle", echo.Port()}, {"download in flight", source.Port()}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ssh = Ssh(s, "quinn", "pw-quinn", "raw", "127.0.0.1:" + std::to_string(c.port));
    ssh->WriteStdin("up\n");
    ASSERT_TRUE(ssh->WaitForStdout(c.port == echo.Port() ? "up" : Pattern(1000, 11), 2min)) << ssh->Stderr();
    ASSERT_EQ(Query(*db_, kOpenRows), "1");
    // sshpass runs ssh, which runs the ProxyCommand that holds the socket.
    auto tree = ProcessTree(ssh->Pid());
    auto t0 = std::chrono::steady_clock::now();
    for (pid_t p : tree) ::kill(p, SIGKILL);
    bool finished = false;
    while (std::chrono::steady_clock::now() - t0 < 2min) {
      if (Query(*db_, kOpenRows) == "0") {
        finished = true;
        break;
      }
      std::this_thread::sleep_for(5ms);
    }
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
    ASSERT_TRUE(finished) << s.proc->Stderr();
    // Well before a keep-alive could have found the client gone (the bench
    // measures the figure).
    EXPECT_LT(took.count(), 10000) << "row finished after " << took.count() << " ms";
    std::printf("[ close ] %s: row finished %lld ms after the client went away\n", c.name,
                static_cast<long long>(took.count()));
    ssh->Wait(2min);
  }
}

}  // namespace
}  // namespace tunneltest

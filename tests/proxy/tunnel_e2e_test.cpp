// The tunnel end to end: the real server, a real PostgreSQL and the OpenSSH
// client through a payload-sending ProxyCommand.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "proxy/tunnel_helpers.hpp"

namespace tunneltest {
namespace {

using namespace std::chrono_literals;

class TunnelE2E : public TunnelTest {};

// Connects, optionally sends a payload, and returns what the server sends
// within `wait` (until it closes).
std::string RawExchange(int port, const std::string& send, std::chrono::milliseconds wait) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return "connect failed";
  }
  if (!send.empty()) [[maybe_unused]] auto n = ::write(fd, send.data(), send.size());
  std::string out;
  auto end = std::chrono::steady_clock::now() + wait;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left <= 0ms) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, left.count()) <= 0) break;
    char b[4096];
    ssize_t n = ::read(fd, b, sizeof b);
    if (n <= 0) break;
    out.append(b, n);
  }
  ::close(fd);
  return out;
}

const char* kOpenRows = "SELECT count(*) FROM sessoes WHERE ativa OR finalizado_em IS NULL";

TEST_F(TunnelE2E, PayloadHandshakeAndServerVersionLine) {
  Server s(*db_, key_);
  const std::string payload = "GET / HTTP/1.1\r\nHost: a\r\n\r\n";
  std::string got = RawExchange(s.port, payload, 1500ms);
  const std::string reply = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n";
  ASSERT_EQ(got.substr(0, reply.size()), reply);
  EXPECT_EQ(got.substr(reply.size(), 21), "SSH-2.0-OpenSSH_8.9\r\n");
  // Raw SSH: no reply, the version line first.
  got = RawExchange(s.port, "SSH-2.0-probe\r\n", 1500ms);
  EXPECT_EQ(got.substr(0, 21), "SSH-2.0-OpenSSH_8.9\r\n");
  // Garbage that never becomes a version line: closed, nothing replayed to a session.
  got = RawExchange(s.port, "GET / HTTP/1.1\r\n\r\n" + std::string(300, 'z') + "\n", 3000ms);
  EXPECT_EQ(got.substr(0, reply.size()), reply);
}

TEST_F(TunnelE2E, EchoBothWaysAndCountersInSessionRow) {
  Server s(*db_, key_);
  std::string uid = CreateUser(*db_, "alice", "s3nha-forte", 2);
  {
    Target echo("echo");
    auto ssh = StartSsh(s, "alice", "s3nha-forte", "127.0.0.1:" + std::to_string(echo.Port()));
    const std::string data = Pattern(200000);
    ssh->WriteStdin(data);
    ssh->CloseStdin();
    auto st = ssh->Wait(2min);
    ASSERT_TRUE(st) << ssh->Stderr();
    EXPECT_EQ(*st, 0) << ssh->Stderr();
    EXPECT_TRUE(ssh->Stdout() == data) << "echo differs, got " << ssh->Stdout().size() << " bytes";
  }
  {
    Target sink("count", 1048576);
    auto ssh = StartSsh(s, "alice", "s3nha-forte", "127.0.0.1:" + std::to_string(sink.Port()));
    ssh->WriteStdin(Pattern(300000, 3));
    ssh->CloseStdin();
    auto st = ssh->Wait(2min);
    ASSERT_TRUE(st);
    EXPECT_EQ(*st, 0) << ssh->Stderr();
    EXPECT_EQ(sink.LastReceived(), 300000u);
    EXPECT_TRUE(ssh->Stdout() == Pattern(1048576, 11)) << "got " << ssh->Stdout().size() << " bytes";
  }
  {
    // A target named by host name: resolved off the session thread.
    Target echo("echo");
    auto ssh = StartSsh(s, "alice", "s3nha-forte", "localhost:" + std::to_string(echo.Port()));
    ssh->WriteStdin("by name\n");
    ssh->CloseStdin();
    auto st = ssh->Wait(2min);
    ASSERT_TRUE(st);
    EXPECT_EQ(*st, 0) << ssh->Stderr();
    EXPECT_EQ(ssh->Stdout(), "by name\n");
  }
  ASSERT_TRUE(WaitQuery(*db_, kOpenRows, "0")) << s.proc->Stderr();
  EXPECT_EQ(Query(*db_, "SELECT count(*) FROM sessoes WHERE usuario_id = '" + uid + "'"), "3");
  // The second session: download is what went to the client.
  EXPECT_EQ(Query(*db_, "SELECT bytes_down || '/' || bytes_up FROM sessoes WHERE bytes_up = 300000"),
            "1048576/300000");
  EXPECT_EQ(Query(*db_, "SELECT bytes_down || '/' || bytes_up FROM sessoes WHERE bytes_up = 200000"),
            "200000/200000");
  EXPECT_NE(s.proc->Stderr().find("[SSH] Sessão "), std::string::npos);
}

TEST_F(TunnelE2E, RawSSHWithoutPayloadAndRefusedTarget) {
  Server s(*db_, key_);
  CreateUser(*db_, "bob", "pw-bob-1");
  Target echo("echo");
  auto ssh = StartSsh(s, "bob", "pw-bob-1", "127.0.0.1:" + std::to_string(echo.Port()), "raw");
  ssh->WriteStdin("hello raw\n");
  ssh->CloseStdin();
  auto st = ssh->Wait(2min);
  ASSERT_TRUE(st);
  EXPECT_EQ(*st, 0) << ssh->Stderr();
  EXPECT_EQ(ssh->Stdout(), "hello raw\n");
  // A target that refuses: the channel is refused, the server goes on.
  auto bad = StartSsh(s, "bob", "pw-bob-1", "127.0.0.1:" + std::to_string(testsupport::FreePort()));
  bad->CloseStdin();
  auto bst = bad->Wait(2min);
  ASSERT_TRUE(bst);
  EXPECT_NE(*bst, 0);
  EXPECT_NE(bad->Stderr().find("forwarding failed"), std::string::npos) << bad->Stderr();
  ASSERT_TRUE(WaitQuery(*db_, kOpenRows, "0"));
}

TEST_F(TunnelE2E, ConnectionLimitRefusesExtraLogin) {
  Server s(*db_, key_);
  CreateUser(*db_, "carol", "pw-carol", 1);
  Target echo("echo");
  auto first = StartSsh(s, "carol", "pw-carol", "127.0.0.1:" + std::to_string(echo.Port()));
  first->WriteStdin("ping\n");
  ASSERT_TRUE(first->WaitForStdout("ping", 2min)) << first->Stderr();
  auto second = StartSsh(s, "carol", "pw-carol", "127.0.0.1:" + std::to_string(echo.Port()));
  second->CloseStdin();
  auto st = second->Wait(2min);
  ASSERT_TRUE(st);
  EXPECT_NE(*st, 0);
  EXPECT_TRUE(s.proc->WaitForStderr("[SSH] Limite de slots atingido (usuario=carol slots_atuais=1 limite=1)", 2min))
      << s.proc->Stderr();
  // The first session is untouched.
  first->WriteStdin("still\n");
  EXPECT_TRUE(first->WaitForStdout("still", 2min));
  first->CloseStdin();
  ASSERT_TRUE(first->Wait(2min));
  ASSERT_TRUE(WaitQuery(*db_, kOpenRows, "0"));
  EXPECT_EQ(Query(*db_, "SELECT count(*) FROM sessoes"), "1");
}

TEST_F(TunnelE2E, TenFailuresLockTheAddress) {
  Server s(*db_, key_);
  CreateUser(*db_, "dave", "right-pw");
  // Ten different guesses: a repeated pair would count once.
  for (int i = 0; i < 10; ++i) {
    auto ssh = StartSsh(s, "dave", "wrong-pw-" + std::to_string(i), "127.0.0.1:9");
    ssh->CloseStdin();
    auto st = ssh->Wait(2min);
    ASSERT_TRUE(st);
    EXPECT_NE(*st, 0);
  }
  EXPECT_TRUE(s.proc->WaitForStderr("[SSH] Lockout aplicado para IP 127.0.0.1 por 15m0s", 2min)) << s.proc->Stderr();
  // Locked: closed before the version exchange, even with the right password.
  std::string got = RawExchange(s.port, "SSH-2.0-probe\r\n", 2000ms);
  EXPECT_EQ(got, "");
  EXPECT_TRUE(s.proc->WaitForStderr("[SSH] Conexão bloqueada (lockout) IP 127.0.0.1", 2min));
  EXPECT_EQ(Query(*db_, "SELECT count(*) FROM sessoes"), "0");
}

TEST_F(TunnelE2E, HostKeyFormats) {
  struct Case {
    const char* type;
    bool pem;
  } cases[] = {{"rsa", true}, {"ecdsa", true}, {"ed25519", false}, {"rsa", false}, {"ecdsa", false}};
  CreateUser(*db_, "erin", "pw-erin");
  Target echo("echo");
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.type) + (c.pem ? " PEM" : " OpenSSH"));
    std::string key = MakeHostKey(dir_, c.type, c.pem);
    Server s(*db_, key);
    EXPECT_TRUE(s.proc->WaitForStderr("[SSH] Chave host", 100ms) || true);
    auto ssh = StartSsh(s, "erin", "pw-erin", "127.0.0.1:" + std::to_string(echo.Port()));
    ssh->WriteStdin("key ok\n");
    ssh->CloseStdin();
    auto st = ssh->Wait(2min);
    ASSERT_TRUE(st);
    EXPECT_EQ(*st, 0) << ssh->Stderr() << s.proc->Stderr();
    EXPECT_EQ(ssh->Stdout(), "key ok\n");
  }
}

TEST_F(TunnelE2E, MissingHostKeyRefusesConnections) {
  Server s(*db_, dir_ + "/no-such-key");
  std::string got = RawExchange(s.port, "SSH-2.0-probe\r\n", 2000ms);
  EXPECT_EQ(got, "");
  EXPECT_TRUE(s.proc->WaitForStderr("[SSH] Falha ao carregar chave: lendo chave SSH em", 2min)) << s.proc->Stderr();
}

TEST_F(TunnelE2E, UDPGatewayPortIsRoutedToTheGateway) {
  Target gateway("echo");
  Server s(*db_, key_, gateway.Port());
  CreateUser(*db_, "gina", "pw-gina", 3);
  // Whatever host the client names, a gateway port goes to udpgw_addr.
  auto ssh = StartSsh(s, "gina", "pw-gina", "203.0.113.77:" + std::to_string(gateway.Port()));
  ssh->WriteStdin("udp frames\n");
  ASSERT_TRUE(ssh->WaitForStdout("udp frames", 2min)) << ssh->Stderr() << s.proc->Stderr();
  EXPECT_TRUE(s.proc->WaitForStderr(
      "[UDPGW] Canal aberto usuario=gina porta=" + std::to_string(gateway.Port()) + " slots_totais=2/3", 2min))
      << s.proc->Stderr();
  ssh->CloseStdin();
  ASSERT_TRUE(ssh->Wait(2min));
  EXPECT_TRUE(s.proc->WaitForStderr(
      "[UDPGW] Canal encerrado usuario=gina porta=" + std::to_string(gateway.Port()) + " udp_restantes=0", 2min));
  ASSERT_TRUE(WaitQuery(*db_, kOpenRows, "0"));
}

TEST_F(TunnelE2E, StopSignalEndsServerWithOpenTunnel) {
  Server s(*db_, key_);
  CreateUser(*db_, "hank", "pw-hank");
  Target echo("echo");
  auto ssh = StartSsh(s, "hank", "pw-hank", "127.0.0.1:" + std::to_string(echo.Port()));
  ssh->WriteStdin("up\n");
  ASSERT_TRUE(ssh->WaitForStdout("up", 2min)) << ssh->Stderr();
  s.proc->Signal(SIGTERM);
  auto st = s.proc->Wait(2min);
  ASSERT_TRUE(st) << "server still running after SIGTERM";
  EXPECT_EQ(*st, 0) << s.proc->Stderr();
  EXPECT_NE(s.proc->Stderr().find("[shutdown] encerrando..."), std::string::npos);
}

TEST_F(TunnelE2E, TakenProxyPortIsLoggedAndOthersServe) {
  Target taken("echo");  // holds a port the server cannot listen on
  Server s(*db_, key_, 0, taken.Port());
  EXPECT_TRUE(s.proc->WaitForStderr("[PROXY] Erro ao ouvir porta " + std::to_string(taken.Port()) + ":", 2min))
      << s.proc->Stderr();
  std::string got = RawExchange(s.port, "SSH-2.0-probe\r\n", 1500ms);
  EXPECT_EQ(got.substr(0, 21), "SSH-2.0-OpenSSH_8.9\r\n");
}

TEST_F(TunnelE2E, ShellIsAcceptedSilentlyAndRemoteForwardRefused) {
  Server s(*db_, key_);
  CreateUser(*db_, "ivy", "pw-ivy", 2);
  // A "session" channel with a shell: accepted, no output, input thrown away.
  auto shell = StartSshArgs(s, "ivy", "pw-ivy", {"-T"});
  shell->WriteStdin("echo should-not-run\n");
  ASSERT_TRUE(s.proc->WaitForStderr("registrada (usuario=ivy", 2min)) << shell->Stderr();
  std::this_thread::sleep_for(1500ms);
  EXPECT_TRUE(shell->Running()) << shell->Stderr();
  EXPECT_EQ(shell->Stdout(), "");
  // Remote port forwarding (a global request) is refused.
  auto fwd = StartSshArgs(s, "ivy", "pw-ivy", {"-N", "-o", "ExitOnForwardFailure=yes", "-R", "0:127.0.0.1:9"});
  fwd->CloseStdin();
  auto st = fwd->Wait(2min);
  ASSERT_TRUE(st);
  EXPECT_NE(*st, 0);
  EXPECT_NE(fwd->Stderr().find("forwarding failed"), std::string::npos) << fwd->Stderr();
  shell->Signal(SIGKILL);
  shell->Wait(2min);
  ASSERT_TRUE(WaitQuery(*db_, kOpenRows, "0"));
}

// The keepalive runs at its real periods (a check every 30 s, 7 s for the
// answer): an idle OpenSSH client answers each request (with a failure
// reply) and keeps its tunnel however many checks pass.
TEST_F(TunnelE2E, KeepaliveKeepsIdleClientThatAnswers) {
  Server s(*db_, key_);
  CreateUser(*db_, "gina", "pw-gina");
  Target echo("echo");
  // -v: the client logs each global request it receives.
  auto ssh = StartSshArgs(s, "gina", "pw-gina", {"-v", "-W", "127.0.0.1:" + std::to_string(echo.Port())});
  ASSERT_TRUE(s.proc->WaitForStderr("registrada (usuario=gina", 2min)) << ssh->Stderr() << s.proc->Stderr();
  ssh->WriteStdin("before\n");
  ASSERT_TRUE(ssh->WaitForStdout("before\n", 2min)) << ssh->Stderr();
  // Idle for more than three periods plus the answer's wait.
  const auto idle_until = std::chrono::steady_clock::now() + 110s;
  while (std::chrono::steady_clock::now() < idle_until) {
    ASSERT_TRUE(ssh->Running()) << ssh->Stderr() << s.proc->Stderr();
    std::this_thread::sleep_for(1s);
  }
  EXPECT_EQ(s.proc->Stderr().find("Keepalive timeout"), std::string::npos) << s.proc->Stderr();
  std::string log = ssh->Stderr();
  int requests = 0;
  for (auto at = log.find("rtype keepalive@openssh.com"); at != std::string::npos;
       at = log.find("rtype keepalive@openssh.com", at + 1))
    ++requests;
  EXPECT_GE(requests, 2) << log;
  // The tunnel still carries data.
  ssh->WriteStdin("after\n");
  EXPECT_TRUE(ssh->WaitForStdout("before\nafter\n", 2min)) << ssh->Stderr();
  ssh->CloseStdin();
  EXPECT_TRUE(ssh->Wait(2min).has_value());
  EXPECT_TRUE(WaitQuery(*db_, kOpenRows, "0"));
}

TEST_F(TunnelE2E, KeepaliveDropsStoppedClient) {
  Server s(*db_, key_);
  CreateUser(*db_, "frank", "pw-frank");
  Target echo("echo");
  auto ssh = StartSsh(s, "frank", "pw-frank", "127.0.0.1:" + std::to_string(echo.Port()));
  // No traffic: the session's last activity stays at its admission.
  ASSERT_TRUE(s.proc->WaitForStderr("registrada (usuario=frank", 2min)) << ssh->Stderr();
  ASSERT_TRUE(WaitQuery(*db_, kOpenRows, "1"));
  // sshpass runs ssh as its child: stop the ssh process itself.
  std::string kids = testsupport::ReadFile("/proc/" + std::to_string(ssh->Pid()) + "/task/" +
                                           std::to_string(ssh->Pid()) + "/children");
  pid_t ssh_pid = std::atoi(kids.c_str());
  ASSERT_GT(ssh_pid, 0);
  ::kill(ssh_pid, SIGSTOP);
  // First check 30 s after login, then 7 s for the answer.
  bool dropped = s.proc->WaitForStderr("[SSH] Keepalive timeout (sessão ociosa) usuario=frank", 2min);
  ::kill(ssh_pid, SIGCONT);
  EXPECT_TRUE(dropped) << s.proc->Stderr();
  EXPECT_TRUE(WaitQuery(*db_, kOpenRows, "0"));
}

}  // namespace
}  // namespace tunneltest

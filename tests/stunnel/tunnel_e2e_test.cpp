// The TLS front end in the real program: VPN apps reach the same classifier,
// payload rules and SSH server through TLS.
#include <csignal>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "stunnel/stunnel_helpers.hpp"
#include "support/migrated_db.hpp"
#include "support/process.hpp"

namespace {

using namespace std::chrono_literals;
using stunneltest::Mode;
using stunneltest::RunCommand;

constexpr const char* kPasswordHash =  // "secret", Argon2id m=4096 t=1 p=1
    "$argon2id$v=19$m=4096,t=1,p=1$c2FsdHNhbHRzYWx0MTIzNA$Vs09QvSNU0iOtqR4/4P349+hApFa3Q3nj+KZTr1oCOA";

// Builds a complete setup for each test: a migrated database with one user, an echo server as the
// tunnel's destination, and the real binary with its own configuration and working directories.
// Tests start once the TLS listener and the echo port are both up.
class TLSTunnelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = testsupport::MigratedDatabase();
    db_->Exec(std::string("INSERT INTO usuarios (nome, usuario, senha_hash, perfil) VALUES ('T', 'tlsuser', '") +
              kPasswordHash + "', 'revenda')");
    etc_ = testsupport::TempDir("tls-etc");
    work_ = testsupport::TempDir("tls-work");
    // The key must exist before the server starts, as LUMO_ETC_DIR points it at this directory. A
    // failed assertion here leaves SetUp and keeps the test body from running.
    ASSERT_EQ(RunCommand({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", etc_ + "/ssh_host_key"}).status, 0);
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file well before the server is started.
    std::ofstream(etc_ + "/config.json") << "{\"proxy_ports\":[" << testsupport::FreePort() << "]}";
    // Goes to work_, the directory the server is started in. The [crlf] marks are literal text in
    // the file; the payload test expects them back as real line breaks.
    std::ofstream(work_ + "/.pipeline.json") << R"({"version":1,"pipeline":[
      {"name":"lumo-test","type":"ssh","match":"X-Lumo-Test","enabled":true,
       "response":"HTTP/1.1 200 Lumo[crlf][crlf]"}]})";
    tls_ = testsupport::FreePort();
    echo_port_ = testsupport::FreePort();
    // Serves each connection on its own daemon thread and sends back whatever it receives. An
    // empty recv means that the peer has finished, which ends that thread's loop.
    echo_ = std::make_unique<testsupport::Subprocess>(std::vector<std::string>{
        "python3", "-c",
        "import socket,threading\n"
        "s=socket.socket()\ns.setsockopt(socket.SOL_SOCKET,socket.SO_REUSEADDR,1)\n"
        "s.bind(('127.0.0.1'," + std::to_string(echo_port_) + "))\ns.listen()\n"
        "def serve(c):\n"
        "  while True:\n"
        "    d=c.recv(65536)\n"
        "    if not d: break\n"
        "    c.sendall(d)\n"
        "  c.close()\n"
        "while True:\n"
        "  c,_=s.accept()\n"
        "  threading.Thread(target=serve,args=(c,),daemon=True).start()\n"});
    auto c = db_->Config();
    server_ = std::make_unique<testsupport::Subprocess>(
        std::vector<std::string>{testsupport::BinaryPath(), "server"},
        std::map<std::string, std::string>{{"LUMO_ETC_DIR", etc_},
                                           {"LUMO_TUNNEL_LOCAL_TARGETS", "127.0.0.1:*"},
                                           {"LUMO_PANEL_ADDR", "127.0.0.1:" + std::to_string(testsupport::FreePort())},
                                           {"LUMO_TLS_PORT", std::to_string(tls_)},
                                           {"SSH_HOST_KEY_PATH", ""},
                                           {"DB_HOST", c.host},
                                           {"DB_PORT", c.port},
                                           {"DB_USER", c.user},
                                           {"DB_PASSWORD", c.password},
                                           {"DB_NAME", c.name}},
        work_);
    // This log line is the sign that TLS is listening, so tests can connect without retries. On a
    // timeout the server's whole error output is shown.
    ASSERT_TRUE(server_->WaitForStderr(
        "[STUNNEL] TLS ativo em 0.0.0.0:" + std::to_string(tls_) + " (self-signed)", 2min))
        << server_->Stderr();
    // Python starts independently of the server, so its port needs a wait of its own; otherwise a
    // forwarded connection could be refused.
    ASSERT_TRUE(testsupport::WaitForPort(echo_port_, 2min));
  }
  void TearDown() override {
    // The server is stopped before its directories are removed, so it isn't running on deleted
    // files.
    server_->Signal(SIGTERM);
    server_->Wait(2min);
    std::filesystem::remove_all(etc_);
    std::filesystem::remove_all(work_);
  }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(tls_); }

  // Members are destroyed in reverse order: the server and echo processes go first and the
  // database they were using goes last.
  std::unique_ptr<testsupport::TestDatabase> db_;
  std::string etc_, work_;
  int tls_ = 0, echo_port_ = 0;
  std::unique_ptr<testsupport::Subprocess> echo_, server_;
};

TEST_F(TLSTunnelTest, CertificateFilesAreWritten) {
  // Mode gives 0 for a path it can't stat, so a missing file fails these checks as well as one
  // with wrong permissions.
  EXPECT_EQ(Mode(etc_ + "/stunnel"), 0700u);
  EXPECT_EQ(Mode(etc_ + "/stunnel/stunnel.pem"), 0600u);
  EXPECT_EQ(Mode(etc_ + "/stunnel/stunnel-key.pem"), 0600u);
  std::string err = server_->Stderr();
  EXPECT_NE(err.find("[STUNNEL] Gerando certificado self-signed..."), std::string::npos);
  // The match stops just before the expiry date, which changes with the day of the run.
  EXPECT_NE(err.find("[STUNNEL] Certificado gerado: " + etc_ + "/stunnel/stunnel.pem (válido até "),
            std::string::npos)
      << err;
}

// The bytes travel from ssh through an openssl s_client proxy into the TLS port, are decrypted to
// an SSH session, and leave by the -W channel to the echo server. Getting the same line back
// proves both directions.
TEST_F(TLSTunnelTest, OpenSSHThroughTLSReachesDirectTcpipEcho) {
  // The host key is new for every test, so host checking is turned off and nothing is remembered.
  // Public keys are disabled to make the login use the password of the row inserted in SetUp. The
  // -quiet option keeps s_client's session details out of the SSH stream.
  testsupport::Subprocess ssh(
      {"sshpass", "-p", "secret", "ssh", "-q", "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null",
       "-o", "PubkeyAuthentication=no", "-o", "PreferredAuthentications=password", "-o",
       "ProxyCommand=openssl s_client -quiet -connect " + Addr(), "-W", "127.0.0.1:" + std::to_string(echo_port_),
       "tlsuser@lumo"},
      {}, "", true);
  ssh.WriteStdin("ping through tls\n");
  EXPECT_TRUE(ssh.WaitForStdout("ping through tls\n", 2min)) << ssh.Stderr() << server_->Stderr();
  ssh.CloseStdin();
  // Checks that ssh ends in time after its input closes; the exit code itself isn't compared.
  EXPECT_TRUE(ssh.Wait(2min).has_value());
}

// Payload clients inside TLS get the rules of .pipeline.json (read from the
// working directory) or the default reply, then the SSH server's banner.
TEST_F(TLSTunnelTest, PayloadRulesAndDefaultReplyInsideTLS) {
  struct Case {
    std::string payload;
    // The first case carries the header named by the rule's match and also expects the start of
    // the SSH banner, proving that the session goes on after the reply. The second lacks the
    // header and falls to the default 101 reply.
    std::string want;
  } cases[] = {
      {"GET / HTTP/1.1\r\nHost: x\r\nX-Lumo-Test: 1\r\n\r\n", "HTTP/1.1 200 Lumo\r\n\r\nSSH-2.0-"},
      {"GET / HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n"},
  };
  for (const auto& c : cases) {
    // A new TLS session per case puts each payload at the very start of a connection.
    testsupport::Subprocess cl({"openssl", "s_client", "-quiet", "-connect", Addr()}, {}, "", true);
    cl.WriteStdin(c.payload);
    EXPECT_TRUE(cl.WaitForStdout(c.want, 2min)) << cl.Stdout();
    cl.CloseStdin();
  }
}

// A taken TLS port: the start-up warns and the proxy ports still serve.
TEST(TLSTunnelBusyPort, WarnsAndProxyPortsStillWork) {
  auto db = testsupport::MigratedDatabase();
  std::string etc = testsupport::TempDir("tls-busy");
  ASSERT_EQ(RunCommand({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", etc + "/ssh_host_key"}).status, 0);
  int proxy = testsupport::FreePort();
  std::ofstream(etc + "/config.json") << "{\"proxy_ports\":[" << proxy << "]}";
  int tls = testsupport::FreePort();
  // Takes the same wildcard address and port that the server will ask for, so its bind fails. The
  // word ok is printed after listen, and flushed because output to a pipe is otherwise buffered.
  testsupport::Subprocess holder({"python3", "-c",
                                  "import socket,time\ns=socket.socket()\n"
                                  "s.bind(('0.0.0.0'," + std::to_string(tls) + "))\ns.listen()\nprint('ok',flush=True)\ntime.sleep(60)"});
  // The server must not start earlier, or it could win the port itself.
  ASSERT_TRUE(holder.WaitForStdout("ok", 2min));
  auto c = db->Config();
  testsupport::Subprocess server({testsupport::BinaryPath(), "server"},
                                 {{"LUMO_ETC_DIR", etc},
                                  {"LUMO_PANEL_ADDR", "127.0.0.1:" + std::to_string(testsupport::FreePort())},
                                  {"LUMO_TLS_PORT", std::to_string(tls)},
                                  {"SSH_HOST_KEY_PATH", ""},
                                  {"DB_HOST", c.host},
                                  {"DB_PORT", c.port},
                                  {"DB_USER", c.user},
                                  {"DB_PASSWORD", c.password},
                                  {"DB_NAME", c.name}});
  std::string addr = "0.0.0.0:" + std::to_string(tls);
  ASSERT_TRUE(server.WaitForStderr("[STUNNEL] Aviso: stunnel start: falha ao escutar em " + addr + ": listen tcp " +
                                       addr + ": bind: address already in use (continuando sem stunnel nativo)",
                                   2min))
      << server.Stderr();
  // The TLS warning says nothing about the proxy listener, so that port is awaited separately.
  ASSERT_TRUE(testsupport::WaitForPort(proxy, 2min)) << server.Stderr();
  testsupport::Subprocess nc({"nc", "-q", "2", "127.0.0.1", std::to_string(proxy)}, {}, "", true);
  nc.WriteStdin("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  // The same default reply as inside TLS, here over plain TCP.
  EXPECT_TRUE(nc.WaitForStdout("HTTP/1.1 101 Switching Protocols\r\n", 2min)) << nc.Stdout();
  nc.CloseStdin();
  server.Signal(SIGTERM);
  server.Wait(2min);
  std::filesystem::remove_all(etc);
}

}  // namespace

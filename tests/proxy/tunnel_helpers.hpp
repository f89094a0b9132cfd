#pragma once
// End-to-end helpers for the tunnel: the real server on free ports against a
// migrated test database, accounts with real Argon2id hashes, host keys made
// by ssh-keygen, the OpenSSH client through a ProxyCommand that sends an HTTP
// payload first, and small TCP targets.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/migrated_db.hpp"
#include "support/process.hpp"

namespace tunneltest {

// A test of the tunnel: a fresh migrated database and an ed25519 host key
// in a temporary directory.
class TunnelTest : public ::testing::Test {
 protected:
  void SetUp() override;
  std::unique_ptr<testsupport::TestDatabase> db_;
  std::string dir_;
  std::string key_;
};

// A host key file made by ssh-keygen: type "ed25519", "rsa" or "ecdsa",
// pem=true for the PEM form, else the OpenSSH form.
std::string MakeHostKey(const std::string& dir, const std::string& type, bool pem);

// Writes the ProxyCommand script: python3 PATH HOST PORT MODE [SOURCE_IP]
// (mode "payload" or "raw"; the connection is bound to SOURCE_IP when given).
void WriteProxyScript(const std::string& path);

// What a test adds to the server's start.
struct ServerOptions {
  std::map<std::string, std::string> env;  // added to the server's environment
  std::vector<std::string> wrap;           // a command line the server runs under (e.g. prlimit)
  std::string config_extra;                // more members of config.json ("\"udpgw_max_clients\": 10")
};

struct Server {
  // udpgw_port: the one UDP-gateway port of the configuration (a free one when 0).
  // extra_port: a second proxy port listed after the first (0: none).
  // options: further environment, a wrapping command line and more members
  // of config.json.
  Server(testsupport::TestDatabase& db, const std::string& key_path, int udpgw = 0, int extra_port = 0,
         ServerOptions options = {});
  ~Server();
  // Starts the server on new free ports; "" once it serves, "port" when it
  // lost a port to another process, else what went wrong.
  std::string Launch(testsupport::TestDatabase& db, const std::string& key_path, int udpgw, int extra_port);
  ServerOptions options;
  std::string etc;
  int port = 0;
  int udpgw_port = 0;
  int panel_port = 0;  // the panel on 127.0.0.1
  int tls_port = 0;    // the TLS front end
  std::unique_ptr<testsupport::Subprocess> proc;
};

// Creates an account (role "revenda" unless given) with a real hash;
// limit > 0 adds a clientes row with that connection limit. Returns its id.
std::string CreateUser(testsupport::TestDatabase& db, const std::string& login, const std::string& password,
                       int limit = 0, const std::string& perfil = "revenda");

// Runs `ssh -W host:port` through the proxy script. mode "payload" (HTTP
// payload and exact "101" check) or "raw".
struct SshRun {
  std::unique_ptr<testsupport::Subprocess> proc;
};
std::unique_ptr<testsupport::Subprocess> StartSsh(const Server& s, const std::string& user, const std::string& pass,
                                                  const std::string& target, const std::string& mode = "payload");

// The same client with other arguments in place of "-W target".
std::unique_ptr<testsupport::Subprocess> StartSshArgs(const Server& s, const std::string& user,
                                                      const std::string& pass, const std::vector<std::string>& args,
                                                      const std::string& mode = "payload");

// The same client with its own ProxyCommand.
std::unique_ptr<testsupport::Subprocess> StartSshVia(const std::string& proxy_command, const std::string& user,
                                                     const std::string& pass, const std::vector<std::string>& args);

// The same client straight to the proxy port (raw SSH, no ProxyCommand),
// its socket bound to `source` (a 127.x.y.z address), one password try.
std::unique_ptr<testsupport::Subprocess> StartSshFrom(const Server& s, const std::string& source,
                                                      const std::string& user, const std::string& pass,
                                                      const std::vector<std::string>& args);

// TCP targets on 127.0.0.1.
class Target {
 public:
  // kind "echo": echoes until EOF; "count": reads until EOF, then sends
  // `reply_bytes` bytes of a pattern and closes; "endless": sends the
  // pattern at about 30 MB/s until the connection breaks.
  Target(std::string kind, std::size_t reply_bytes = 0);
  ~Target();
  int Port() const { return port_; }
  std::size_t LastReceived() const { return last_rx_.load(); }

 private:
  void Serve(int fd);
  std::string kind_;
  std::size_t reply_;
  int lfd_ = -1;
  int port_ = 0;
  std::atomic<std::size_t> last_rx_{0};
  std::atomic<bool> stop_{false};
  std::thread accept_;
  std::vector<std::thread> conns_;
};

std::string Pattern(std::size_t n, unsigned seed = 7);

// One query's first column of the first row as text ("" when no row).
std::string Query(testsupport::TestDatabase& db, const std::string& sql);

// Waits until Query returns `want`.
bool WaitQuery(testsupport::TestDatabase& db, const std::string& sql, const std::string& want, int seconds = 120);

}  // namespace tunneltest

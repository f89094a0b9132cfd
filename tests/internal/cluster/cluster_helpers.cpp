/*
 * Starts command line tools as child processes and brings up a cluster master inside the test
 * process. Both command runners wait two minutes at most and report exit code -1 if the wait
 * yields none, so a caller sees a failed command instead of a missing result. A master gets its
 * own migrated database and directory, which its manager works on, so teardown stops and drops the
 * manager before it removes the directory.
 */
#include "cluster_helpers.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "support/process.hpp"

namespace clustertest {

using namespace std::chrono_literals;

CmdResult Run(const std::vector<std::string>& argv) {
  testsupport::Subprocess p(argv);
  auto st = p.Wait(2min);
  return CmdResult{st ? *st : -1, p.Stdout() + p.Stderr()};
}

Curl CurlCall(const std::string& url, std::vector<std::string> extra, const std::string* body) {
  std::vector<std::string> argv = {"curl", "-s", "-S", "--max-time", "60", "--noproxy", "*", "-o", "-", "-w",
                                   "\n%{http_code}"};
  if (body) {
    argv.insert(argv.end(), {"-H", "Content-Type: application/json", "--data-binary", "@-"});
  }
  argv.insert(argv.end(), extra.begin(), extra.end());
  argv.push_back(url);
  std::string file;
  if (body) {
    file = testsupport::TempDir("curlbody") + "/b";
    WriteText(file, *body);
    // The "@-" added above is a placeholder: it becomes "@" plus the file's path, so curl reads
    // the body from disk and nothing has to be fed to its standard input.
    for (auto& a : argv) {
      if (a == "@-") a = "@" + file;
    }
  }
  testsupport::Subprocess p(argv);
  auto st = p.Wait(2min);
  if (!file.empty()) std::filesystem::remove_all(std::filesystem::path(file).parent_path());
  Curl c;
  c.rc = st ? *st : -1;
  std::string out = p.Stdout();
  // The -w format puts a newline and the status after the body, so the last newline is the border
  // even when the body has its own: "a\nb\n200" gives body "a\nb" and status 200.
  auto nl = out.rfind('\n');
  if (nl != std::string::npos) {
    c.body = out.substr(0, nl);
    c.status = std::atoi(out.c_str() + nl + 1);
  }
  return c;
}

void WriteText(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

Server::~Server() {
  if (mgr) (void)mgr->Stop();
  mgr.reset();
  if (!dir.empty()) std::filesystem::remove_all(dir);
}

cluster::Timings FastTimings() {
  cluster::Timings t = cluster::Timings{}.Scaled(20);
  // Periods run 20 times faster; the time-outs of single calls stay long
  // enough for a TLS handshake on a loaded machine (they only guard hangs).
  t.client_timeout = std::chrono::seconds(5);
  t.join_timeout = std::chrono::seconds(10);
  t.server_header = std::chrono::seconds(5);
  t.server_write = std::chrono::seconds(5);
  t.server_idle = std::chrono::seconds(30);
  return t;
}

std::unique_ptr<Server> StartMaster(const std::string& id, const std::string& ip, cluster::Timings t) {
  auto s = std::make_unique<Server>();
  s->db = testsupport::MigratedDatabase();
  s->dir = testsupport::TempDir("cluster-master");
  cluster::Config cfg;
  cfg.NodeID = id;
  cfg.IP = ip;
  cfg.Port = FreePortPair();
  cfg.Role = "master";
  cfg.Secret = "s3cret";
  cfg.CargaLimite = 20;
  cfg.Version = "1.1.26";
  cfg.CertDir = s->dir + "/certs";
  s->mgr = std::make_shared<cluster::ClusterManager>(s->db->Pool(), cfg, cluster::DefaultEventHandler(s->db->Pool()),
                                                     t);
  auto st = s->mgr->Start(s->stop.get_token());
  // Non-fatal checks, because gtest's ASSERT macros need a function returning void; a master that
  // failed to start is still returned.
  EXPECT_TRUE(st.ok()) << st.error().message;
  EXPECT_TRUE(testsupport::WaitForPort(cfg.Port, 2min));
  return s;
}

}  // namespace clustertest

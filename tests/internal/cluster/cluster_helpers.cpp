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

bool PortFree(int port) {
  int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
  if (fd < 0) return false;
  int off = 0;
  ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  int on = 1;  // as the servers bind: connections left in TIME_WAIT do not count
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_port = htons(static_cast<uint16_t>(port));
  a.sin6_addr = in6addr_any;
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

int FreePortPair() {
  for (int i = 0; i < 200; ++i) {
    int p = testsupport::FreePort();
    if (p < 65535 && PortFree(p) && PortFree(p + 1)) return p;
  }
  ADD_FAILURE() << "no free port pair";
  return 0;
}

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
  EXPECT_TRUE(st.ok()) << st.error().message;
  EXPECT_TRUE(testsupport::WaitForPort(cfg.Port, 2min));
  return s;
}

}  // namespace clustertest

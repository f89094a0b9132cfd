#pragma once
// Helpers of the cluster tests: free port pairs, the curl and openssl CLIs,
// and an in-process cluster server over its own migrated database.
#include <memory>
#include <string>
#include <vector>

#include "internal/cluster/manager.hpp"
#include "support/migrated_db.hpp"
#include "support/process.hpp"

namespace clustertest {

using testsupport::FreePortPair;
using testsupport::PortFree;

struct CmdResult {
  int rc = -1;
  std::string out;
};
// Runs a command to its end (a hang guard of minutes), standard output captured.
CmdResult Run(const std::vector<std::string>& argv);

struct Curl {
  int rc = -1;      // curl's exit code (0: an HTTP exchange happened)
  int status = 0;   // HTTP status
  std::string body;
};
// curl with extra arguments; a body given is POSTed as JSON.
Curl CurlCall(const std::string& url, std::vector<std::string> extra = {}, const std::string* body = nullptr);

void WriteText(const std::string& path, const std::string& text);

// A running in-process cluster server with its database and directory.
struct Server {
  std::unique_ptr<testsupport::TestDatabase> db;
  std::string dir;
  std::shared_ptr<cluster::ClusterManager> mgr;
  std::stop_source stop;
  ~Server();
};

cluster::Timings FastTimings();
// A master "m1" on 127.0.0.1 (secret "s3cret"), started.
std::unique_ptr<Server> StartMaster(const std::string& id = "m1", const std::string& ip = "127.0.0.1",
                                    cluster::Timings t = FastTimings());

}  // namespace clustertest

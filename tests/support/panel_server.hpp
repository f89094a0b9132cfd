#pragma once
// The real server binary on a test database, with the panel on a free port of
// 127.0.0.1 and its own temporary /etc/lumo. Stopped (SIGTERM, then killed)
// when destroyed.
#include <map>
#include <memory>
#include <string>

#include "support/pg.hpp"
#include "support/process.hpp"

namespace testsupport {

class PanelServer {
 public:
  // extra_env is added to (and overrides) the defaults. Throws when the panel
  // does not come up.
  PanelServer(const TestDatabase& db, std::map<std::string, std::string> extra_env = {});
  ~PanelServer();

  int Port() const { return port_; }
  std::string BaseURL() const { return "http://127.0.0.1:" + std::to_string(port_); }
  Subprocess& Process() { return *proc_; }

 private:
  int port_ = 0;
  std::string etc_;
  std::unique_ptr<Subprocess> proc_;
};

}  // namespace testsupport

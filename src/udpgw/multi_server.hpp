#pragma once
// MultiServer: one portable server per port on one address.
#include <memory>
#include <string>
#include <vector>

#include "internal/utils/result.hpp"
#include "udpgw/server.hpp"

namespace udpgw {

class MultiServer {
 public:
  // Stops every server in order (stop signal, listener closed); returns the
  // first listener close error after all were handled.
  utils::Status Close();

  const std::vector<std::shared_ptr<Server>>& servers() const { return servers_; }

 private:
  friend utils::Result<std::shared_ptr<MultiServer>> NewMultiServer(const std::string&, const std::vector<int>&,
                                                                    const ServerConfig&);
  std::vector<std::shared_ptr<Server>> servers_;
};

// NewMultiServer listens on "<addr>:<port>" for every port before it reports
// anything, then serves them all. The first port that cannot be listened on
// fails the whole call with "udpgw: port <addr>:<port>: <cause>", and the
// servers already listening are closed again. No ports: "udpgw: no ports
// defined in UDPGWPorts".
utils::Result<std::shared_ptr<MultiServer>> NewMultiServer(const std::string& addr, const std::vector<int>& ports,
                                                          const ServerConfig& cfg);

}  // namespace udpgw

/*
 * Binds every port before any server starts, so a bad port fails the call while nothing is being
 * served yet.
 */
#include "udpgw/multi_server.hpp"

#include "internal/utils/format.hpp"

namespace udpgw {

utils::Status MultiServer::Close() {
  utils::Status first;
  for (const auto& server : servers_) {
    utils::Status s = server->Close();
    // With results ok, A and B the caller gets A: once first holds an error, later ones no longer
    // replace it.
    if (!s.ok() && first.ok()) first = s;
  }
  return first;
}

utils::Result<std::shared_ptr<MultiServer>> NewMultiServer(const std::string& addr, const std::vector<int>& ports,
                                                          const ServerConfig& cfg) {
  if (ports.empty()) return utils::Error("udpgw: no ports defined in UDPGWPorts");
  auto multi = std::make_shared<MultiServer>();
  for (int port : ports) {
    auto server = NewServer(cfg);
    std::string hostport = utils::Format("%s:%d", addr.c_str(), port);
    utils::Status s = server->Listen(hostport);
    if (!s.ok()) {
      (void)multi->Close();
      // The server that failed is not in the list yet, so Close reaches just those bound before
      // it.
      return s.error().Wrap("udpgw: port " + hostport + ": ");
    }
    multi->servers_.push_back(std::move(server));
  }
  for (const auto& server : multi->servers_) server->Start();
  return multi;
}

}  // namespace udpgw

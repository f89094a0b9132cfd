#pragma once
// UDPGateway: what the tunnel start-up holds of a gateway server, and New,
// the factory that picks a server variant for a mode.
#include <memory>
#include <string>

#include "internal/utils/result.hpp"
#include "udpgw/config.hpp"

namespace udpgw {

class UDPGateway {
 public:
  virtual ~UDPGateway() = default;
  // Stops the server and releases its listening socket.
  virtual utils::Status Close() = 0;
  // Listens on "host:port" and serves until Close; returns a failure to
  // listen, or no error after Close. Blocks its caller.
  virtual utils::Status ListenAndServe(const std::string& addr) = 0;
};

using GatewayPtr = std::shared_ptr<UDPGateway>;

// A platform factory builds the server for any mode (the portable one
// included) from a config whose defaults are already applied.
using PlatformFactoryFn = utils::Result<GatewayPtr> (*)(ServerMode mode, const ServerConfig& cfg);

// The factory registered for this build, or nullptr when only the portable
// server exists (see platform_factory.cpp).
PlatformFactoryFn PlatformFactory();

// New applies the defaults and hands (mode, config) to the platform factory.
// Without one, "portable" and "auto" give the portable server and every other
// mode fails with: udpgw: server mode "<word>" requires Linux.
utils::Result<GatewayPtr> New(ServerMode mode, ServerConfig cfg);

}  // namespace udpgw

/*
 * Creates the gateway server for a mode, filling in the config's defaults first so that a platform
 * factory and the portable fallback both get them.
 */
#include "udpgw/gateway.hpp"

#include "internal/utils/format.hpp"
#include "udpgw/server.hpp"

namespace udpgw {

utils::Result<GatewayPtr> New(ServerMode mode, ServerConfig cfg) {
  cfg.applyDefaults();
  if (PlatformFactoryFn factory = PlatformFactory()) return factory(mode, cfg);
  if (mode == ServerMode::Portable || mode == ServerMode::Auto) {
    return GatewayPtr(NewServer(cfg));
  }
  return utils::Error("udpgw: server mode " + utils::Quote(String(mode)) + " requires Linux");
}

}  // namespace udpgw

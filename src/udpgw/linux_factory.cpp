/*
 * Picks the server constructor for a mode and hands the config on unchanged; an error from a
 * constructor goes back to the caller as it is.
 */
#include "udpgw/linux_factory.hpp"

#include "udpgw/kernel_server.hpp"
#include "udpgw/parallel_server.hpp"
#include "udpgw/performance_server.hpp"
#include "udpgw/server.hpp"
#include "udpgw/ultra_server.hpp"

namespace udpgw {

utils::Result<GatewayPtr> newForMode(ServerMode mode, const ServerConfig& cfg) {
  switch (mode) {
    case ServerMode::Portable:
      return GatewayPtr(NewServer(cfg));
    case ServerMode::Kernel:
      return NewKernelServer(cfg);
    case ServerMode::Parallel:
      return NewParallelServer(cfg);
    case ServerMode::Ultra:
    case ServerMode::Auto:
      return NewUltraServer(cfg);
    case ServerMode::Performance:
      return NewPerformanceServer(cfg);
  }
  // The switch has no default label, so a value without a case ends up here.
  return utils::Error("unknown server mode: " + String(mode));
}

}  // namespace udpgw

#pragma once
// The Linux platform factory: every server mode, the epoll ones included.
#include "udpgw/gateway.hpp"

namespace udpgw {

// "portable": the portable server; "kernel", "parallel", "ultra" and
// "performance" their epoll servers; "auto" the ultra server. Any other value
// fails with "unknown server mode: unknown". The config's defaults are
// already applied.
utils::Result<GatewayPtr> newForMode(ServerMode mode, const ServerConfig& cfg);

}  // namespace udpgw

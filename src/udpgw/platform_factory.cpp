// The registration point of platform-specific gateway servers. A build that
// has servers beyond the portable one returns its factory here; New then
// hands every mode to it. This build is for Linux: every mode is available.
#include "udpgw/gateway.hpp"
#include "udpgw/linux_factory.hpp"

namespace udpgw {

PlatformFactoryFn PlatformFactory() { return &newForMode; }

}  // namespace udpgw

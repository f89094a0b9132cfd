// The registration point of platform-specific gateway servers. A build that
// has servers beyond the portable one returns its factory here; New then
// hands every mode to it.
#include "udpgw/gateway.hpp"

namespace udpgw {

PlatformFactoryFn PlatformFactory() { return nullptr; }

}  // namespace udpgw

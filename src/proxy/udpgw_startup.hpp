#pragma once
// Start-up of the UDP gateway servers from the configuration file's udpgw_*
// keys: one server per gateway port on the gateway address, in the
// configured mode, falling back to the portable server where the mode is not
// available. The servers live as long as the process.
#include <string>
#include <vector>

#include "config/config.hpp"
#include "udpgw/config.hpp"

namespace proxy {

// The gateway settings: each key's value, or its default when it is 0
// (negative values pass unchanged); UDPMTU 65520; udpgw_dns resolved as
// "<udpgw_dns>:53" unless it is empty or "8.8.8.8" (then, or when it does not
// resolve, the gateway's own fallback applies). May block on name resolution.
udpgw::ServerConfig buildUDPGWConfig(const config::Config& cfg);

// Lower-cased "portable", "kernel", "parallel", "ultra" or "performance"
// select that mode; anything else (the empty text included) selects auto.
udpgw::ServerMode parseUDPGWMode(const std::string& text);

// The gateway ports used when udpgw_ports is empty: 7000 to 8000 in steps of 100.
std::vector<int> defaultUDPGWPorts();

// Starts the gateway servers and returns. When cfg.UDPGWPorts is empty it is
// first set to defaultUDPGWPorts() (the channel handlers read it later).
// Call before the configuration is shared with other threads.
void startUDPGWAll(config::Config& cfg);

}  // namespace proxy

/*
 * Fills in unset server settings, picks the DNS target, names the modes and routes log lines.
 * Defaults are written into the object itself, so they must be applied before its limits are read.
 */
#include "udpgw/config.hpp"

#include <cstdarg>
#include <cstdio>

#include "internal/utils/format.hpp"
#include "internal/utils/log.hpp"

namespace udpgw {

void ServerConfig::applyDefaults() {
  using namespace std::chrono_literals;
  if (UDPMTU == 0) UDPMTU = kDefaultUDPMTU;
  if (MaxClients == 0) MaxClients = 3;
  if (MaxConnectionsPerClient == 0) MaxConnectionsPerClient = 256;
  if (ClientDisconnectTimeout == ClientDisconnectTimeout.zero()) ClientDisconnectTimeout = 60s;
  if (ClientSocketSendBuffer == 0) ClientSocketSendBuffer = 1048576;
}

UDPAddr ServerConfig::dnsFallback() const {
  if (DNSAddr) return *DNSAddr;
  return UDPAddr::V4({8, 8, 8, 8}, 53);
}

std::string String(ServerMode mode) {
  switch (mode) {
    case ServerMode::Portable: return "portable";
    case ServerMode::Kernel: return "kernel";
    case ServerMode::Parallel: return "parallel";
    case ServerMode::Ultra: return "ultra";
    case ServerMode::Performance: return "performance";
    case ServerMode::Auto: return "auto";
  }
  // Reached only by a value outside the enumerators, such as static_cast<ServerMode>(9).
  return "unknown";
}

void Logf(const ServerConfig& cfg, const char* tag, const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  // Formatted once, before the destination is chosen, because args may only be consumed between
  // va_start and va_end.
  std::string message = utils::VFormat(fmt, args);
  va_end(args);
  if (cfg.Logger) {
    cfg.Logger(message);
    return;
  }
  std::string line(tag);
  line.push_back(' ');
  line.append(message);
  utils::Log(line);
}

}  // namespace udpgw

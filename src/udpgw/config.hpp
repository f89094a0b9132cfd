#pragma once
// The gateway's settings record, its server modes and the log helper every
// server variant shares. Each port runs a server of its own, so every limit
// here holds per port.
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "udpgw/addr.hpp"

namespace udpgw {

// Where a server's log lines go when set (one call per line, no tag added).
using LogSink = std::function<void(std::string_view line)>;

// Passed by value; every constructor applies the defaults to its own copy,
// so callers may leave fields at zero.
struct ServerConfig {
  int UDPMTU = 0;                   // largest UDP payload in one frame; default 65520
  int MaxClients = 0;               // gateway clients at once; default 3
  int MaxConnectionsPerClient = 0;  // UDP flows per client; default 256
  std::chrono::nanoseconds ClientDisconnectTimeout{0};  // idle limit; default 60 s
  int ClientSocketSendBuffer = 0;  // client socket buffer bytes; default 1048576; < 1 keeps the system's
  std::optional<UDPAddr> DNSAddr;  // target of DNS-flagged frames; absent: 8.8.8.8:53
  LogSink Logger;                  // absent: the process logger with the variant's tag

  // Replaces each zero field by its default; other values, negative ones
  // included, are kept.
  void applyDefaults();
  // The configured DNSAddr, else 8.8.8.8 port 53.
  UDPAddr dnsFallback() const;
};

inline constexpr int kDefaultUDPMTU = 65520;

enum class ServerMode : int {
  Portable = 0,
  Kernel = 1,
  Parallel = 2,
  Ultra = 3,
  Performance = 4,
  Auto = 5,
};

// "portable", "kernel", "parallel", "ultra", "performance", "auto"; any
// other value "unknown".
std::string String(ServerMode mode);

// Writes one log line for a server: to cfg.Logger when set, otherwise to the
// process logger as "<tag> <message>".
void Logf(const ServerConfig& cfg, const char* tag, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));

}  // namespace udpgw

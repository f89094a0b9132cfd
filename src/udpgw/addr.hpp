#pragma once
// UDPAddr: an IP address and a UDP port, the address type of the gateway's
// frames and flows. IPv4 addresses are held in their IPv4-mapped IPv6 form
// (::ffff:a.b.c.d), so an IPv4 address and its mapped form compare equal.
#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "internal/utils/result.hpp"

namespace udpgw {

// Splits "host:port" (IPv6 hosts in brackets: "[::1]:53") into host and port
// texts; an IPv6 host without brackets is "too many colons in address".
utils::Result<std::pair<std::string, std::string>> SplitHostPort(const std::string& text);
// A decimal port 0-65535.
std::optional<uint16_t> ParsePort(const std::string& text);

struct UDPAddr {
  std::array<uint8_t, 16> ip{};  // network order; IPv4 as ::ffff:a.b.c.d
  uint16_t port = 0;             // host order

  static UDPAddr V4(const std::array<uint8_t, 4>& a, uint16_t port);
  static UDPAddr V6(const std::array<uint8_t, 16>& a, uint16_t port);

  // True for an IPv4 address (always stored mapped).
  bool IsV4() const;
  // The 4 IPv4 bytes; only meaningful when IsV4().
  std::array<uint8_t, 4> V4Bytes() const;

  // "1.2.3.4:53" or "[2001:db8::1]:53".
  std::string String() const;

  // The socket address to connect or bind to: AF_INET for IPv4 (and mapped)
  // addresses, AF_INET6 otherwise. Returns the length written into `out`.
  socklen_t ToSockaddr(sockaddr_storage& out) const;
  // From an AF_INET or AF_INET6 socket address; nullopt for other families.
  static std::optional<UDPAddr> FromSockaddr(const sockaddr* sa, socklen_t len);

  // Parses a numeric "ip:port" or "[ipv6]:port" text; nullopt otherwise.
  static std::optional<UDPAddr> ParseNumeric(const std::string& text);

  friend bool operator==(const UDPAddr&, const UDPAddr&) = default;
};

}  // namespace udpgw

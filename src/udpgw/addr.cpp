/*
 * Converts UDP addresses between text, socket structures and one internal form. That form is 16
 * bytes plus a port in host byte order, with IPv4 held as an IPv4-mapped IPv6 address, so both
 * families share one layout and the prefix alone tells them apart. Text is split into host and
 * port, then each part is checked; network byte order for the port appears only in the socket
 * structures.
 */
#include "udpgw/addr.hpp"

#include <arpa/inet.h>

#include <cstring>

namespace udpgw {

namespace {

constexpr std::array<uint8_t, 12> kV4MappedPrefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

}  // namespace

// "[::1]:53" has its bracket at index 4 and gives "::1" and "53". An unbracketed "::1:53" is
// refused, as its host part still holds colons. Either part may come back empty; the callers'
// checks on it decide.
utils::Result<std::pair<std::string, std::string>> SplitHostPort(const std::string& text) {
  if (!text.empty() && text.front() == '[') {
    auto close = text.find(']');
    if (close == std::string::npos) return utils::Error("missing ']' in address");
    if (close + 1 >= text.size() || text[close + 1] != ':') return utils::Error("missing port in address");
    return std::make_pair(text.substr(1, close - 1), text.substr(close + 2));
  }
  auto colon = text.rfind(':');
  if (colon == std::string::npos) return utils::Error("missing port in address");
  std::string host = text.substr(0, colon);
  if (host.find(':') != std::string::npos) return utils::Error("too many colons in address");
  return std::make_pair(host, text.substr(colon + 1));
}

// Five digits at most keep the sum at or below 99999, so it cannot overflow before the range test.
// "00053" gives 53 and "0" is accepted, while "65536", signs and spaces are refused.
std::optional<uint16_t> ParsePort(const std::string& text) {
  if (text.empty() || text.size() > 5) return std::nullopt;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > 65535) return std::nullopt;
  return static_cast<uint16_t>(value);
}

UDPAddr UDPAddr::V4(const std::array<uint8_t, 4>& a, uint16_t port) {
  UDPAddr out;
  std::memcpy(out.ip.data(), kV4MappedPrefix.data(), kV4MappedPrefix.size());
  std::memcpy(out.ip.data() + 12, a.data(), 4);
  out.port = port;
  return out;
}

UDPAddr UDPAddr::V6(const std::array<uint8_t, 16>& a, uint16_t port) {
  UDPAddr out;
  out.ip = a;
  out.port = port;
  return out;
}

// Goes by the bytes alone, so an address built by V6 from a mapped value counts as IPv4 too.
bool UDPAddr::IsV4() const {
  return std::memcmp(ip.data(), kV4MappedPrefix.data(), kV4MappedPrefix.size()) == 0;
}

std::array<uint8_t, 4> UDPAddr::V4Bytes() const {
  return {ip[12], ip[13], ip[14], ip[15]};
}

std::string UDPAddr::String() const {
  char text[INET6_ADDRSTRLEN] = {};
  if (IsV4()) {
    inet_ntop(AF_INET, ip.data() + 12, text, sizeof text);
    return std::string(text) + ":" + std::to_string(port);
  }
  inet_ntop(AF_INET6, ip.data(), text, sizeof text);
  return "[" + std::string(text) + "]:" + std::to_string(port);
}

// Returns the length that belongs to the chosen family, to be passed on with the structure.
// Clearing it first leaves the IPv6 flow and scope fields at zero, as UDPAddr holds neither.
socklen_t UDPAddr::ToSockaddr(sockaddr_storage& out) const {
  std::memset(&out, 0, sizeof out);
  if (IsV4()) {
    auto* sin = reinterpret_cast<sockaddr_in*>(&out);
    sin->sin_family = AF_INET;
    sin->sin_port = htons(port);
    std::memcpy(&sin->sin_addr, ip.data() + 12, 4);
    return sizeof(sockaddr_in);
  }
  auto* sin6 = reinterpret_cast<sockaddr_in6*>(&out);
  sin6->sin6_family = AF_INET6;
  sin6->sin6_port = htons(port);
  std::memcpy(&sin6->sin6_addr, ip.data(), 16);
  return sizeof(sockaddr_in6);
}

std::optional<UDPAddr> UDPAddr::FromSockaddr(const sockaddr* sa, socklen_t len) {
  if (sa == nullptr) return std::nullopt;
  if (sa->sa_family == AF_INET && len >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
    const auto* sin = reinterpret_cast<const sockaddr_in*>(sa);
    std::array<uint8_t, 4> a;
    std::memcpy(a.data(), &sin->sin_addr, 4);
    return V4(a, ntohs(sin->sin_port));
  }
  // An IPv4 peer seen through an IPv6 socket arrives in mapped form and ends up with the same
  // bytes as V4 would give.
  if (sa->sa_family == AF_INET6 && len >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
    const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(sa);
    std::array<uint8_t, 16> a;
    std::memcpy(a.data(), &sin6->sin6_addr, 16);
    return V6(a, ntohs(sin6->sin6_port));
  }
  return std::nullopt;
}

std::optional<UDPAddr> UDPAddr::ParseNumeric(const std::string& text) {
  auto parts = SplitHostPort(text);
  if (!parts.ok()) return std::nullopt;
  auto port = ParsePort(parts->second);
  if (!port) return std::nullopt;
  const std::string& host = parts->first;
  std::array<uint8_t, 4> a4;
  if (inet_pton(AF_INET, host.c_str(), a4.data()) == 1) return V4(a4, *port);
  std::array<uint8_t, 16> a6;
  if (inet_pton(AF_INET6, host.c_str(), a6.data()) == 1) return V6(a6, *port);
  return std::nullopt;
}

}  // namespace udpgw

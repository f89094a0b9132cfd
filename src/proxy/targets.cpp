/*
 * Decides whether a tunnel may dial an address, by comparing everything as 16-byte IPv6 values. A
 * comma-separated list is parsed once into address and port pairs, with host names resolved at
 * that moment, so later DNS changes go unseen. A dial check then converts its socket address the
 * same way, passes whatever is not local, and looks the rest up among those pairs.
 */
#include "proxy/targets.hpp"

#include <arpa/inet.h>
#include <netdb.h>

#include <cstdlib>
#include <cstring>

#include "internal/utils/format.hpp"
#include "internal/utils/log.hpp"

namespace proxy {

namespace {

constexpr std::array<uint8_t, 12> kMappedPrefix{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

// The address as 16 bytes (IPv4 mapped) and its port.
std::array<uint8_t, 16> AddressBytes(const sockaddr_storage& ss, int* port) {
  // A family other than IPv4 or IPv6 leaves all zeros, which equals :: and so counts as local.
  std::array<uint8_t, 16> out{};
  if (ss.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(ss);
    std::memcpy(out.data(), kMappedPrefix.data(), kMappedPrefix.size());
    std::memcpy(out.data() + 12, &in.sin_addr, 4);
    // Ports are kept in host order, as ParsePort yields them, so that Allows can compare the two.
    if (port) *port = ntohs(in.sin_port);
  } else if (ss.ss_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(ss);
    std::memcpy(out.data(), &in6.sin6_addr, 16);
    if (port) *port = ntohs(in6.sin6_port);
  }
  return out;
}

bool IsMapped(const std::array<uint8_t, 16>& ip) {
  return std::memcmp(ip.data(), kMappedPrefix.data(), kMappedPrefix.size()) == 0;
}

bool IsLocal(const std::array<uint8_t, 16>& ip) {
  if (IsMapped(ip)) {
    const uint8_t a = ip[12], b = ip[13];
    return a == 127 || a == 0 || (a == 169 && b == 254);
  }
  static constexpr std::array<uint8_t, 16> kAny{};
  static constexpr std::array<uint8_t, 16> kLoopback{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  if (ip == kAny || ip == kLoopback) return true;
  // The mask keeps the top two bits of the second byte: febf:: matches (0xbf & 0xc0 = 0x80),
  // fec0:: does not (0xc0).
  return ip[0] == 0xfe && (ip[1] & 0xc0) == 0x80;  // fe80::/10
}

bool ParsePort(std::string_view text, int& port) {
  if (text == "*") {
    port = 0;
    return true;
  }
  // Five digits at most keep v within 99999, so the sum cannot overflow before the range check.
  if (text.empty() || text.size() > 5) return false;
  int v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  if (v < 1 || v > 65535) return false;
  port = v;
  return true;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Every address `host` stands for: a literal, or what the resolver gives.
std::vector<std::array<uint8_t, 16>> HostAddresses(std::string host) {
  std::vector<std::array<uint8_t, 16>> out;
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.empty()) return out;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // One socket type keeps the resolver from repeating each address for every type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  // A failed lookup returns an empty list, which Parse treats as a rejected entry.
  if (getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0) return out;
  for (addrinfo* a = res; a; a = a->ai_next) {
    sockaddr_storage ss{};
    std::memcpy(&ss, a->ai_addr, a->ai_addrlen);
    out.push_back(AddressBytes(ss, nullptr));
  }
  freeaddrinfo(res);
  return out;
}

}  // namespace

bool IsServerLocalAddress(const sockaddr_storage& addr) { return IsLocal(AddressBytes(addr, nullptr)); }

TargetPolicy TargetPolicy::Parse(std::string_view allowed, std::vector<std::string>* rejected) {
  TargetPolicy policy;
  while (!allowed.empty()) {
    const auto comma = allowed.find(',');
    const std::string_view item = Trim(allowed.substr(0, comma));
    allowed = comma == std::string_view::npos ? std::string_view{} : allowed.substr(comma + 1);
    if (item.empty()) continue;
    // Splitting at the last colon keeps IPv6 hosts whole: "[::1]:8080" gives "[::1]" and 8080.
    const auto colon = item.rfind(':');
    int port = 0;
    std::vector<std::array<uint8_t, 16>> ips;
    if (colon != std::string_view::npos && ParsePort(item.substr(colon + 1), port)) {
      ips = HostAddresses(std::string(item.substr(0, colon)));
    }
    if (ips.empty()) {
      if (rejected) rejected->emplace_back(item);
      continue;
    }
    // A name with several addresses opens each one on the same port.
    for (const auto& ip : ips) policy.open_.push_back({ip, port});
  }
  return policy;
}

TargetPolicy TargetPolicy::FromEnvironment() {
  const char* v = std::getenv("LUMO_TUNNEL_LOCAL_TARGETS");
  if (v == nullptr || *v == '\0') return {};
  std::vector<std::string> rejected;
  TargetPolicy policy = Parse(v, &rejected);
  for (const auto& item : rejected) {
    utils::Logf("[SSH] LUMO_TUNNEL_LOCAL_TARGETS: entrada inválida ignorada: %s",
                utils::Quote(utils::CutForLog(item)).c_str());
  }
  return policy;
}

bool TargetPolicy::Allows(const sockaddr_storage& addr) const {
  int port = 0;
  const auto ip = AddressBytes(addr, &port);
  // The list only opens local addresses; it never narrows access to others.
  if (!IsLocal(ip)) return true;
  for (const auto& e : open_) {
    if (e.ip == ip && (e.port == 0 || e.port == port)) return true;
  }
  return false;
}

}  // namespace proxy

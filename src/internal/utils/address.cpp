/*
 * Splits address texts and reduces them to the key used for counting. AddressKey takes the host
 * from HostOf, which chains SplitHostPort and UnmapAddress, and then parses IPv6 forms into bytes.
 * The functions share no mutable state, and text that does not parse is passed along rather than
 * reported as an error.
 */
#include "internal/utils/address.hpp"

#include <arpa/inet.h>

#include <cctype>
#include <cstring>

namespace utils {

namespace {

// Only s is folded, so prefix must be given in lower case.
bool StartsWithFold(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(s[i])) != prefix[i]) return false;
  }
  return true;
}

}  // namespace

std::pair<std::string, std::string> SplitHostPort(std::string_view address) {
  const std::string whole(address);
  if (!address.empty() && address.front() == '[') {
    const auto close = address.find(']');
    // The closing bracket must be followed by a colon: "[::1]:22" splits into "::1" and "22".
    if (close == std::string_view::npos || close + 1 >= address.size() || address[close + 1] != ':') {
      return {whole, ""};
    }
    if (address.find_first_of("[]", close + 1) != std::string_view::npos) return {whole, ""};
    return {std::string(address.substr(1, close - 1)), std::string(address.substr(close + 2))};
  }
  const auto colon = address.rfind(':');
  if (colon == std::string_view::npos) return {whole, ""};
  const std::string_view host = address.substr(0, colon);
  // A second ':' is a bare IPv6 address; brackets here are garbage.
  if (host.find_first_of(":[]") != std::string_view::npos) return {whole, ""};
  return {std::string(host), std::string(address.substr(colon + 1))};
}

std::string UnmapAddress(std::string_view ip) {
  static constexpr std::string_view kPrefix = "::ffff:";
  // The dot test admits only the dotted form; the hexadecimal one is left to AddressKey, which
  // compares bytes.
  if (ip.size() > kPrefix.size() && StartsWithFold(ip, kPrefix) && ip.find('.') != std::string_view::npos) {
    return std::string(ip.substr(kPrefix.size()));
  }
  return std::string(ip);
}

std::string HostOf(std::string_view address) { return UnmapAddress(SplitHostPort(address).first); }

std::string AddressKey(std::string_view address) {
  std::string host = HostOf(address);
  // A host without a colon, such as an IPv4 address, skips this block and is returned as text.
  if (host.find(':') != std::string::npos && host.size() < INET6_ADDRSTRLEN) {
    // A zone ("fe80::1%eth0") names the link, not the address: left out.
    std::string bare = host.substr(0, host.find('%'));
    unsigned char bytes[16];
    if (inet_pton(AF_INET6, bare.c_str(), bytes) == 1) {
      // IPv4-compatible forms the text check above did not catch
      // ("::ffff:0102:0304") count as their IPv4 address.
      static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
      char text[INET6_ADDRSTRLEN];
      if (std::memcmp(bytes, kMapped, sizeof kMapped) == 0) {
        if (inet_ntop(AF_INET, bytes + 12, text, sizeof text)) return text;
      }
      // Clears the lower 64 bits so that all addresses of one /64 print alike: "2001:db8::5" and
      // "2001:db8::9" both give "2001:db8::/64".
      std::memset(bytes + 8, 0, 8);
      if (inet_ntop(AF_INET6, bytes, text, sizeof text)) return std::string(text) + "/64";
    }
  }
  // Bounds the key's size for arbitrary text.
  if (host.size() > kMaxAddressKey) host.resize(kMaxAddressKey);
  return host;
}

}  // namespace utils

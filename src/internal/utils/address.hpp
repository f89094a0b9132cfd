#pragma once
// Client and peer addresses as text: the one place that splits "host:port",
// unmaps IPv4-mapped IPv6 addresses and decides the key a client counts
// under in the per-address counters.
#include <string>
#include <string_view>
#include <utility>

namespace utils {

// SplitHostPort cuts "host:port", "[v6]:port" or a bare host into the host
// (brackets removed) and the port ("" when there is none). A bare IPv6
// address ("::1", more than one ':') is all host; text that does not split
// cleanly ("[::1]", "[a]b:1") is returned whole as the host.
std::pair<std::string, std::string> SplitHostPort(std::string_view address);

// HostOf is SplitHostPort's host, an IPv4-mapped IPv6 address
// ("::ffff:1.2.3.4") given in its IPv4 form.
std::string HostOf(std::string_view address);

// UnmapAddress gives an IPv4-mapped IPv6 address in its IPv4 form; any
// other text unchanged.
std::string UnmapAddress(std::string_view ip);

// AddressKey is the key a client address (with or without a port) counts
// under in every per-address counter: an IPv4 address (mapped or not) as
// itself, an IPv6 address as its /64 ("2001:db8:1:2::/64"), since one
// subscriber holds a whole /64 and may pick any address in it. Text that is
// no address is kept as HostOf gives it, cut at kMaxAddressKey bytes.
std::string AddressKey(std::string_view address);

inline constexpr std::size_t kMaxAddressKey = 64;

}  // namespace utils

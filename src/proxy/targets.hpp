#pragma once
// Which direct-tcpip targets a tunnel may reach. A customer's channel never
// reaches the server itself: loopback (127.0.0.0/8, ::1), link-local
// (169.254.0.0/16, fe80::/10, where cloud metadata services answer) and the
// unspecified addresses (0.0.0.0/8, ::) are refused like a failed dial,
// unless the operator lists the target in LUMO_TUNNEL_LOCAL_TARGETS. The
// UDP-gateway ports are handed to the gateway before any of this is asked.
#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace proxy {

// True for an address of the server's own: loopback, link-local or
// unspecified (IPv4-mapped IPv6 forms included).
bool IsServerLocalAddress(const sockaddr_storage& addr);

class TargetPolicy {
 public:
  // Refuses every local target.
  TargetPolicy() = default;

  // `allowed`: comma-separated "host:port" entries; host is an address
  // ("127.0.0.1", "[::1]") or a name resolved now ("localhost"), port a
  // number or "*". Malformed entries go to `rejected` and are left out.
  static TargetPolicy Parse(std::string_view allowed, std::vector<std::string>* rejected = nullptr);

  // LUMO_TUNNEL_LOCAL_TARGETS, its rejected entries logged.
  static TargetPolicy FromEnvironment();

  // Whether a channel may be dialled to `addr` (its port included).
  bool Allows(const sockaddr_storage& addr) const;

 private:
  struct Entry {
    std::array<uint8_t, 16> ip{};  // IPv4 kept as ::ffff:a.b.c.d
    int port = 0;                  // 0: any port
  };
  std::vector<Entry> open_;
};

}  // namespace proxy

#pragma once
// The tunnel part of the configuration file as the administrator edits it:
// the fifteen keys it shows, the checks of a replacement and how one is laid
// over the file's record.
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/config.hpp"
#include "internal/utils/result.hpp"

namespace admin {

// The keys of a replacement that were present (absent ones keep the file's
// value).
struct VPNPatch {
  std::optional<std::string> status_line, bind_addr, ssh_host, udpgw_addr, udpgw_dns, udpgw_mode;
  std::optional<std::vector<int>> proxy_ports, udpgw_ports;
  std::optional<int> ssh_port, udpgw_max_clients, udpgw_max_conns, udpgw_timeout, udpgw_buffer, stunnel_port;
  std::optional<bool> stunnel_enabled;
};

// The error codes of DecodeVPNPatch.
inline constexpr const char* kPayloadInvalido = "payload";  // not an object of the right types
inline constexpr const char* kValorInvalido = "valor";      // message: the key whose value is refused

// DecodeVPNPatch reads the request body: a JSON object whose known keys hold
// the right JSON types (integers within 32 bits; null counts as absent), then
// checks each present value: ports 1..65535 (both lists, ssh_port,
// stunnel_port), status_line printable ASCII, bind_addr and udpgw_addr IP
// addresses, udpgw_dns and ssh_host an IP address or host name, udpgw_mode
// one of the gateway's mode words in any letter case.
utils::Result<VPNPatch> DecodeVPNPatch(const std::string& body);

// ApplyVPNPatch sets each present key; an empty port list keeps the file's.
void ApplyVPNPatch(const VPNPatch& patch, config::Config& cfg);

// The fifteen keys of the record, in the answer's order.
nlohmann::ordered_json VPNConfigJSON(const config::Config& cfg);

// ModoValido: one of "portable", "kernel", "parallel", "ultra",
// "performance", "auto", in any letter case.
bool ModoValido(const std::string& word);

// IsIP: an IPv4 or IPv6 address literal. IsHostName: a DNS name of letters,
// digits and hyphens (labels 1..63, whole name up to 253).
bool IsIP(const std::string& text);
bool IsHostName(const std::string& text);

}  // namespace admin

/*
 * Checks an administrator's edit of the tunnel configuration and lays it over the loaded record.
 * DecodeVPNPatch parses the body, the Read* helpers fill a VPNPatch by JSON type, and FirstRefused
 * then judges the values, so a patch that comes out has passed both stages. ApplyVPNPatch copies
 * the present keys into the record without checking them again, and VPNConfigJSON renders a record
 * under the same key names. Nothing here touches the file or keeps state; loading, locking and
 * saving are the caller's work.
 */
#include "web/routers/admin/vpn_rules.hpp"

#include <arpa/inet.h>

#include <climits>

#include "internal/utils/format.hpp"
#include "udpgw/config.hpp"

namespace admin {

namespace {

using json = nlohmann::json;

utils::Error Payload() { return utils::Error("payload inválido", kPayloadInvalido); }
// The message is the bare key, which SetVPNConfig appends to its own text.
utils::Error Refused(const std::string& key) { return utils::Error(key, kValorInvalido); }

// The unsigned case comes first because is_number_integer is also true for unsigned values, and a
// huge one read as signed would wrap. 2147483647 passes and 2147483648 does not; a number written
// with a fraction, such as 80.0, is a float and is refused.
bool ReadInt(const json& v, int& out) {
  if (v.is_number_unsigned()) {
    auto n = v.get<std::uint64_t>();
    if (n > static_cast<std::uint64_t>(INT_MAX)) return false;
    out = static_cast<int>(n);
    return true;
  }
  if (v.is_number_integer()) {
    auto n = v.get<std::int64_t>();
    if (n < INT_MIN || n > INT_MAX) return false;
    out = static_cast<int>(n);
    return true;
  }
  return false;
}

// Each Read* leaves `out` empty for an absent or null key; false on a wrong type.
bool ReadText(const json& doc, const char* key, std::optional<std::string>& out) {
  auto it = doc.find(key);
  if (it == doc.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

bool ReadNumber(const json& doc, const char* key, std::optional<int>& out) {
  auto it = doc.find(key);
  if (it == doc.end() || it->is_null()) return true;
  int n = 0;
  if (!ReadInt(*it, n)) return false;
  out = n;
  return true;
}

bool ReadFlag(const json& doc, const char* key, std::optional<bool>& out) {
  auto it = doc.find(key);
  if (it == doc.end() || it->is_null()) return true;
  if (!it->is_boolean()) return false;
  out = it->get<bool>();
  return true;
}

// The list is handed over only once each item has been read, so one bad item leaves `out` empty.
// An empty array does count as present, unlike null; ApplyVPNPatch deals with that case.
bool ReadList(const json& doc, const char* key, std::optional<std::vector<int>>& out) {
  auto it = doc.find(key);
  if (it == doc.end() || it->is_null()) return true;
  if (!it->is_array()) return false;
  std::vector<int> list;
  for (const auto& item : *it) {
    int n = 0;
    if (!ReadInt(item, n)) return false;
    list.push_back(n);
  }
  out = std::move(list);
  return true;
}

bool PortOK(int p) { return p >= 1 && p <= 65535; }

// Accepts blank to tilde, so line breaks and other control characters are refused, as are accented
// letters, whose UTF-8 bytes lie above 0x7E. Empty text passes.
bool Printable(const std::string& s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c > 0x7E) return false;
  }
  return true;
}

// The first present key whose value is refused, in the file's key order.
std::optional<std::string> FirstRefused(const VPNPatch& p) {
  // Each test looks at presence first, so an absent key is not refused. Only the first bad key is
  // reported: with ssh_port 0 and stunnel_port 0 the answer names ssh_port.
  if (p.status_line && !Printable(*p.status_line)) return "status_line";
  if (p.bind_addr && !IsIP(*p.bind_addr)) return "bind_addr";
  if (p.proxy_ports) {
    for (int port : *p.proxy_ports) {
      if (!PortOK(port)) return "proxy_ports";
    }
  }
  // The address test is needed beside the name test because an IPv6 literal such as "::1" has
  // colons, which IsHostName refuses.
  if (p.ssh_host && !IsIP(*p.ssh_host) && !IsHostName(*p.ssh_host)) return "ssh_host";
  if (p.ssh_port && !PortOK(*p.ssh_port)) return "ssh_port";
  if (p.udpgw_addr && !IsIP(*p.udpgw_addr)) return "udpgw_addr";
  if (p.udpgw_ports) {
    for (int port : *p.udpgw_ports) {
      if (!PortOK(port)) return "udpgw_ports";
    }
  }
  if (p.udpgw_dns && !IsIP(*p.udpgw_dns) && !IsHostName(*p.udpgw_dns)) return "udpgw_dns";
  if (p.udpgw_mode && !ModoValido(*p.udpgw_mode)) return "udpgw_mode";
  if (p.stunnel_port && !PortOK(*p.stunnel_port)) return "stunnel_port";
  return std::nullopt;
}

}  // namespace

bool IsIP(const std::string& text) {
  // Sixteen bytes hold an IPv6 address, the larger of the two forms. The parsed bytes are thrown
  // away; just the return value 1, a valid literal, matters.
  unsigned char buf[16];
  return ::inet_pton(AF_INET, text.c_str(), buf) == 1 || ::inet_pton(AF_INET6, text.c_str(), buf) == 1;
}

bool IsHostName(const std::string& text) {
  if (text.empty() || text.size() > 253) return false;
  for (const auto& label : utils::Split(text, '.')) {
    // The empty test must stay ahead of front() and back(), which need at least one character.
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    // Going through unsigned char keeps bytes above 0x7F from reaching isalnum as negative values,
    // for which it is undefined.
    for (unsigned char c : label) {
      if (!std::isalnum(c) && c != '-') return false;
    }
  }
  return true;
}

bool ModoValido(const std::string& word) {
  std::string lower = utils::ToLower(word);
  // Walks the enumeration by number, so it relies on Portable being the first mode, Auto the last,
  // and the values between having no gaps. A mode added outside those bounds would be refused
  // here. The word alone is lower-cased, so the names from udpgw::String must be lower case to
  // match.
  for (int m = static_cast<int>(udpgw::ServerMode::Portable); m <= static_cast<int>(udpgw::ServerMode::Auto); ++m) {
    if (lower == udpgw::String(static_cast<udpgw::ServerMode>(m))) return true;
  }
  return false;
}

utils::Result<VPNPatch> DecodeVPNPatch(const std::string& body) {
  // With exceptions switched off, text that is not JSON comes back as a discarded value, which the
  // next line refuses.
  json doc = json::parse(body, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return Payload();
  VPNPatch p;
  // All types are checked before any value. A body with ssh_port 0 and stunnel_port "x" is
  // therefore a payload error and does not name ssh_port. The chain stops at the first wrong type.
  bool ok = ReadText(doc, "status_line", p.status_line) && ReadText(doc, "bind_addr", p.bind_addr) &&
            ReadList(doc, "proxy_ports", p.proxy_ports) && ReadText(doc, "ssh_host", p.ssh_host) &&
            ReadNumber(doc, "ssh_port", p.ssh_port) && ReadText(doc, "udpgw_addr", p.udpgw_addr) &&
            ReadList(doc, "udpgw_ports", p.udpgw_ports) &&
            ReadNumber(doc, "udpgw_max_clients", p.udpgw_max_clients) &&
            ReadNumber(doc, "udpgw_max_conns", p.udpgw_max_conns) &&
            ReadNumber(doc, "udpgw_timeout", p.udpgw_timeout) && ReadNumber(doc, "udpgw_buffer", p.udpgw_buffer) &&
            ReadText(doc, "udpgw_dns", p.udpgw_dns) && ReadText(doc, "udpgw_mode", p.udpgw_mode) &&
            ReadFlag(doc, "stunnel_enabled", p.stunnel_enabled) && ReadNumber(doc, "stunnel_port", p.stunnel_port);
  if (!ok) return Payload();
  if (auto bad = FirstRefused(p)) return Refused(*bad);
  return p;
}

// Expects a patch from DecodeVPNPatch, since it checks nothing itself. With ssh_port 2222 and an
// empty proxy_ports, the port changes and the old list stays.
void ApplyVPNPatch(const VPNPatch& p, config::Config& cfg) {
  if (p.status_line) cfg.StatusLine = *p.status_line;
  if (p.bind_addr) cfg.BindAddr = *p.bind_addr;
  if (p.proxy_ports && !p.proxy_ports->empty()) cfg.ProxyPorts = *p.proxy_ports;
  if (p.ssh_host) cfg.SSHHost = *p.ssh_host;
  if (p.ssh_port) cfg.SSHPort = *p.ssh_port;
  if (p.udpgw_addr) cfg.UDPGWAddr = *p.udpgw_addr;
  if (p.udpgw_ports && !p.udpgw_ports->empty()) cfg.UDPGWPorts = *p.udpgw_ports;
  if (p.udpgw_max_clients) cfg.UDPGWMaxClients = *p.udpgw_max_clients;
  if (p.udpgw_max_conns) cfg.UDPGWMaxConns = *p.udpgw_max_conns;
  if (p.udpgw_timeout) cfg.UDPGWTimeout = *p.udpgw_timeout;
  if (p.udpgw_buffer) cfg.UDPGWBuffer = *p.udpgw_buffer;
  if (p.udpgw_dns) cfg.UDPGWDNS = *p.udpgw_dns;
  if (p.udpgw_mode) cfg.UDPGWMode = *p.udpgw_mode;
  // Tests whether the key was sent, not its value, so an explicit false does switch the flag off.
  if (p.stunnel_enabled) cfg.StunnelEnabled = *p.stunnel_enabled;
  if (p.stunnel_port) cfg.StunnelPort = *p.stunnel_port;
}

// The names must match those read in DecodeVPNPatch, so that a client can send back what it was
// shown. A new key needs a field in VPNPatch, a reader there, a line in ApplyVPNPatch and one
// here.
nlohmann::ordered_json VPNConfigJSON(const config::Config& cfg) {
  nlohmann::ordered_json j;
  j["status_line"] = cfg.StatusLine;
  j["bind_addr"] = cfg.BindAddr;
  j["proxy_ports"] = cfg.ProxyPorts;
  j["ssh_host"] = cfg.SSHHost;
  j["ssh_port"] = cfg.SSHPort;
  j["udpgw_addr"] = cfg.UDPGWAddr;
  j["udpgw_ports"] = cfg.UDPGWPorts;
  j["udpgw_max_clients"] = cfg.UDPGWMaxClients;
  j["udpgw_max_conns"] = cfg.UDPGWMaxConns;
  j["udpgw_timeout"] = cfg.UDPGWTimeout;
  j["udpgw_buffer"] = cfg.UDPGWBuffer;
  j["udpgw_dns"] = cfg.UDPGWDNS;
  j["udpgw_mode"] = cfg.UDPGWMode;
  j["stunnel_enabled"] = cfg.StunnelEnabled;
  j["stunnel_port"] = cfg.StunnelPort;
  return j;
}

}  // namespace admin

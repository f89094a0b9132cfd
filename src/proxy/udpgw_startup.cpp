/*
 * Turns the configuration into running UDP gateways. startUDPGWAll fills in the port list, derives
 * one settings value and one mode shared by all ports, then takes one of two paths: portable mode
 * with two or more ports hands the whole list to a single MultiServer, and every other case starts
 * one detached thread per port in RunGatewayPort. Name resolution happens once, in
 * buildUDPGWConfig, before any gateway starts. Start errors go to the log, since the caller gets
 * no result.
 */
#include "proxy/udpgw_startup.hpp"

#include <netdb.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <mutex>
#include <thread>

#include "internal/utils/format.hpp"
#include "internal/utils/log.hpp"
#include "internal/utils/no_destructor.hpp"
#include "udpgw/gateway.hpp"
#include "udpgw/multi_server.hpp"
#include "udpgw/server.hpp"

namespace proxy {

namespace {

std::string PortList(const std::vector<int>& ports) {
  std::string out = "[";
  for (size_t i = 0; i < ports.size(); ++i) {
    if (i > 0) out += " ";
    out += std::to_string(ports[i]);
  }
  return out + "]";
}

// Resolves "host:53" for UDP, preferring an IPv4 address.
std::optional<udpgw::UDPAddr> ResolveDNS(const std::string& host) {
  if (host.find(':') != std::string::npos) return std::nullopt;  // "host:53" would be ambiguous
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // With a socket type set, getaddrinfo lists an address once instead of once per type.
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  if (getaddrinfo(host.c_str(), "53", &hints, &res) != 0 || res == nullptr) return std::nullopt;
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> owned(res, freeaddrinfo);
  std::optional<udpgw::UDPAddr> first;
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    auto addr = udpgw::UDPAddr::FromSockaddr(ai->ai_addr, ai->ai_addrlen);
    if (!addr) continue;
    if (addr->IsV4()) return addr;
    // Remembered but not returned yet: for a list of IPv6 then IPv4, the loop goes on and returns
    // the IPv4 entry.
    if (!first) first = addr;
  }
  return first;
}

// Gateways started here are kept for the life of the process.
void KeepForever(std::shared_ptr<udpgw::MultiServer> multi) {
  static utils::NoDestructor<std::mutex> mu;
  static utils::NoDestructor<std::vector<std::shared_ptr<udpgw::MultiServer>>> kept;
  std::lock_guard lock(*mu);
  kept->push_back(std::move(multi));
}

// Body of one port's thread. The arguments are values because the thread outlives the
// startUDPGWAll call that supplied them.
void RunGatewayPort(std::string addr, int port, udpgw::ServerMode mode, udpgw::ServerConfig settings) {
  std::string hostport = addr + ":" + std::to_string(port);
  std::string mode_word = udpgw::String(mode);
  udpgw::GatewayPtr server;
  auto made = udpgw::New(mode, settings);
  if (made.ok()) {
    server = std::move(made).value();
  } else {
    utils::Logf("[UDPGW] Porta %d - modo %s indisponível, fallback: %s", port, mode_word.c_str(),
                made.error().message.c_str());
    server = udpgw::NewServer(settings);
  }
  utils::Logf("[UDPGW] Porta %d iniciada (modo: %s)", port, mode_word.c_str());
  // Occupies this thread while the port is served; an error ends this port and leaves the others
  // running.
  utils::Status s = server->ListenAndServe(hostport);
  if (!s.ok()) utils::Logf("[UDPGW] Porta %d - erro fatal: %s", port, s.error().message.c_str());
}

}  // namespace

udpgw::ServerConfig buildUDPGWConfig(const config::Config& cfg) {
  udpgw::ServerConfig out;
  out.UDPMTU = udpgw::kDefaultUDPMTU;
  out.MaxClients = cfg.UDPGWMaxClients != 0 ? cfg.UDPGWMaxClients : 100;
  out.MaxConnectionsPerClient = cfg.UDPGWMaxConns != 0 ? cfg.UDPGWMaxConns : 512;
  out.ClientDisconnectTimeout = std::chrono::seconds(cfg.UDPGWTimeout != 0 ? cfg.UDPGWTimeout : 30);
  out.ClientSocketSendBuffer = cfg.UDPGWBuffer != 0 ? cfg.UDPGWBuffer : 1048576;
  if (!cfg.UDPGWDNS.empty() && cfg.UDPGWDNS != "8.8.8.8") out.DNSAddr = ResolveDNS(cfg.UDPGWDNS);
  return out;
}

udpgw::ServerMode parseUDPGWMode(const std::string& text) {
  std::string word = text;
  // The unsigned char parameter matters: tolower is undefined for negative values, which plain
  // char can give for non-ASCII bytes.
  std::transform(word.begin(), word.end(), word.begin(), [](unsigned char c) { return std::tolower(c); });
  if (word == "portable") return udpgw::ServerMode::Portable;
  if (word == "kernel") return udpgw::ServerMode::Kernel;
  if (word == "parallel") return udpgw::ServerMode::Parallel;
  if (word == "ultra") return udpgw::ServerMode::Ultra;
  if (word == "performance") return udpgw::ServerMode::Performance;
  return udpgw::ServerMode::Auto;
}

std::vector<int> defaultUDPGWPorts() {
  std::vector<int> ports;
  // The upper bound is included, so this gives 11 ports: 7000, 7100 and so on up to 8000.
  for (int port = 7000; port <= 8000; port += 100) ports.push_back(port);
  return ports;
}

void startUDPGWAll(config::Config& cfg) {
  if (cfg.UDPGWPorts.empty()) cfg.UDPGWPorts = defaultUDPGWPorts();
  udpgw::ServerConfig settings = buildUDPGWConfig(cfg);
  udpgw::ServerMode mode = parseUDPGWMode(cfg.UDPGWMode);

  // A single portable port still takes the loop below. When the MultiServer cannot be made, the
  // function returns without trying the ports one by one.
  if (mode == udpgw::ServerMode::Portable && cfg.UDPGWPorts.size() >= 2) {
    auto multi = udpgw::NewMultiServer(cfg.UDPGWAddr, cfg.UDPGWPorts, settings);
    if (!multi.ok()) {
      utils::Logf("[UDPGW] Falha ao iniciar MultiServer: %s", multi.error().message.c_str());
      return;
    }
    KeepForever(std::move(multi).value());
    utils::Logf("[UDPGW] %zu portas iniciadas (%s): %s", cfg.UDPGWPorts.size(), udpgw::String(mode).c_str(),
                PortList(cfg.UDPGWPorts).c_str());
    return;
  }
  for (int port : cfg.UDPGWPorts) {
    // std::thread copies its arguments, so no thread refers to cfg or settings. The call returns
    // without waiting for the ports to listen.
    std::thread(RunGatewayPort, cfg.UDPGWAddr, port, mode, settings).detach();
  }
}

}  // namespace proxy

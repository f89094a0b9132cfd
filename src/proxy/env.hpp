#pragma once
// What every tunnel connection shares: the configuration, the database
// handle, and the hooks through which the payload rules and the connection
// log take part in the classification.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "proxy/accounts.hpp"
#include "proxy/admission.hpp"
#include "proxy/stream.hpp"
#include "proxy/targets.hpp"

namespace config {
struct Config;
}

namespace proxy {

class ClassifierConn;

// The outcome of a payload rule that matched: close the connection, or hand
// it over to the SSH server after replaying `replay` (followed by whatever
// the classifier still holds unread).
struct RuleOutcome {
  bool close = false;
  std::string replay;
};

// Consulted with the whole first header of a non-SSH connection. nullopt:
// no rule applies and the default "101" reply follows.
using RuleHook = std::function<asio::awaitable<std::optional<RuleOutcome>>(
    ClassifierConn& conn, const std::string& header)>;

// One entry of the connection log: tag, client host, message, details.
using ConnLogHook = std::function<void(const std::string& tag, const std::string& ip,
                                       const std::string& msg, const std::string& details)>;

// Time limits of the SSH server; tests shorten them.
struct SSHSettings {
  std::chrono::milliseconds keepalive{30'000};       // period of the keepalive check
  std::chrono::milliseconds keepalive_wait{7'000};   // wait for the client's answer
  std::chrono::milliseconds login{60'000};           // version exchange, key exchange and login
  std::chrono::milliseconds dial{10'000};            // direct-tcpip targets
  std::chrono::milliseconds udpgw_dial{5'000};       // UDP-gateway connections
};

struct TunnelEnv {
  // Shared, read-only once the listeners run.
  std::shared_ptr<config::Config> cfg;
  // May be null (no database): logins are then refused.
  std::shared_ptr<Accounts> db;
  RuleHook rules;      // empty: no payload rules
  ConnLogHook connlog; // empty: nothing is logged
  SSHSettings ssh;
  // Admission of connections that have not logged in, shared by every
  // tunnel listener; Start makes it when none is given.
  std::shared_ptr<PreLoginGate> gate;
  // The server's own addresses a direct-tcpip channel may still reach
  // (LUMO_TUNNEL_LOCAL_TARGETS); Start reads it when none is given, and
  // none at all refuses every local target.
  std::shared_ptr<const TargetPolicy> local_targets;
};

}  // namespace proxy

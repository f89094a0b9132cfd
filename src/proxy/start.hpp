#pragma once
// Start brings the tunnel side up and returns: the TLS front end and the UDP
// gateways (through their hooks), the idle-session sweeper, the access check
// and one listener per proxy port. Nothing started here stops before the process ends; the
// stop token reaches only the accept loops.
#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>

#include "internal/sessions/manager.hpp"
#include "proxy/access_check.hpp"
#include "proxy/env.hpp"

namespace proxy {

struct StartOptions {
  // Step 1: the TLS front end; it hands decrypted streams to ServeClient.
  std::function<void(const std::shared_ptr<TunnelEnv>&)> start_tls;
  // Step 3: the UDP-gateway servers; may fill cfg->UDPGWPorts when empty.
  std::function<void(config::Config&)> start_udpgw;
  std::chrono::milliseconds sweep_every{2 * 60 * 1000};
  std::chrono::milliseconds idle_limit{10 * 60 * 1000};
  // Period of the check that closes the tunnels of accounts that lost their
  // access (AccessCheck); LUMO_ACCESS_CHECK_SECONDS, 30 s by default.
  std::chrono::milliseconds access_check_every = AccessCheckPeriod();
};

void Start(std::stop_token stop, const std::shared_ptr<TunnelEnv>& env, StartOptions opts = {});

// The I/O context every tunnel stream runs on (threads = cores), started on
// first use and never stopped.
asio::io_context& TunnelIO();

// One pass of the sweeper: closes (through CloseFunc) every session idle for
// `idle` or more at `now`; returns how many.
int SweepSessions(sessions::Manager& reg, sessions::Clock::time_point now, std::chrono::milliseconds idle);

// The accept loop of one listener; runs until `stop` is requested.
asio::awaitable<void> AcceptConnections(std::stop_token stop, std::shared_ptr<asio::ip::tcp::acceptor> acceptor,
                                        std::shared_ptr<TunnelEnv> env);

}  // namespace proxy

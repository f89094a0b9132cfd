#pragma once
// A server of one epoll mode, built directly (so tests can shorten its
// timers and fix its worker count) and serving 127.0.0.1 on a free port.
// The peers (echo, client) are the shared ones of support/udpgw_peers.hpp.
#include <string>
#include <thread>

#include "udpgw/epoll_flows.hpp"
#include "udpgw/gateway.hpp"

namespace udpgw::linuxtest {

enum class Mode { Kernel, Parallel, Ultra, Performance };
std::string ModeName(Mode m);

// Time limits in the tests are stretched under ThreadSanitizer, which slows
// every thread several times.
#ifdef __SANITIZE_THREAD__
inline constexpr int kTimeScale = 5;
#else
inline constexpr int kTimeScale = 1;
#endif

class RunningServer {
 public:
  RunningServer(Mode mode, ServerConfig cfg, EpollTuning tuning = {});
  ~RunningServer();
  int port() const { return port_; }
  // Closes the server and waits for ListenAndServe to return.
  utils::Status Stop();

 private:
  GatewayPtr server_;
  std::thread thread_;
  int port_ = 0;
  utils::Status served_;
  bool stopped_ = false;
};

// Open descriptors of this process.
int CountOpenFds();

}  // namespace udpgw::linuxtest

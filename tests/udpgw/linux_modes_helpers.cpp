#include "linux_modes_helpers.hpp"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>

#include "support/process.hpp"
#include "udpgw/kernel_server.hpp"
#include "udpgw/parallel_server.hpp"
#include "udpgw/performance_server.hpp"
#include "udpgw/ultra_server.hpp"

namespace udpgw::linuxtest {

std::string ModeName(Mode m) {
  switch (m) {
    case Mode::Kernel: return "kernel";
    case Mode::Parallel: return "parallel";
    case Mode::Ultra: return "ultra";
    case Mode::Performance: return "performance";
  }
  return "?";
}

namespace {
GatewayPtr makeServer(Mode mode, ServerConfig cfg, EpollTuning tuning) {
  switch (mode) {
    case Mode::Kernel: return *KernelServer::Create(cfg, tuning);
    case Mode::Parallel: return ParallelServer::Create(cfg, tuning);
    case Mode::Ultra: return *UltraServer::Create(cfg, tuning);
    case Mode::Performance: return *PerformanceServer::Create(cfg, tuning);
  }
  return nullptr;
}
// Waits until the port is taken, without connecting: a probe connection
// would count as a client of the server for a while.
bool waitListening(int port, std::chrono::milliseconds timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    Fd probe(::socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (::bind(probe.get(), reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));  // let every worker listen
      return true;
    }
    probe.Reset();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

}  // namespace

RunningServer::RunningServer(Mode mode, ServerConfig cfg, EpollTuning tuning) {
  if (!cfg.Logger) cfg.Logger = [](std::string_view) {};
  // A free port can be taken by someone else before the server binds it:
  // then the server returns at once and another port is tried.
  for (int attempt = 0; attempt < 3; ++attempt) {
    server_ = makeServer(mode, cfg, tuning);
    port_ = testsupport::FreePort();
    auto returned = std::make_shared<std::atomic<bool>>(false);
    thread_ = std::thread([this, returned] {
      served_ = server_->ListenAndServe("127.0.0.1:" + std::to_string(port_));
      returned->store(true);
    });
    if (waitListening(port_, std::chrono::seconds(5)) && !returned->load()) return;
    (void)server_->Close();
    thread_.join();
  }
  ADD_FAILURE() << "server did not start: " << (served_.ok() ? "" : served_.error().message);
  stopped_ = true;
}

RunningServer::~RunningServer() { (void)Stop(); }

utils::Status RunningServer::Stop() {
  if (stopped_) return served_;
  stopped_ = true;
  (void)server_->Close();
  thread_.join();
  server_.reset();
  return served_;
}

int CountOpenFds() {
  int n = 0;
  DIR* d = ::opendir("/proc/self/fd");
  if (d == nullptr) return -1;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] != '.') ++n;
  }
  ::closedir(d);
  return n - 1;  // the directory's own descriptor
}

}  // namespace udpgw::linuxtest

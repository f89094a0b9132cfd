#include "linux_modes_helpers.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <cstring>

#include "support/process.hpp"
#include "udpgw/frame.hpp"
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

GatewayClient::GatewayClient(int port, int rcvbuf) {
  fd_ = Fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (rcvbuf > 0) setsockopt(fd_.get(), SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof(rcvbuf));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd_.get(), reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
}

std::string GatewayClient::Encode(uint8_t flags, uint16_t conid, const UDPAddr& addr,
                                  const std::string& payload) {
  AddrForm form = NetAddrToProto(addr);
  uint8_t f = static_cast<uint8_t>(flags | form.flags);
  size_t len = 3 + form.size + payload.size();
  std::string out;
  out.push_back(static_cast<char>(len & 0xff));
  out.push_back(static_cast<char>(len >> 8));
  out.push_back(static_cast<char>(f));
  out.push_back(static_cast<char>(conid & 0xff));
  out.push_back(static_cast<char>(conid >> 8));
  out.append(reinterpret_cast<const char*>(form.bytes.data()), form.size);
  return out + payload;
}

void GatewayClient::SendRaw(const std::string& bytes) {
  size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = ::send(fd_.get(), bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

void GatewayClient::Send(uint8_t flags, uint16_t conid, const UDPAddr& addr,
                         const std::string& payload) {
  SendRaw(Encode(flags, conid, addr, payload));
}

std::optional<Frame> GatewayClient::Read(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (buf_.size() >= 2) {
      size_t len = static_cast<uint8_t>(buf_[0]) | static_cast<uint8_t>(buf_[1]) << 8;
      if (buf_.size() >= 2 + len) {
        std::span<const uint8_t> body(reinterpret_cast<const uint8_t*>(buf_.data()) + 2, len);
        Frame f;
        Header h = DecodeHeader(body);
        f.flags = h.flags;
        f.conid = h.conid;
        bool v6 = h.flags & FlagIPv6;
        auto a = ProtoToNetAddr(body.subspan(3), v6);
        if (a.ok()) f.addr = *a;
        size_t off = 3 + (v6 ? 18 : 6);
        f.payload.assign(reinterpret_cast<const char*>(body.data()) + off, len - off);
        buf_.erase(0, 2 + len);
        return f;
      }
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{fd_.get(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
    char tmp[65536];
    ssize_t n = ::recv(fd_.get(), tmp, sizeof(tmp), 0);
    if (n <= 0) return std::nullopt;
    buf_.append(tmp, static_cast<size_t>(n));
  }
}

bool GatewayClient::WaitClosed(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_.get(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char tmp[65536];
    ssize_t n = ::recv(fd_.get(), tmp, sizeof(tmp), 0);
    if (n <= 0) return true;  // end of stream or reset
  }
}

UDPEcho::UDPEcho(bool v6) {
  fd_ = Fd(::socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  UDPAddr local = v6 ? UDPAddr::V6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 0)
                     : UDPAddr::V4({127, 0, 0, 1}, 0);
  sockaddr_storage ss{};
  socklen_t len = local.ToSockaddr(ss);
  EXPECT_EQ(::bind(fd_.get(), reinterpret_cast<sockaddr*>(&ss), len), 0);
  len = sizeof(ss);
  ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&ss), &len);
  addr_ = *UDPAddr::FromSockaddr(reinterpret_cast<sockaddr*>(&ss), len);
  int big = 4 << 20;
  setsockopt(fd_.get(), SOL_SOCKET, SO_RCVBUF, &big, sizeof(big));
  timeval tv{0, 50000};
  setsockopt(fd_.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  thread_ = std::thread([this] {
    std::vector<char> buf(70000);
    while (!stop_.load()) {
      sockaddr_storage from{};
      socklen_t flen = sizeof(from);
      ssize_t n = ::recvfrom(fd_.get(), buf.data(), buf.size(), 0,
                             reinterpret_cast<sockaddr*>(&from), &flen);
      if (n < 0) continue;
      received_.fetch_add(1);
      auto src = UDPAddr::FromSockaddr(reinterpret_cast<sockaddr*>(&from), flen);
      std::string in(buf.data(), static_cast<size_t>(n));
      auto* to = reinterpret_cast<sockaddr*>(&from);
      if (in.rfind("flood:", 0) == 0) {
        int count = 0, size = 0;
        std::sscanf(in.c_str(), "flood:%d:%d", &count, &size);
        for (int i = 0; i < count; ++i) {
          std::string out = std::to_string(i) + ":";
          out.resize(std::max<size_t>(out.size(), static_cast<size_t>(size)), 'f');
          ::sendto(fd_.get(), out.data(), out.size(), 0, to, flen);
        }
        continue;
      }
      if (in.rfind("seq:", 0) == 0) in = in.substr(0, in.find('.'));  // short answers
      std::string out = in + "|" + std::to_string(src ? src->port : 0);
      ::sendto(fd_.get(), out.data(), out.size(), 0, to, flen);
    }
  });
}

UDPEcho::~UDPEcho() {
  stop_.store(true);
  thread_.join();
}

int SourcePort(const Frame& f) {
  size_t bar = f.payload.rfind('|');
  return bar == std::string::npos ? -1 : std::atoi(f.payload.c_str() + bar + 1);
}

std::string EchoedPayload(const Frame& f) {
  size_t bar = f.payload.rfind('|');
  return bar == std::string::npos ? f.payload : f.payload.substr(0, bar);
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

#pragma once
// Test peers for the epoll server modes: a running server on a free port, a
// gateway client that speaks the frame protocol, and a UDP echo that tells
// which source port each datagram came from.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "udpgw/addr.hpp"
#include "udpgw/epoll_flows.hpp"
#include "udpgw/gateway.hpp"
#include "udpgw/linux_socket.hpp"

namespace udpgw::linuxtest {

enum class Mode { Kernel, Parallel, Ultra, Performance };

// Time limits in the tests are stretched under ThreadSanitizer, which slows
// every thread several times.
#ifdef __SANITIZE_THREAD__
inline constexpr int kTimeScale = 5;
#else
inline constexpr int kTimeScale = 1;
#endif
std::string ModeName(Mode m);

// A server of one mode, serving 127.0.0.1:port on its own thread.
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

struct Frame {
  uint8_t flags = 0;
  uint16_t conid = 0;
  UDPAddr addr;
  std::string payload;
};

class GatewayClient {
 public:
  // rcvbuf > 0 shrinks the receive buffer before connecting.
  explicit GatewayClient(int port, int rcvbuf = 0);
  int fd() const { return fd_.get(); }
  void SendRaw(const std::string& bytes);
  void Send(uint8_t flags, uint16_t conid, const UDPAddr& addr, const std::string& payload);
  static std::string Encode(uint8_t flags, uint16_t conid, const UDPAddr& addr,
                            const std::string& payload);
  // The next frame, or nullopt on time-out, end of stream or error.
  std::optional<Frame> Read(std::chrono::milliseconds timeout = std::chrono::milliseconds(2000));
  // True when the server closed the stream within the time-out (bytes before
  // the end are skipped).
  bool WaitClosed(std::chrono::milliseconds timeout);

 private:
  Fd fd_;
  std::string buf_;
};

// Answers every datagram with "<payload>|<source port>". A payload
// "flood:<count>:<size>" is answered with count datagrams of size bytes
// ("flood" answers carry their sequence number first). A payload
// "seq:<n>.<padding>" is answered without its padding.
class UDPEcho {
 public:
  explicit UDPEcho(bool v6 = false);
  ~UDPEcho();
  UDPAddr addr() const { return addr_; }
  // Datagrams received so far.
  int received() const { return received_.load(); }

 private:
  Fd fd_;
  UDPAddr addr_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<int> received_{0};
};

// The source port the echo saw, from an answer "<payload>|<port>".
int SourcePort(const Frame& f);
std::string EchoedPayload(const Frame& f);

// Open descriptors of this process.
int CountOpenFds();

}  // namespace udpgw::linuxtest

#pragma once
// Test peers for the gateway servers: a UDP echo that tells the sender's
// source port (so flow reuse, rebind and eviction are visible), a blocking
// frame client, a log capture, a gateway running on a free port, and the
// list of server modes the parameterised suite runs against.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "udpgw/frame.hpp"
#include "udpgw/gateway.hpp"

namespace udpgwtest {

using Bytes = std::vector<uint8_t>;
using namespace std::chrono_literals;

Bytes ToBytes(const std::string& s);
std::string ToString(const Bytes& b);

// An owned file descriptor.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { Reset(); }
  Fd(Fd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Fd& operator=(Fd&& o) noexcept;
  int get() const { return fd_; }
  void Reset();

 private:
  int fd_ = -1;
};

// UDP echo on 127.0.0.1 and ::1. A datagram is answered with
// "<payload>|<source port>", except for commands:
//   "!empty"    one empty datagram
//   "!big N"    one datagram of N bytes 'b'
//   "!burst N"  N datagrams "burst <i>|<source port>"
//   "!flood N S" N datagrams of S bytes 'f'
//   "!drip N"   N datagrams "drip <i>|<source port>", one every 100 ms
class UdpEcho {
 public:
  UdpEcho();
  ~UdpEcho();
  udpgw::UDPAddr V4() const { return v4_; }
  udpgw::UDPAddr V6() const { return v6_; }
  int Received() const { return received_.load(); }

 private:
  void Run();
  Fd s4_, s6_, wake_r_, wake_w_;
  udpgw::UDPAddr v4_, v6_;
  std::atomic<int> received_{0};
  std::thread thread_;
  std::vector<std::thread> drips_;
};

// The source port an echo answer reports ("<payload>|<port>"), or -1.
int EchoPort(const std::string& answer);
// The payload part of an echo answer.
std::string EchoPayload(const std::string& answer);

struct Frame {
  uint8_t flags = 0;
  uint16_t conid = 0;
  udpgw::UDPAddr addr;
  Bytes payload;
  std::string Text() const { return ToString(payload); }
};

// The address part of a request: the codec's form, or the 18-byte form even
// for an IPv4(-mapped) address when force_v6 is set.
Bytes AddrPart(const udpgw::UDPAddr& addr, bool force_v6 = false);
// A request frame with exactly these flags and address part.
Bytes RawFrame(uint8_t flags, uint16_t conid, const Bytes& addr_part, const Bytes& payload);
// A request frame for addr: flag 0x08 is added when addr needs the IPv6 form.
Bytes Request(uint8_t flags, uint16_t conid, const udpgw::UDPAddr& addr, const std::string& payload);
// A frame header with any length field followed by `body`.
Bytes WithLength(size_t length, const Bytes& body);

// A blocking TCP client of a gateway on 127.0.0.1.
class TestClient {
 public:
  explicit TestClient(int port);
  bool connected() const { return fd_.get() >= 0; }
  bool Send(const Bytes& bytes);
  bool SendRequest(uint8_t flags, uint16_t conid, const udpgw::UDPAddr& addr, const std::string& payload) {
    return Send(Request(flags, conid, addr, payload));
  }
  // The next frame from the gateway, or nullopt on time-out or close.
  std::optional<Frame> ReadFrame(std::chrono::milliseconds timeout = 30s);
  // Sends a request and returns the text of the next answer ("" on time-out).
  std::string Ask(uint16_t conid, const udpgw::UDPAddr& addr, const std::string& payload, uint8_t flags = 0);
  // True when the gateway closes the connection within `timeout`; frames
  // arriving meanwhile are skipped.
  bool WaitClosed(std::chrono::milliseconds timeout);
  // True when nothing arrives and the connection stays open for `quiet`.
  bool Quiet(std::chrono::milliseconds quiet);
  void Close() { fd_.Reset(); }
  int fd() const { return fd_.get(); }

 private:
  enum class Fill { kData, kTimeout, kClosed };
  Fill FillSome(std::chrono::steady_clock::time_point until);
  Fd fd_;
  Bytes buf_;
};

// Collects a server's log lines through ServerConfig::Logger.
class LogCapture {
 public:
  udpgw::LogSink Sink();
  std::vector<std::string> Lines() const;
  bool WaitFor(const std::string& text, std::chrono::milliseconds timeout) const;
  int Count(const std::string& text) const;

 private:
  struct Shared {
    mutable std::mutex mu;
    mutable std::condition_variable cv;
    std::vector<std::string> lines;
  };
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

// What differs between server modes in the shared suite.
enum class Eviction {
  kLeastRecentlyUsed,  // the flow used longest ago goes
  kOldestMade,         // the flow made longest ago goes, whatever its use
  kPerShard,           // only a flow of the new conid's shard (conid % 16) goes
};
struct ModeCase {
  udpgw::ServerMode mode;
  Eviction eviction;
  // How late after ClientDisconnectTimeout an idle client may be closed.
  std::chrono::milliseconds idle_slack;
};
// The portable mode, and every mode of the registered platform factory.
std::vector<ModeCase> ModesUnderTest();
std::string ModeCaseName(const testing::TestParamInfo<ModeCase>& info);
void PrintTo(const ModeCase& mode, std::ostream* os);

// A gateway made by New and served by ListenAndServe on 127.0.0.1 at a free
// port, on a thread of its own; closed and joined on destruction.
class RunningGateway {
 public:
  RunningGateway(udpgw::ServerMode mode, udpgw::ServerConfig cfg);
  ~RunningGateway();
  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  int port() const { return port_; }
  // Closes the gateway and waits for ListenAndServe; returns its result text ("" for none).
  std::string Stop();

 private:
  udpgw::GatewayPtr gateway_;
  int port_ = 0;
  std::string error_;
  std::thread thread_;
  std::mutex mu_;
  std::string serve_result_;
  bool serve_returned_ = false;
  bool stopped_ = false;
};

}  // namespace udpgwtest

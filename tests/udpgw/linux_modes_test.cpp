// Behaviour of the epoll modes beyond the shared gateway suite: each mode's
// flow-table policy, limits over several workers, idle rules, slow clients,
// frame order, and Close while traffic flows.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <map>
#include <set>

#include "linux_modes_helpers.hpp"
#include "support/udpgw_peers.hpp"
#include "udpgw/frame.hpp"
#include "udpgw/linux_socket.hpp"
#include "udpgw/ultra_server.hpp"

namespace udpgw::linuxtest {
namespace {

using namespace std::chrono_literals;
using udpgwtest::Bytes;
using udpgwtest::EchoPayload;
using udpgwtest::EchoPort;
using udpgwtest::Request;
using udpgwtest::TestClient;
using udpgwtest::UdpEcho;

ServerConfig smallConfig() {
  ServerConfig cfg;
  cfg.MaxClients = 8;
  cfg.MaxConnectionsPerClient = 16;
  cfg.ClientDisconnectTimeout = 30s;
  return cfg;
}

// Sends one frame on conid; returns the source port the echo saw (-1: no answer).
int roundTrip(TestClient& c, uint16_t conid, const UDPAddr& to, const std::string& payload,
              uint8_t flags = 0) {
  c.SendRequest(flags, conid, to, payload);
  auto f = c.ReadFrame(5s);
  if (!f) return -1;
  EXPECT_EQ(f->conid, conid);
  EXPECT_EQ(EchoPayload(f->Text()), payload);
  return EchoPort(f->Text());
}

// A UDP socket with a large buffer that only counts what arrives.
class UdpSink {
 public:
  UdpSink() : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0)) {
    int big = 8 << 20;
    ::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof(big));
    sockaddr_storage ss{};
    socklen_t len = UDPAddr::V4({127, 0, 0, 1}, 0).ToSockaddr(ss);
    EXPECT_EQ(::bind(fd_.get(), reinterpret_cast<sockaddr*>(&ss), len), 0);
    len = sizeof(ss);
    ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&ss), &len);
    addr_ = *UDPAddr::FromSockaddr(reinterpret_cast<sockaddr*>(&ss), len);
  }
  UDPAddr addr() const { return addr_; }
  // Datagrams received once `want` arrived or the time-out passed.
  int Count(int want, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    char buf[2048];
    while (count_ < want && std::chrono::steady_clock::now() < deadline) {
      if (::recv(fd_.get(), buf, sizeof(buf), 0) >= 0) {
        ++count_;
      } else {
        std::this_thread::sleep_for(5ms);
      }
    }
    return count_;
  }

 private:
  Fd fd_;
  UDPAddr addr_;
  int count_ = 0;
};

class EpollModes : public ::testing::TestWithParam<Mode> {};

// Kernel, ultra and performance evict the flow made longest ago; parallel
// the least recently used flow of the new conid's shard, and nothing when
// that shard is empty.
TEST_P(EpollModes, FlowLimitPolicy) {
  UdpEcho echo;
  ServerConfig cfg = smallConfig();
  cfg.MaxConnectionsPerClient = 2;
  RunningServer s(GetParam(), cfg);
  TestClient c(s.port());
  auto to = echo.V4();
  if (GetParam() == Mode::Parallel) {
    // Conids 1 and 2 (shards 1 and 2) fill the limit; shard 3 is empty.
    ASSERT_GT(roundTrip(c, 1, to, "a"), 0);
    int p2 = roundTrip(c, 2, to, "b");
    c.SendRequest(0, 3, to, "c");
    EXPECT_TRUE(c.Quiet(300ms));
    c.SendRequest(0, 3, to, "c");
    EXPECT_TRUE(c.Quiet(300ms));
    EXPECT_EQ(roundTrip(c, 2, to, "b"), p2);
    // Conids 1 and 17 share shard 1; conid 1 used last: 33 evicts 17.
    TestClient d(s.port());
    int q1 = roundTrip(d, 1, to, "x");
    int q17 = roundTrip(d, 17, to, "y");
    EXPECT_EQ(roundTrip(d, 1, to, "x"), q1);
    EXPECT_GT(roundTrip(d, 33, to, "z"), 0);
    EXPECT_EQ(roundTrip(d, 1, to, "x"), q1);
    EXPECT_NE(roundTrip(d, 17, to, "y"), q17);  // made anew
    return;
  }
  // Made first, used last, evicted anyway.
  int p1 = roundTrip(c, 1, to, "a");
  int p2 = roundTrip(c, 2, to, "b");
  EXPECT_EQ(roundTrip(c, 1, to, "a"), p1);
  int p3 = roundTrip(c, 3, to, "c");
  EXPECT_GT(p3, 0);
  EXPECT_EQ(roundTrip(c, 2, to, "b"), p2);
  EXPECT_EQ(roundTrip(c, 3, to, "c"), p3);

  // Conid 1 made, rebound, conid 2, conid 3: the rebound flow goes.
  TestClient d(s.port());
  int r1 = roundTrip(d, 1, to, "1");
  EXPECT_NE(roundTrip(d, 1, to, "1", FlagRebind), r1);
  int r2 = roundTrip(d, 2, to, "2");
  int r3 = roundTrip(d, 3, to, "3");
  EXPECT_EQ(roundTrip(d, 2, to, "2"), r2);
  EXPECT_EQ(roundTrip(d, 3, to, "3"), r3);
}

TEST_P(EpollModes, MaxClientsOverAllWorkers) {
  ServerConfig cfg = smallConfig();
  cfg.MaxClients = 1;
  EpollTuning tuning;
  tuning.workers = 4;
  RunningServer s(GetParam(), cfg, tuning);
  UdpEcho echo;
  TestClient first(s.port());
  ASSERT_GT(roundTrip(first, 1, echo.V4(), "in"), 0);
  for (int i = 0; i < 4; ++i) {
    TestClient other(s.port());
    other.SendRequest(FlagKeepAlive, 0, echo.V4(), "");  // accepted at once despite defer-accept
    EXPECT_TRUE(other.WaitClosed(2min)) << i;
  }
  EXPECT_GT(roundTrip(first, 1, echo.V4(), "still"), 0);
}

TEST_P(EpollModes, BurstLargerThanTheReceiveBuffer) {
  UdpSink sink;
  RunningServer s(GetParam(), smallConfig());
  TestClient c(s.port());
  const int kFrames = 200;
  Bytes burst;
  for (int i = 0; i < kFrames; ++i) {
    Bytes f = Request(0, 7, sink.addr(), std::to_string(i) + std::string(1000, '.'));
    burst.insert(burst.end(), f.begin(), f.end());
  }
  ASSERT_TRUE(c.Send(burst));  // about 200 KiB in one write: more than a ring holds
  EXPECT_EQ(sink.Count(kFrames, 5s), kFrames);
}

TEST_P(EpollModes, FramesOfOneClientKeepTheirOrder) {
  UdpEcho echo;
  RunningServer s(GetParam(), smallConfig());
  TestClient c(s.port());
  const int kFrames = 300;
  Bytes burst;
  for (int i = 0; i < kFrames; ++i) {
    Bytes f = Request(0, 1, echo.V4(), std::to_string(i));
    burst.insert(burst.end(), f.begin(), f.end());
  }
  ASSERT_TRUE(c.Send(burst));
  int last = -1;
  int got = 0;
  while (auto f = c.ReadFrame(got == 0 ? 5000ms : 1500ms)) {
    int seq = std::atoi(EchoPayload(f->Text()).c_str());
    EXPECT_GT(seq, last);
    last = seq;
    if (++got == kFrames) break;
  }
  EXPECT_GT(got, kFrames / 2);
}

TEST_P(EpollModes, ClientThatStopsReadingIsDropped) {
  UdpEcho echo;
  ServerConfig cfg = smallConfig();
  cfg.ClientSocketSendBuffer = 4096;
  RunningServer s(GetParam(), cfg);
  TestClient slow(s.port());
  int small = 4096;
  ::setsockopt(slow.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
  TestClient fine(s.port());
  slow.SendRequest(0, 1, echo.V4(), "!flood 3000 1200");
  // The answers overflow the client's socket: the server gives up on it
  // rather than wait, and keeps serving the others.
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(slow.WaitClosed(2min));
  EXPECT_GT(roundTrip(fine, 1, echo.V4(), "ok"), 0);
}

TEST_P(EpollModes, IdleClientIsClosed) {
  UdpEcho echo;
  ServerConfig cfg = smallConfig();
  cfg.ClientDisconnectTimeout = 500ms * kTimeScale;
  EpollTuning tuning;
  tuning.cleanupInterval = 100ms;
  RunningServer s(GetParam(), cfg, tuning);
  TestClient idle(s.port());
  TestClient busy(s.port());
  auto start = std::chrono::steady_clock::now();
  idle.SendRequest(FlagKeepAlive, 0, echo.V4(), "");
  for (int i = 0; i < 8 * kTimeScale; ++i) {
    busy.SendRequest(FlagKeepAlive, 0, echo.V4(), "");
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(idle.WaitClosed(30s * kTimeScale));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s * kTimeScale);
  EXPECT_GT(roundTrip(busy, 1, echo.V4(), "alive"), 0);
}

// Nothing but the clean-up tick wakes a silent server: a client that sent
// one keep-alive and then nothing is still closed once ClientDisconnectTimeout
// has passed. (The multi-listener modes defer the accept until data comes.)
TEST_P(EpollModes, SilentServerClosesAnIdleClientOnItsTick) {
  UdpEcho echo;
  ServerConfig cfg = smallConfig();
  cfg.ClientDisconnectTimeout = 400ms * kTimeScale;
  EpollTuning tuning;
  tuning.cleanupInterval = 200ms;
  RunningServer s(GetParam(), cfg, tuning);
  TestClient idle(s.port());
  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(idle.SendRequest(FlagKeepAlive, 0, echo.V4(), ""));
  // Without its tick the server would never close it: the bound is a hang
  // guard (the bench measures how close to the tick the close comes).
  EXPECT_TRUE(idle.WaitClosed(30s * kTimeScale));
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 400ms * kTimeScale);
  EXPECT_LT(took, 30s * kTimeScale);
}

// Only the ultra mode closes a flow idle in both directions while its
// client stays active.
TEST_P(EpollModes, IdleFlowRule) {
  UdpEcho echo;
  ServerConfig cfg = smallConfig();
  cfg.ClientDisconnectTimeout = 600ms * kTimeScale;
  EpollTuning tuning;
  tuning.cleanupInterval = 100ms;
  RunningServer s(GetParam(), cfg, tuning);
  TestClient c(s.port());
  int first = roundTrip(c, 4, echo.V4(), "x");
  ASSERT_GT(first, 0);
  for (int i = 0; i < 14 * kTimeScale; ++i) {
    c.SendRequest(FlagKeepAlive, 0, echo.V4(), "");
    std::this_thread::sleep_for(100ms);
  }
  int next = roundTrip(c, 4, echo.V4(), "y");
  if (GetParam() == Mode::Ultra) {
    EXPECT_NE(next, first);
  } else {
    EXPECT_EQ(next, first);
  }
}

TEST_P(EpollModes, CloseWhileTrafficFlowsReleasesEveryDescriptor) {
  UdpEcho echo;
  int baseline = CountOpenFds();
  {
    RunningServer s(GetParam(), smallConfig());
    std::vector<std::unique_ptr<TestClient>> clients;
    for (int i = 0; i < 4; ++i) {
      clients.push_back(std::make_unique<TestClient>(s.port()));
      for (uint16_t conid = 0; conid < 8; ++conid) {
        clients.back()->SendRequest(0, conid, echo.V4(), "!flood 200 100");
      }
    }
    std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(s.Stop().ok());
    for (auto& c : clients) EXPECT_TRUE(c->WaitClosed(2min));
  }
  EXPECT_EQ(CountOpenFds(), baseline);
}

INSTANTIATE_TEST_SUITE_P(Linux, EpollModes,
                         ::testing::Values(Mode::Kernel, Mode::Parallel, Mode::Ultra,
                                           Mode::Performance),
                         [](const auto& info) { return ModeName(info.param); });

// With the processors' queues at one item each, the I/O workers handle
// frames themselves or wait for room: none is lost, and each flow's answers
// keep the order of their frames.
TEST(PerformanceMode, FullWorkQueuesLoseNothing) {
  UdpSink sink;
  UdpEcho echo;
  EpollTuning tuning;
  tuning.workers = 2;
  tuning.workQueueItems = 1;
  RunningServer s(Mode::Performance, smallConfig(), tuning);
  auto burstTo = [](const UDPAddr& to, int frames) {
    Bytes burst;
    for (int i = 0; i < frames; ++i) {
      Bytes f = Request(0, static_cast<uint16_t>(i % 4), to, std::to_string(i));
      burst.insert(burst.end(), f.begin(), f.end());
    }
    return burst;
  };
  std::vector<std::unique_ptr<TestClient>> clients;
  for (int c = 0; c < 3; ++c) {
    clients.push_back(std::make_unique<TestClient>(s.port()));
    ASSERT_TRUE(clients.back()->Send(burstTo(sink.addr(), 300)));
  }
  TestClient ordered(s.port());
  ASSERT_TRUE(ordered.Send(burstTo(echo.V4(), 100)));
  EXPECT_EQ(sink.Count(900, 5s), 900);
  std::map<uint16_t, int> last;
  while (auto f = ordered.ReadFrame(500ms)) {
    int seq = std::atoi(EchoPayload(f->Text()).c_str());
    auto [it, fresh] = last.emplace(f->conid, seq);
    if (!fresh) EXPECT_GT(seq, it->second);
    it->second = seq;
  }
  EXPECT_EQ(last.size(), 4u);
}

}  // namespace
}  // namespace udpgw::linuxtest

namespace udpgw::linuxtest {
namespace {

// A port held by a listener without port reuse cannot be shared by the
// workers' listeners: the start fails with the worker's number, and the
// same server can then serve elsewhere.
TEST(UltraMode, ListenFailureNamesTheWorker) {
  Fd holder(::socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_storage ss{};
  socklen_t len = UDPAddr::V4({127, 0, 0, 1}, 0).ToSockaddr(ss);
  ASSERT_EQ(::bind(holder.get(), reinterpret_cast<sockaddr*>(&ss), len), 0);
  ASSERT_EQ(::listen(holder.get(), 1), 0);
  std::string taken = BoundAddress(holder.get());

  ServerConfig cfg = smallConfig();
  cfg.Logger = [](std::string_view) {};
  EpollTuning tuning;
  tuning.workers = 3;
  auto server = UltraServer::Create(cfg, tuning);
  ASSERT_TRUE(server.ok());
  utils::Status st = (*server)->ListenAndServe(taken);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message, "worker 0 listen: bind: Address already in use");

  std::thread serve([&] { EXPECT_TRUE((*server)->ListenAndServe("127.0.0.1:0").ok()); });
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE((*server)->Close().ok());
  serve.join();
}

}  // namespace
}  // namespace udpgw::linuxtest

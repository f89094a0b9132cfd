// Behaviour of the epoll modes that goes beyond the shared gateway suite:
// each mode's flow-table policy, limits, idle rules, slow clients, and
// Close while traffic flows.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "linux_modes_helpers.hpp"
#include "udpgw/frame.hpp"

namespace udpgw::linuxtest {
namespace {

using namespace std::chrono_literals;

ServerConfig smallConfig() {
  ServerConfig cfg;
  cfg.MaxClients = 8;
  cfg.MaxConnectionsPerClient = 16;
  cfg.ClientDisconnectTimeout = 30s;
  return cfg;
}

class EpollModes : public ::testing::TestWithParam<Mode> {};

// Sends one frame on conid and returns the answer's source port (-1: none).
int roundTrip(GatewayClient& c, uint16_t conid, const UDPAddr& to, const std::string& payload,
              uint8_t flags = 0, std::chrono::milliseconds wait = 5000ms) {
  c.Send(flags, conid, to, payload);
  auto f = c.Read(wait);
  if (!f) return -1;
  EXPECT_EQ(f->conid, conid);
  EXPECT_EQ(EchoedPayload(*f), payload);
  return SourcePort(*f);
}

TEST_P(EpollModes, RoundTripsKeepAliveAndDNS) {
  UDPEcho echo;
  ServerConfig cfg = smallConfig();
  cfg.DNSAddr = echo.addr();
  RunningServer s(GetParam(), cfg);
  GatewayClient c(s.port());
  int port = roundTrip(c, 0x0102, echo.addr(), "hello");
  ASSERT_GT(port, 0);
  EXPECT_EQ(roundTrip(c, 0x0102, echo.addr(), "again"), port);  // the flow is reused
  c.Send(FlagKeepAlive, 9, echo.addr(), "ignored");
  EXPECT_FALSE(c.Read(200ms).has_value());

  UDPAddr named = UDPAddr::V4({10, 0, 0, 1}, 5000);
  c.Send(FlagDNS, 5, named, "query");
  auto f = c.Read();
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->addr, named);
  EXPECT_EQ(f->flags, 0);
  EXPECT_EQ(EchoedPayload(*f), "query");
}

TEST_P(EpollModes, IPv6AndMappedAnswers) {
  UDPEcho echo6(true);
  RunningServer s(GetParam(), smallConfig());
  GatewayClient c(s.port());
  c.Send(0, 1, echo6.addr(), "six");
  auto f = c.Read();
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->flags, FlagIPv6);
  EXPECT_EQ(f->addr, echo6.addr());

  UDPEcho echo4;
  auto v4 = echo4.addr();
  std::array<uint8_t, 16> mapped{};
  mapped[10] = mapped[11] = 0xff;
  auto b = v4.V4Bytes();
  std::copy(b.begin(), b.end(), mapped.begin() + 12);
  // Written in the 18-byte form, answered in the 6-byte form.
  std::string body;
  body.push_back(static_cast<char>(FlagIPv6));
  body += std::string("\x02\x00", 2);
  body.append(reinterpret_cast<const char*>(mapped.data()), 16);
  body.push_back(static_cast<char>(v4.port >> 8));
  body.push_back(static_cast<char>(v4.port & 0xff));
  body += "m";
  std::string raw;
  raw.push_back(static_cast<char>(body.size()));
  raw.push_back(0);
  c.SendRaw(raw + body);
  f = c.Read();
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->flags, 0);
  EXPECT_EQ(f->addr, v4);
}

// The kernel, ultra and performance modes evict the flow made longest ago.
TEST_P(EpollModes, FlowLimitPolicy) {
  UDPEcho echo;
  ServerConfig cfg = smallConfig();
  cfg.MaxConnectionsPerClient = 2;
  RunningServer s(GetParam(), cfg);
  GatewayClient c(s.port());
  auto to = echo.addr();
  if (GetParam() == Mode::Parallel) {
    // Per shard (conid & 15): conids 1 and 2 fill the limit from shards 1
    // and 2, so conid 3 (shard 3 is empty) finds nothing to evict.
    int p1 = roundTrip(c, 1, to, "a");
    int p2 = roundTrip(c, 2, to, "b");
    c.Send(0, 3, to, "c");
    EXPECT_FALSE(c.Read(300ms).has_value());
    c.Send(0, 3, to, "c");
    EXPECT_FALSE(c.Read(300ms).has_value());
    EXPECT_EQ(roundTrip(c, 2, to, "b"), p2);
    // Conids 1 and 17 share shard 1; conid 1 used last: 33 evicts 17.
    GatewayClient d(s.port());
    int q1 = roundTrip(d, 1, to, "x");
    int q17 = roundTrip(d, 17, to, "y");
    EXPECT_EQ(roundTrip(d, 1, to, "x"), q1);
    EXPECT_GT(roundTrip(d, 33, to, "z"), 0);
    EXPECT_EQ(roundTrip(d, 1, to, "x"), q1);
    EXPECT_NE(roundTrip(d, 17, to, "y"), q17);  // made anew
    (void)p1;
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
  GatewayClient d(s.port());
  int r1 = roundTrip(d, 1, to, "1");
  int r1b = roundTrip(d, 1, to, "1", FlagRebind);
  EXPECT_NE(r1, r1b);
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
  UDPEcho echo;
  GatewayClient first(s.port());
  ASSERT_GT(roundTrip(first, 1, echo.addr(), "in"), 0);
  for (int i = 0; i < 4; ++i) {
    GatewayClient other(s.port());
    other.Send(FlagKeepAlive, 0, echo.addr(), "");  // accepted at once despite defer-accept
    EXPECT_TRUE(other.WaitClosed(2s)) << i;
  }
  EXPECT_GT(roundTrip(first, 1, echo.addr(), "still"), 0);
}

TEST_P(EpollModes, OversizeLengthClosesBeforeTheBody) {
  ServerConfig cfg = smallConfig();
  cfg.UDPMTU = 1000;
  RunningServer s(GetParam(), cfg);
  UDPEcho echo;
  GatewayClient ok(s.port());
  GatewayClient bad(s.port());
  // 1021 is accepted (an IPv6 frame of 1000 bytes); 1022 is not.
  bad.SendRaw(std::string("\xfe\x03", 2));
  EXPECT_TRUE(bad.WaitClosed(2s));
  EXPECT_GT(roundTrip(ok, 1, echo.addr(), std::string(1000, 'p')), 0);
  // An over-long payload in an acceptable length is dropped, the client stays.
  ok.Send(0, 1, echo.addr(), std::string(1001, 'q'));
  EXPECT_FALSE(ok.Read(300ms).has_value());
  EXPECT_GT(roundTrip(ok, 1, echo.addr(), "after"), 0);
}

TEST_P(EpollModes, BurstOfFramesInOneWrite) {
  UDPEcho echo;
  RunningServer s(GetParam(), smallConfig());
  GatewayClient c(s.port());
  std::string burst;
  const int kFrames = 200;
  for (int i = 0; i < kFrames; ++i) {
    burst += GatewayClient::Encode(0, 7, echo.addr(), "seq:" + std::to_string(i) + std::string(1000, '.'));
  }
  c.SendRaw(burst);  // about 200 KiB: more than a ring holds
  // Every frame reaches the target (answers may be lost like any UDP).
  auto deadline = std::chrono::steady_clock::now() + 3s;
  while (echo.received() < kFrames && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(echo.received(), kFrames);
  std::set<int> seen;
  while (auto f = c.Read(500ms)) {
    seen.insert(std::atoi(f->payload.c_str() + 4));
    if (static_cast<int>(seen.size()) == kFrames) break;
  }
  EXPECT_GT(static_cast<int>(seen.size()), kFrames / 2);
}

TEST_P(EpollModes, FramesOfOneClientKeepTheirOrder) {
  UDPEcho echo;
  RunningServer s(GetParam(), smallConfig());
  GatewayClient c(s.port());
  const int kFrames = 300;
  std::string burst;
  for (int i = 0; i < kFrames; ++i) burst += GatewayClient::Encode(0, 1, echo.addr(), std::to_string(i));
  c.SendRaw(burst);
  int last = -1;
  int got = 0;
  while (auto f = c.Read(got == 0 ? 5000ms : 1500ms)) {
    int seq = std::atoi(EchoedPayload(*f).c_str());
    EXPECT_GT(seq, last);
    last = seq;
    if (++got == kFrames) break;
  }
  EXPECT_GT(got, kFrames / 2);
}

// With the processors' queues at one item each, the I/O workers handle
// frames themselves or wait for room: none is lost and the order holds.
TEST(PerformanceMode, FullWorkQueuesLoseNothing) {
  UDPEcho echo;
  EpollTuning tuning;
  tuning.workers = 2;
  tuning.workQueueItems = 1;
  RunningServer s(Mode::Performance, smallConfig(), tuning);
  std::vector<std::unique_ptr<GatewayClient>> clients;
  const int kFrames = 300;
  for (int c = 0; c < 3; ++c) {
    clients.push_back(std::make_unique<GatewayClient>(s.port()));
    std::string burst;
    for (int i = 0; i < kFrames; ++i) {
      burst += GatewayClient::Encode(0, static_cast<uint16_t>(i % 4), echo.addr(), "seq:" + std::to_string(i) + ".");
    }
    clients.back()->SendRaw(burst);
  }
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (echo.received() < 3 * kFrames && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(echo.received(), 3 * kFrames);
  for (auto& c : clients) {
    std::map<uint16_t, int> last;  // answers keep their order within a flow
    while (auto f = c->Read(300ms)) {
      int seq = std::atoi(EchoedPayload(*f).c_str() + 4);
      auto [it, fresh] = last.emplace(f->conid, seq);
      if (!fresh) EXPECT_GT(seq, it->second);
      it->second = seq;
    }
  }
}

TEST_P(EpollModes, ClientThatStopsReadingIsDropped) {
  UDPEcho echo;
  ServerConfig cfg = smallConfig();
  cfg.ClientSocketSendBuffer = 4096;
  RunningServer s(GetParam(), cfg);
  GatewayClient slow(s.port(), 4096);
  GatewayClient fine(s.port());
  slow.Send(0, 1, echo.addr(), "flood:3000:1200");
  // The answers overflow the client's socket: the server gives up on it
  // rather than wait, and keeps serving others.
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(slow.WaitClosed(5s));
  EXPECT_GT(roundTrip(fine, 1, echo.addr(), "ok"), 0);
}

TEST_P(EpollModes, IdleClientIsClosed) {
  UDPEcho echo;
  ServerConfig cfg = smallConfig();
  cfg.ClientDisconnectTimeout = 500ms * kTimeScale;
  EpollTuning tuning;
  tuning.cleanupInterval = 100ms;
  RunningServer s(GetParam(), cfg, tuning);
  GatewayClient idle(s.port());
  GatewayClient busy(s.port());
  auto start = std::chrono::steady_clock::now();
  idle.Send(FlagKeepAlive, 0, echo.addr(), "");
  for (int i = 0; i < 8 * kTimeScale; ++i) {
    busy.Send(FlagKeepAlive, 0, echo.addr(), "");
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(idle.WaitClosed(3s * kTimeScale));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s * kTimeScale);
  EXPECT_GT(roundTrip(busy, 1, echo.addr(), "alive"), 0);
}

// Only the ultra mode closes flows that were idle in both directions.
TEST_P(EpollModes, IdleFlowRule) {
  UDPEcho echo;
  ServerConfig cfg = smallConfig();
  cfg.ClientDisconnectTimeout = 600ms * kTimeScale;
  EpollTuning tuning;
  tuning.cleanupInterval = 100ms;
  RunningServer s(GetParam(), cfg, tuning);
  GatewayClient c(s.port());
  int first = roundTrip(c, 4, echo.addr(), "x");
  ASSERT_GT(first, 0);
  for (int i = 0; i < 14 * kTimeScale; ++i) {  // the client stays active through keep-alives
    c.Send(FlagKeepAlive, 0, echo.addr(), "");
    std::this_thread::sleep_for(100ms);
  }
  int next = roundTrip(c, 4, echo.addr(), "y");
  if (GetParam() == Mode::Ultra) {
    EXPECT_NE(next, first);
  } else {
    EXPECT_EQ(next, first);
  }
}

TEST_P(EpollModes, CloseWhileTrafficFlowsReleasesEveryDescriptor) {
  UDPEcho echo;
  int baseline = CountOpenFds();
  {
    RunningServer s(GetParam(), smallConfig());
    std::vector<std::unique_ptr<GatewayClient>> clients;
    for (int i = 0; i < 4; ++i) {
      clients.push_back(std::make_unique<GatewayClient>(s.port()));
      for (uint16_t conid = 0; conid < 8; ++conid) {
        clients.back()->Send(0, conid, echo.addr(), "flood:200:100");
      }
    }
    std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(s.Stop().ok());
    for (auto& c : clients) EXPECT_TRUE(c->WaitClosed(2s));
  }
  EXPECT_EQ(CountOpenFds(), baseline);
}

INSTANTIATE_TEST_SUITE_P(Linux, EpollModes,
                         ::testing::Values(Mode::Kernel, Mode::Parallel, Mode::Ultra,
                                           Mode::Performance),
                         [](const auto& info) { return ModeName(info.param); });

}  // namespace
}  // namespace udpgw::linuxtest

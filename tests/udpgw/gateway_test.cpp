// The gateway's behaviour over loopback, written once and run against every
// server mode (ModesUnderTest): a test client speaks frames to the gateway,
// a UDP echo answers with the sender's source port so that flow reuse,
// rebind and eviction show in the answers.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>

#include "support/udpgw_peers.hpp"

namespace udpgwtest {
namespace {

using udpgw::FlagDNS;
using udpgw::FlagIPv6;
using udpgw::FlagKeepAlive;
using udpgw::FlagRebind;
using udpgw::ServerConfig;
using udpgw::UDPAddr;

class GatewaySuite : public testing::TestWithParam<ModeCase> {
 protected:
  // Starts the gateway of this mode with cfg (fields left at zero get the
  // defaults); skips the test when the mode is not built here.
  void StartGateway(ServerConfig cfg = {}) {
    if (!cfg.Logger) cfg.Logger = logs_.Sink();
    gateway_ = std::make_unique<RunningGateway>(GetParam().mode, std::move(cfg));
    if (!gateway_->ok() && gateway_->port() == 0) GTEST_SKIP() << "mode not available: " << gateway_->error();
    ASSERT_TRUE(gateway_->ok()) << gateway_->error();
  }
  std::unique_ptr<TestClient> Connect() {
    auto c = std::make_unique<TestClient>(gateway_->port());
    EXPECT_TRUE(c->connected());
    return c;
  }

  UdpEcho echo_;
  LogCapture logs_;
  std::unique_ptr<RunningGateway> gateway_;
};

TEST_P(GatewaySuite, RoundTripsKeepTheRequestedAddress) {
  StartGateway();
  auto client = Connect();
  UDPAddr mapped = UDPAddr::V6(echo_.V4().ip, echo_.V4().port);  // ::ffff:127.0.0.1
  struct Case {
    std::string name;
    Bytes request;
    UDPAddr want_addr;
    uint8_t want_flags;
  };
  const std::vector<Case> cases = {
      {"ipv4", Request(0, 1, echo_.V4(), "four"), echo_.V4(), 0},
      {"ipv6", Request(0, 2, echo_.V6(), "six"), echo_.V6(), FlagIPv6},
      {"ipv4-mapped asked in the 18-byte form comes back in the 6-byte form",
       RawFrame(FlagIPv6, 3, AddrPart(mapped, true), ToBytes("mapped")), echo_.V4(), 0},
      {"unknown flag bits are ignored", RawFrame(0xf0, 4, AddrPart(echo_.V4()), ToBytes("odd")), echo_.V4(), 0},
      {"empty payload", Request(0, 5, echo_.V4(), ""), echo_.V4(), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(client->Send(c.request));
    auto f = client->ReadFrame();
    ASSERT_TRUE(f.has_value());
    EXPECT_EQ(f->flags, c.want_flags);
    EXPECT_EQ(f->addr, c.want_addr);
    EXPECT_EQ(f->addr.String(), c.want_addr.String());
    // The answer is framed on the conid of the request.
    EXPECT_EQ(f->conid, udpgw::DecodeHeader(std::span<const uint8_t>(c.request).subspan(2)).conid);
    EXPECT_GT(EchoPort(f->Text()), 0);
  }
}

TEST_P(GatewaySuite, ConidAndPortByteOrderOnTheWire) {
  StartGateway();
  auto client = Connect();
  ASSERT_TRUE(client->SendRequest(0, 0x0102, echo_.V4(), "order"));
  auto f = client->ReadFrame();
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->conid, 0x0102);
  Bytes want = udpgw::BuildFrame(0x0102, echo_.V4(), f->payload);
  EXPECT_EQ(want[3], 0x02);
  EXPECT_EQ(want[4], 0x01);
  EXPECT_EQ(want[9], echo_.V4().port >> 8);
}

TEST_P(GatewaySuite, FlowsAreReusedReboundAndReplaced) {
  StartGateway();
  auto client = Connect();
  UdpEcho other;  // a second target for the same conid
  int first = EchoPort(client->Ask(1, echo_.V4(), "a"));
  ASSERT_GT(first, 0);
  EXPECT_EQ(EchoPort(client->Ask(1, echo_.V4(), "b")), first) << "same conid and address reuse the flow";
  EXPECT_EQ(EchoPort(client->Ask(1, UDPAddr::V6(echo_.V4().ip, echo_.V4().port), "c")), first)
      << "an IPv4 address equals its mapped form";
  int other_conid = EchoPort(client->Ask(2, echo_.V4(), "d"));
  EXPECT_NE(other_conid, first) << "another conid is another flow";

  int rebound = EchoPort(client->Ask(1, echo_.V4(), "e", FlagRebind));
  EXPECT_GT(rebound, 0);
  EXPECT_NE(rebound, first) << "rebind makes a new socket even for the same address";
  EXPECT_EQ(EchoPort(client->Ask(1, echo_.V4(), "f")), rebound);

  std::string moved = client->Ask(1, other.V4(), "g");
  EXPECT_EQ(EchoPayload(moved), "g");
  EXPECT_NE(EchoPort(moved), rebound) << "another address replaces the flow";
  EXPECT_EQ(EchoPort(client->Ask(2, echo_.V4(), "h")), other_conid) << "conid 2 untouched";
}

TEST_P(GatewaySuite, DNSFlagSendsToTheDNSServerAndAnswersWithTheNamedAddress) {
  ServerConfig cfg;
  cfg.DNSAddr = echo_.V4();
  StartGateway(cfg);
  auto client = Connect();
  UDPAddr named = *UDPAddr::ParseNumeric("10.0.0.1:5000");
  ASSERT_TRUE(client->SendRequest(FlagDNS, 9, named, "query"));
  auto f = client->ReadFrame();
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->addr.String(), "10.0.0.1:5000");
  EXPECT_EQ(f->flags, 0);
  EXPECT_EQ(EchoPayload(f->Text()), "query");
  int port = EchoPort(f->Text());
  // Later frames without the flag keep the flow (and so its target).
  ASSERT_TRUE(client->SendRequest(0, 9, named, "again"));
  f = client->ReadFrame();
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(EchoPort(f->Text()), port);
  EXPECT_EQ(echo_.Received(), 2);
}

TEST_P(GatewaySuite, FlowLimitEvictsByTheModesRule) {
  ServerConfig cfg;
  cfg.MaxConnectionsPerClient = 2;
  StartGateway(cfg);
  auto client = Connect();
  int p1 = EchoPort(client->Ask(1, echo_.V4(), "1"));
  int p2 = EchoPort(client->Ask(2, echo_.V4(), "2"));
  ASSERT_GT(p1, 0);
  ASSERT_GT(p2, 0);
  EXPECT_EQ(EchoPort(client->Ask(1, echo_.V4(), "1 again")), p1);

  Eviction rule = GetParam().eviction;
  ASSERT_TRUE(client->SendRequest(0, 3, echo_.V4(), "3"));
  auto answer3 = client->ReadFrame(rule == Eviction::kPerShard ? 500ms : 3s);
  if (rule == Eviction::kPerShard) {
    // conid 3's shard holds no flow to evict: the frame is dropped.
    EXPECT_FALSE(answer3.has_value());
    EXPECT_EQ(EchoPort(client->Ask(1, echo_.V4(), "x")), p1);
    EXPECT_EQ(EchoPort(client->Ask(2, echo_.V4(), "y")), p2);
    return;
  }
  ASSERT_TRUE(answer3.has_value());
  // Ask the survivor first: asking the evicted conid makes a new flow, which evicts again.
  uint16_t survivor = rule == Eviction::kLeastRecentlyUsed ? 1 : 2;
  uint16_t evicted = rule == Eviction::kLeastRecentlyUsed ? 2 : 1;
  int survivor_port = survivor == 1 ? p1 : p2;
  int evicted_port = evicted == 1 ? p1 : p2;
  EXPECT_EQ(EchoPort(client->Ask(survivor, echo_.V4(), "s")), survivor_port);
  int again = EchoPort(client->Ask(evicted, echo_.V4(), "e"));
  EXPECT_GT(again, 0);
  EXPECT_NE(again, evicted_port);
}

TEST_P(GatewaySuite, MalformedFramesAreDroppedAndTheClientStays) {
  ServerConfig cfg;
  cfg.UDPMTU = 100;
  StartGateway(cfg);
  auto client = Connect();
  auto bystander = Connect();
  const Bytes v4 = AddrPart(echo_.V4());
  struct Case {
    std::string name;
    Bytes bytes;
  };
  const std::vector<Case> bad = {
      {"length 0", WithLength(0, {})},
      {"length 1", WithLength(1, {0})},
      {"length 2", WithLength(2, {0, 1})},
      {"header only", RawFrame(0, 1, {}, {})},
      {"short ipv4 address", RawFrame(0, 1, Bytes(v4.begin(), v4.begin() + 5), {})},
      {"ipv6 flag with a 10-byte address part", RawFrame(FlagIPv6, 1, Bytes(10, 1), {})},
      {"payload over UDPMTU", RawFrame(0, 1, v4, Bytes(101, 'x'))},
      {"largest length, payload over UDPMTU", RawFrame(0, 1, v4, Bytes(112, 'x'))},
      {"keep-alive", RawFrame(FlagKeepAlive, 1, v4, ToBytes("not sent"))},
      {"keep-alive of 3 bytes", RawFrame(FlagKeepAlive, 1, {}, {})},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(client->Send(c.bytes));
    EXPECT_TRUE(client->Quiet(100ms));
  }
  // The stream is still in step: a good frame after all of them is answered.
  std::string answer = client->Ask(1, echo_.V4(), "good");
  EXPECT_EQ(EchoPayload(answer), "good");
  EXPECT_EQ(echo_.Received(), 1);
  EXPECT_EQ(EchoPayload(client->Ask(2, echo_.V4(), std::string(100, 'm'))), std::string(100, 'm'));
  EXPECT_EQ(EchoPayload(bystander->Ask(1, echo_.V4(), "other")), "other");
}

TEST_P(GatewaySuite, LengthOverTheLimitClosesOnlyThatClient) {
  ServerConfig cfg;
  cfg.UDPMTU = 100;
  StartGateway(cfg);
  auto client = Connect();
  auto bystander = Connect();
  ASSERT_EQ(EchoPayload(bystander->Ask(1, echo_.V4(), "before")), "before");
  ASSERT_TRUE(client->Send(WithLength(122, {})));
  EXPECT_TRUE(client->WaitClosed(2min));
  EXPECT_EQ(EchoPayload(bystander->Ask(1, echo_.V4(), "after")), "after");
}

TEST_P(GatewaySuite, FramesSplitAndJoinedAtAnyByte) {
  StartGateway();
  auto client = Connect();
  std::mt19937 rng(20261217);
  Bytes stream;
  std::multiset<std::string> want;
  for (int i = 0; i < 120; ++i) {
    uint16_t conid = static_cast<uint16_t>(i % 6);
    std::string payload = "m" + std::to_string(i) + std::string(rng() % 300, 'p');
    UDPAddr target = conid % 2 ? echo_.V6() : echo_.V4();
    Bytes frame = Request(0, conid, target, payload);
    stream.insert(stream.end(), frame.begin(), frame.end());
    // A dropped short frame between good ones must not shift the stream.
    if (i % 10 == 0) {
      Bytes junk = WithLength(1, {7});
      stream.insert(stream.end(), junk.begin(), junk.end());
    }
    want.insert(std::to_string(conid) + ":" + payload);
  }
  size_t off = 0;
  while (off < stream.size()) {
    size_t n = std::min<size_t>(1 + rng() % 97, stream.size() - off);
    ASSERT_TRUE(client->Send(Bytes(stream.begin() + static_cast<long>(off), stream.begin() + static_cast<long>(off + n))));
    off += n;
    if (rng() % 4 == 0) std::this_thread::sleep_for(1ms);
  }
  std::multiset<std::string> got;
  for (size_t i = 0; i < want.size(); ++i) {
    auto f = client->ReadFrame();
    ASSERT_TRUE(f.has_value()) << "after " << i << " answers";
    got.insert(std::to_string(f->conid) + ":" + EchoPayload(f->Text()));
  }
  EXPECT_EQ(got, want);
}

TEST_P(GatewaySuite, KeepAliveHoldsTheClientAndSilenceClosesIt) {
  ServerConfig cfg;
  cfg.ClientDisconnectTimeout = 600ms;
  StartGateway(cfg);
  auto client = Connect();
  ASSERT_EQ(EchoPayload(client->Ask(1, echo_.V4(), "hi")), "hi");
  auto until = std::chrono::steady_clock::now() + GetParam().idle_slack + 1500ms;
  while (std::chrono::steady_clock::now() < until) {
    ASSERT_TRUE(client->Send(RawFrame(FlagKeepAlive, 0, {}, {})));
    std::this_thread::sleep_for(150ms);
  }
  EXPECT_EQ(EchoPayload(client->Ask(7, echo_.V4(), "still here")), "still here");
  auto silent_from = std::chrono::steady_clock::now();
  EXPECT_TRUE(client->WaitClosed(600ms + GetParam().idle_slack + 2min));
  EXPECT_GE(std::chrono::steady_clock::now() - silent_from, 500ms);
}

// An idle gateway sleeps until an event, its stop signal or its next due
// clean-up (some modes wait without any time-out): Close must wake every
// loop through its stop signal. The bound is loose for loaded machines (half
// the 5 s clean-up period that a loop missing the signal would wait for);
// the bench measures the real figure.
TEST_P(GatewaySuite, CloseOnAnIdleGatewayReturnsPromptly) {
  StartGateway();
  std::this_thread::sleep_for(300ms);  // every serving loop is in its wait
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(gateway_->Stop(), "");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2500ms);
}

TEST_P(GatewaySuite, MaxClientsRefusesTheNextConnection) {
  ServerConfig cfg;
  cfg.MaxClients = 2;
  StartGateway(cfg);
  auto a = Connect();
  auto b = Connect();
  ASSERT_EQ(EchoPayload(a->Ask(1, echo_.V4(), "a")), "a");
  ASSERT_EQ(EchoPayload(b->Ask(1, echo_.V4(), "b")), "b");
  auto c = Connect();
  EXPECT_TRUE(c->WaitClosed(2min));
  EXPECT_EQ(EchoPayload(a->Ask(2, echo_.V4(), "a2")), "a2");
  // A departure frees a place.
  a->Close();
  bool admitted = false;
  for (int attempt = 0; attempt < 50 && !admitted; ++attempt) {
    std::this_thread::sleep_for(50ms);
    auto d = Connect();
    admitted = EchoPayload(d->Ask(1, echo_.V4(), "d")) == "d";
  }
  EXPECT_TRUE(admitted);
}

TEST_P(GatewaySuite, ClientGoneMidFrameLeavesOthersUntouched) {
  StartGateway();
  auto leaving = Connect();
  auto staying = Connect();
  ASSERT_EQ(EchoPayload(leaving->Ask(1, echo_.V4(), "x")), "x");
  Bytes frame = Request(0, 1, echo_.V4(), "cut short");
  ASSERT_TRUE(leaving->Send(Bytes(frame.begin(), frame.begin() + 7)));
  leaving->Close();
  EXPECT_EQ(EchoPayload(staying->Ask(1, echo_.V4(), "fine")), "fine");
  EXPECT_EQ(echo_.Received(), 2);
}

TEST_P(GatewaySuite, ManyAnswersReachTheClientWhole) {
  StartGateway();
  auto client = Connect();
  ASSERT_TRUE(client->SendRequest(0, 4, echo_.V4(), "!burst 200"));
  std::set<std::string> got;
  for (int i = 0; i < 200; ++i) {
    auto f = client->ReadFrame(2s);
    if (!f) break;  // UDP may lose some under load; whole frames are what matters
    EXPECT_EQ(f->conid, 4);
    EXPECT_EQ(f->addr, echo_.V4());
    got.insert(EchoPayload(f->Text()));
  }
  EXPECT_GT(got.size(), 150u);
  for (const auto& g : got) EXPECT_EQ(g.rfind("burst ", 0), 0u) << g;
}

INSTANTIATE_TEST_SUITE_P(Modes, GatewaySuite, testing::ValuesIn(ModesUnderTest()), ModeCaseName);

}  // namespace
}  // namespace udpgwtest

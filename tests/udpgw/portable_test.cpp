// What only the portable server does: its log lines, its exact idle
// deadline, datagram sizes at the edges, and its behaviour under a client
// that stops reading.
#include "udpgw/server.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "support/process.hpp"
#include "support/udpgw_peers.hpp"

namespace udpgwtest {
namespace {

using udpgw::ServerConfig;
using udpgw::ServerMode;
using udpgw::UDPAddr;

// Each test picks its own configuration through Start, which has to run before Connect because
// Connect asks the gateway for its port.
class PortableServer : public testing::Test {
 protected:
  // The logger in cfg is always replaced by the capture, so a test cannot supply its own. A failed
  // ASSERT here leaves only Start; the test body goes on.
  void Start(ServerConfig cfg = {}) {
    cfg.Logger = logs_.Sink();
    gateway_ = std::make_unique<RunningGateway>(ServerMode::Portable, std::move(cfg));
    ASSERT_TRUE(gateway_->ok()) << gateway_->error();
  }
  std::unique_ptr<TestClient> Connect() {
    auto c = std::make_unique<TestClient>(gateway_->port());
    // ASSERT macros return without a value and so cannot be used in a function that returns the
    // client.
    EXPECT_TRUE(c->connected());
    return c;
  }
  // The "host:port" text the server logs for a client socket.
  static std::string LocalText(int fd) {
    // The client's local address is the peer address the server sees. It must be read while the
    // socket is open, so the tests take it before they close the client.
    sockaddr_storage ss;
    socklen_t len = sizeof ss;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
    return UDPAddr::FromSockaddr(reinterpret_cast<sockaddr*>(&ss), len)->String();
  }
  // Lines without the start-up line.
  std::vector<std::string> ClientLines() const {
    std::vector<std::string> out;
    for (const auto& l : logs_.Lines()) {
      if (l.rfind("listening on ", 0) != 0) out.push_back(l);
    }
    return out;
  }

  UdpEcho echo_;
  LogCapture logs_;
  // Declared last and therefore destroyed first: the gateway is gone before the log capture it
  // writes to and the echo peer it talks to.
  std::unique_ptr<RunningGateway> gateway_;
};

TEST_F(PortableServer, OrderlyDepartureLogsOnlyArrivalAndDeparture) {
  Start();
  {
    auto client = Connect();
    std::string me = LocalText(client->fd());
    // The answer proves that the server has accepted and served this client before it leaves.
    ASSERT_EQ(EchoPayload(client->Ask(1, echo_.V4(), "x")), "x");
    client->Close();
    ASSERT_TRUE(logs_.WaitFor("client disconnected", 2min));
    // The whole list is compared, so an orderly close that also logged a read error would fail.
    EXPECT_EQ(ClientLines(), (std::vector<std::string>{"client connected: " + me, "client disconnected: " + me}));
  }
  EXPECT_EQ(logs_.Lines().front(), "listening on 127.0.0.1:" + std::to_string(gateway_->port()) + " (portable mode)");
}

TEST_F(PortableServer, ReadFailuresAreLoggedByWhereTheStreamStopped) {
  // With a payload limit of 100 the largest length field is 121, which is 100 + 3 + 18 for the
  // frame's fixed part and the longest address. The case with 122 is the first value over it.
  Start(ServerConfig{.UDPMTU = 100});
  struct Case {
    std::string name;
    Bytes bytes;
    std::string line;  // after "ERROR "; the client's address follows
  };
  const std::vector<Case> cases = {
      {"one byte of a length field", {5}, "read header from "},
      {"part of a body", Request(0, 1, echo_.V4(), "abc"), "read payload from "},
      {"length over the limit", WithLength(122, {}), "packet too large (122 > 121) from "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = Connect();
    std::string me = LocalText(client->fd());
    Bytes bytes = c.bytes;
    // One byte short of the announced length, so the stream ends inside the body and not between
    // two frames.
    if (c.name == "part of a body") bytes.resize(bytes.size() - 1);
    ASSERT_TRUE(client->Send(bytes));
    // An excessive length is refused from the length field alone and the server ends the session
    // itself. The other two cases need the client to close, as the server would otherwise wait for
    // the missing bytes.
    if (c.name != "length over the limit") {
      std::this_thread::sleep_for(50ms);
      client->Close();
    }
    std::string want = "ERROR " + c.line + me;
    if (c.name != "length over the limit") want += ": unexpected EOF";
    // The count is taken after the session has ended, so a second error line for the same client
    // would be noticed.
    ASSERT_TRUE(logs_.WaitFor("client disconnected: " + me, 2min));
    EXPECT_EQ(logs_.Count(want), 1) << want;
  }
}

TEST_F(PortableServer, OversizedPayloadIsLoggedAndDropped) {
  Start(ServerConfig{.UDPMTU = 100});
  auto client = Connect();
  std::string me = LocalText(client->fd());
  // UDPMTU + 1 bytes: length field UDPMTU + 10 passes the stream check.
  ASSERT_TRUE(client->SendRequest(0, 1, echo_.V4(), std::string(101, 'x')));
  // Two limits apply: the length 3 + 6 + 101 = 110 is below the stream's 121, but the payload of
  // 101 is over 100. Only this frame is lost, and the next request on the same connection is
  // answered.
  ASSERT_TRUE(logs_.WaitFor("ERROR payload too large (101 > 100) from " + me, 2min));
  EXPECT_EQ(EchoPayload(client->Ask(1, echo_.V4(), "ok")), "ok");
}

TEST_F(PortableServer, IdleClientIsClosedEvenWhileAnswersFlow) {
  Start(ServerConfig{.ClientDisconnectTimeout = std::chrono::milliseconds(500)});
  auto client = Connect();
  std::string me = LocalText(client->fd());
  // Answers every 100 ms for 5 s: the stream closes while they still flow.
  constexpr int kDrips = 50;
  ASSERT_TRUE(client->SendRequest(0, 1, echo_.V4(), "!drip " + std::to_string(kDrips)));
  auto sent = std::chrono::steady_clock::now();
  int answers = 0;
  while (client->ReadFrame(1s)) ++answers;  // ends when the gateway closes the stream
  auto closed_after = std::chrono::steady_clock::now() - sent;
  // At one answer every 100 ms about five fit into the 500 ms timeout. At least two show that
  // answers did flow, and fewer than 50 that the close came before the last one.
  EXPECT_GE(answers, 2);
  EXPECT_LT(answers, kDrips);
  // The clock starts after the request was sent, slightly later than the server's own, hence the
  // 50 ms of slack.
  EXPECT_GE(closed_after, 450ms);
  EXPECT_TRUE(logs_.WaitFor("ERROR read header from " + me + ": i/o timeout", 2min));
}

TEST_F(PortableServer, MaxClientsWarnsAndDrops) {
  Start(ServerConfig{.MaxClients = 1});
  auto first = Connect();
  // Waiting for an answer makes sure the first client already holds the only place when the second
  // one connects.
  ASSERT_EQ(EchoPayload(first->Ask(1, echo_.V4(), "x")), "x");
  auto second = Connect();
  std::string me = LocalText(second->fd());
  // The kernel completes the connection before the server decides, so a refused client sees a
  // successful connect followed by a close.
  EXPECT_TRUE(second->WaitClosed(2min));
  EXPECT_TRUE(logs_.WaitFor("WARN max clients (1) reached, dropping " + me, 2min));
}

TEST_F(PortableServer, NegativeMaxClientsRefusesEveryClient) {
  // A negative limit is not read as "no limit": even the first client is dropped.
  Start(ServerConfig{.MaxClients = -1});
  auto client = Connect();
  EXPECT_TRUE(client->WaitClosed(2min));
  EXPECT_TRUE(logs_.WaitFor("WARN max clients (-1) reached", 2min));
}

TEST_F(PortableServer, DatagramSizesAtTheEdges) {
  Start(ServerConfig{.UDPMTU = 100});
  auto client = Connect();
  struct Case {
    std::string request;
    size_t size;
  };
  const std::vector<Case> cases = {
      {"!empty", 0},
      {"!big 100", 100},
      {"!big 300", 100},  // cut to UDPMTU
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    ASSERT_TRUE(client->SendRequest(0, 1, echo_.V4(), c.request));
    auto f = client->ReadFrame();
    ASSERT_TRUE(f.has_value());
    // An empty answer still produces a frame. An answer over UDPMTU is cut to 100 bytes, whereas a
    // request over it is dropped.
    EXPECT_EQ(f->payload.size(), c.size);
    EXPECT_EQ(f->addr, echo_.V4());
  }
}

TEST_F(PortableServer, AnswerTooLargeForAFrameIsDroppedAndTheStreamStaysInStep) {
  Start();
  auto client = Connect();
  // 65520 bytes from an IPv6 target: 3 + 18 + 65520 does not fit 16 bits.
  ASSERT_TRUE(client->SendRequest(0, 1, echo_.V6(), "!big 65520"));
  ASSERT_TRUE(logs_.WaitFor("ERROR answer too large for a frame (65520 bytes)", 2min));
  // The largest IPv4 datagram still fits.
  ASSERT_TRUE(client->SendRequest(0, 2, echo_.V4(), "!big 65507"));
  // For IPv4 the sum is 3 + 6 + 65507 = 65516, within the 65535 of the length field. This is the
  // first frame the client reads, so no part of the refused answer reached the stream.
  auto f = client->ReadFrame();
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->conid, 2);
  EXPECT_EQ(f->payload.size(), 65507u);
  EXPECT_EQ(EchoPayload(client->Ask(1, echo_.V6(), "after")), "after");
}

TEST_F(PortableServer, FlowKeepsReadingAfterPortUnreachable) {
  Start();
  auto client = Connect();
  // A UDP port with nobody behind it answers with ICMP port unreachable.
  udpgw::UDPAddr target;
  {
    // Binding port 0 and closing the socket at the end of the block yields a port number that was
    // free a moment ago.
    Fd probe(::socket(AF_INET, SOCK_DGRAM, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(probe.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    ::getsockname(probe.get(), reinterpret_cast<sockaddr*>(&a), &len);
    target = *UDPAddr::FromSockaddr(reinterpret_cast<sockaddr*>(&a), len);
  }
  ASSERT_TRUE(client->SendRequest(0, 1, target, "anyone?"));
  // Waiting for the log line makes sure the flow has met the error before anyone binds the port.
  ASSERT_TRUE(logs_.WaitFor("ERROR UDP recv from " + target.String(), 2min));
  // Someone starts answering on that port: the same flow delivers it.
  Fd responder(::socket(AF_INET, SOCK_DGRAM, 0));
  sockaddr_storage ss;
  socklen_t len = target.ToSockaddr(ss);
  ASSERT_EQ(::bind(responder.get(), reinterpret_cast<sockaddr*>(&ss), len), 0);
  ASSERT_TRUE(client->SendRequest(0, 1, target, "now?"));
  char buf[64];
  sockaddr_storage from;
  socklen_t from_len = sizeof from;
  ssize_t n = ::recvfrom(responder.get(), buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &from_len);
  // Four bytes are "now?". The earlier "anyone?" went to a port nobody held, so it cannot be
  // queued here. The reply goes to the sender address just received, which is the flow's socket.
  ASSERT_EQ(n, 4);
  ASSERT_EQ(::sendto(responder.get(), "yes", 3, 0, reinterpret_cast<sockaddr*>(&from), from_len), 3);
  auto f = client->ReadFrame();
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->Text(), "yes");
  EXPECT_EQ(f->addr, target);
}

TEST_F(PortableServer, ClientThatStopsReadingDoesNotStallOthers) {
  Start();
  auto slow = Connect();
  auto other = Connect();
  // Far more answers than socket buffers hold, to a client that reads nothing.
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(slow->SendRequest(0, static_cast<uint16_t>(i), echo_.V4(), "!flood 200 8000"));
  // Eight requests for 200 answers of 8000 bytes make 12.8 MB. The pause lets them pile up before
  // the other client asks.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(EchoPayload(other->Ask(1, echo_.V4(), "responsive")), "responsive");
  // When it reads again, what arrives is whole frames.
  int frames = 0;
  // The loop ends after 500 ms without a frame. A frame cut in the middle would shift the stream
  // and break the size or address check.
  while (auto f = slow->ReadFrame(500ms)) {
    ASSERT_EQ(f->payload.size(), 8000u);
    ASSERT_EQ(f->addr, echo_.V4());
    ++frames;
  }
  // Answers may be lost while the client does not read, so only a small part of the 1600 is
  // demanded.
  EXPECT_GT(frames, 50);
  EXPECT_EQ(EchoPayload(slow->Ask(99, echo_.V4(), "alive")), "alive");
}

TEST_F(PortableServer, CloseStopsAcceptingButKeepsClients) {
  Start();
  auto client = Connect();
  ASSERT_EQ(EchoPayload(client->Ask(1, echo_.V4(), "before")), "before");
  EXPECT_EQ(gateway_->Stop(), "");  // ListenAndServe returned no error
  TestClient late(gateway_->port());
  EXPECT_FALSE(late.connected());
  // The session opened before the stop outlives the listener.
  EXPECT_EQ(EchoPayload(client->Ask(1, echo_.V4(), "after")), "after");
}

TEST_F(PortableServer, ListenFailureIsReturned) {
  // Neither server here comes from Start. The first one only listens and never serves, which is
  // enough to hold the port.
  auto holder = udpgw::NewServer({});
  int port = testsupport::FreePort();
  std::string addr = "127.0.0.1:" + std::to_string(port);
  ASSERT_TRUE(holder->Listen(addr).ok());
  auto server = udpgw::NewServer({});
  utils::Status s = server->ListenAndServe(addr);
  ASSERT_FALSE(s.ok());
  // Each layer puts its own context in front, so the address appears twice.
  EXPECT_EQ(s.error().message, "udpgw: listen " + addr + ": listen tcp " + addr + ": bind: Address already in use");
  EXPECT_FALSE(server->ListenAndServe("127.0.0.1").ok());
  // An IPv6 address without brackets leaves unclear where the port begins, so it is refused.
  EXPECT_FALSE(server->ListenAndServe("::1:7000").ok());
}

TEST_F(PortableServer, CloseBeforeListenAndServe) {
  auto server = udpgw::NewServer({});
  EXPECT_TRUE(server->Close().ok());
  // ListenAndServe must return at once and without error. If the earlier Close were forgotten,
  // this call would go on serving and the test would hang.
  EXPECT_TRUE(server->ListenAndServe("127.0.0.1:" + std::to_string(testsupport::FreePort())).ok());
}

}  // namespace
}  // namespace udpgwtest

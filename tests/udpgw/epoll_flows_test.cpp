/*
 * Exercises the flow handling of the epoll servers without running a server. One test dials real
 * UDP flows with DialFlow and checks what the flow records and how its socket is marked. The other
 * drives orderedFlowTable through reuse, rebind, eviction, removal and draining, with a plain
 * struct in place of a real flow, so the table's rules are checked apart from sockets.
 */
#include "udpgw/epoll_flows.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <memory>

namespace udpgw {
namespace {

// The marking looks at the port actually dialled, not the one the frame named: target 53 with
// requested 27015 is no game flow. Target and requested also differ in IP, so mixing up destAddr
// and origAddr fails in every row.
TEST(DialFlowTest, GameMarkingFollowsTheTargetPort) {
  struct Case {
    const char* name;
    uint16_t targetPort;
    uint16_t requestedPort;
    bool game;
  } cases[] = {
      {"DNS frame naming a game port goes to port 53: not a game flow", 53, 27015, false},
      {"game port target", 27015, 27015, true},
      {"ordinary port", 443, 443, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    epollFlow flow;
    UDPAddr target = UDPAddr::V4({127, 0, 0, 1}, c.targetPort);
    UDPAddr requested = UDPAddr::V4({10, 0, 0, 1}, c.requestedPort);
    bool dialError = false;
    ASSERT_TRUE(DialFlow(flow, 9, target, requested, [&](const utils::Error&) { dialError = true; }));
    EXPECT_FALSE(dialError);
    EXPECT_EQ(flow.isGame, c.game);
    EXPECT_EQ(flow.destAddr, target);
    EXPECT_EQ(flow.origAddr, requested);
    EXPECT_EQ(flow.conid, 9);
    EXPECT_TRUE(flow.fd.valid());
    EXPECT_NE(flow.token, kListenerToken);
    if (c.game) {
      // Starts at 0, so a failed getsockopt fails the check below too.
      int prio = 0;
      socklen_t len = sizeof(prio);
      ::getsockopt(flow.fd.get(), SOL_SOCKET, SO_PRIORITY, &prio, &len);
      EXPECT_EQ(prio, 6);
    }
  }
}

struct TestFlow {
  uint16_t conid;
  UDPAddr origAddr;
};

TEST(OrderedFlowTableTest, OldestMadeGoesFirst) {
  orderedFlowTable<std::shared_ptr<TestFlow>> table;
  std::vector<uint16_t> closed;
  auto frame = [](uint16_t conid, uint8_t flags = 0) {
    Body b;
    b.kind = BodyKind::kDatagram;
    b.conid = conid;
    b.flags = flags;
    b.addr = UDPAddr::V4({1, 2, 3, 4}, 53);
    return b;
  };
  auto use = [&](const Body& b) {
    return table.GetOrCreate(
        b, 2, [&] { return std::make_shared<TestFlow>(TestFlow{b.conid, b.addr}); },
        [&](const std::shared_ptr<TestFlow>& f) { closed.push_back(f->conid); });
  };
  auto first = use(frame(1));
  EXPECT_EQ(use(frame(1)), first);  // reused
  auto rebound = use(frame(1, FlagRebind));
  EXPECT_NE(rebound, first);
  EXPECT_EQ(closed, std::vector<uint16_t>{1});
  auto two = use(frame(2));
  use(frame(3));  // the limit: conid 1 (made first) goes
  // The first 1 came from the rebind, the second from the limit of 2.
  EXPECT_EQ(closed, (std::vector<uint16_t>{1, 1}));
  EXPECT_EQ(use(frame(2)), two);
  EXPECT_TRUE(table.Remove(two));
  EXPECT_FALSE(table.Remove(two));
  std::vector<uint16_t> rest;
  table.TakeAll([&](const std::shared_ptr<TestFlow>& f) { rest.push_back(f->conid); });
  EXPECT_EQ(rest, std::vector<uint16_t>{3});
}

}  // namespace
}  // namespace udpgw

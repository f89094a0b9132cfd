/*
 * Runs the gateway's socket helpers against the real kernel on loopback, with no fixture shared
 * between tests. A typical test binds port 0, reads the number the kernel chose through boundPort,
 * and hands that address to the helper under test, so no port number is fixed in advance.
 * Descriptors are held in Fd objects and close when the test body ends, also after a failed
 * ASSERT. Where the kernel needs a moment to deliver a datagram or an error, a short sleep stands
 * between sending and receiving.
 */
#include "udpgw/linux_socket.hpp"

#include <arpa/inet.h>
#include <netinet/tcp.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

namespace udpgw {
namespace {

TEST(GamePorts, Table) {
  // Several ports sit on both sides of a range's edge: 3477 is out and 3478 in, 5500 in and 5501
  // out, 9500 in and 9501 out, 32767 in and 32768 out. A bound moved by one fails here.
  struct Case {
    uint16_t port;
    bool game;
  } cases[] = {{3478, true},   {5100, true},   {5500, true},   {10450, true},  {20000, true},
               {32767, true},  {3477, false},  {5501, false},  {10513, false}, {16383, false},
               {32768, false}, {7000, true},   {7999, true},   {53, false},    {30100, true},
               {40000, false}, {10012, true},  {8000, false},  {9500, true},   {9501, false}};
  for (const Case& c : cases) EXPECT_EQ(isGamePort(c.port), c.game) << c.port;
  auto table = gamePortRanges();
  ASSERT_EQ(table.size(), 12u);
  // The table must be ordered by lower bound. Equal lower bounds pass, and overlapping ranges are
  // not checked.
  for (size_t i = 1; i < table.size(); ++i) EXPECT_LE(table[i - 1].min, table[i].min);
}

UDPAddr loopback4(uint16_t port) { return UDPAddr::V4({127, 0, 0, 1}, port); }

// ToSockaddr fills the storage and returns the length that bind needs for that address family. The
// result is bind's own: 0, or -1 with errno set.
int bindUDP(int fd, const UDPAddr& a) {
  sockaddr_storage ss{};
  socklen_t len = a.ToSockaddr(ss);
  return ::bind(fd, reinterpret_cast<sockaddr*>(&ss), len);
}

// The storage starts zeroed, so a failed getsockname yields port 0, a number no bound socket has.
// The address is read as IPv4, which is what the callers bind.
uint16_t boundPort(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof(ss);
  getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
}

TEST(Listener, BindsAndReportsErrors) {
  auto l = createTCPListener("127.0.0.1:0", true);
  ASSERT_TRUE(l.ok()) << l.error().message;
  EXPECT_EQ(l->family, AF_INET);
  EXPECT_NE(boundPort(l->fd.get()), 0);

  // A port held by a socket without port reuse cannot be bound again.
  Fd plain(::socket(AF_INET, SOCK_STREAM, 0));
  // bindUDP serves for this TCP socket as well, because it does nothing but call bind on the
  // descriptor it gets.
  ASSERT_EQ(bindUDP(plain.get(), loopback4(0)), 0);
  ASSERT_EQ(::listen(plain.get(), 1), 0);
  auto taken = createTCPListener("127.0.0.1:" + std::to_string(boundPort(plain.get())), false);
  ASSERT_FALSE(taken.ok());
  // rfind with start position 0 can match only at the beginning, so this is a prefix test. The
  // system's error text after it is left open.
  EXPECT_EQ(taken.error().message.rfind("bind: ", 0), 0u) << taken.error().message;

  EXPECT_FALSE(createTCPListener("127.0.0.1", false).ok());
  // A host may have no IPv6 loopback, so a failure here is accepted and the family is checked only
  // when the listener opened.
  auto v6 = createTCPListener("[::1]:0", false);
  if (v6.ok()) EXPECT_EQ(v6->family, AF_INET6);
}

// v starts at -1, so a failed getsockopt shows up as -1, which differs from each value the tests
// expect.
int getInt(int fd, int level, int opt) {
  int v = -1;
  socklen_t len = sizeof(v);
  ::getsockopt(fd, level, opt, &v, &len);
  return v;
}

TEST(SocketOptions, ClientAndListener) {
  auto l = createTCPListener("127.0.0.1:0", false);
  ASSERT_TRUE(l.ok());
  // The listener was created with false as its second argument, yet port reuse is expected to be
  // on: that flag does not switch it off.
  EXPECT_EQ(getInt(l->fd.get(), SOL_SOCKET, SO_REUSEPORT), 1);
  EXPECT_EQ(getInt(l->fd.get(), SOL_SOCKET, SO_REUSEADDR), 1);
  Fd c(::socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_storage ss{};
  socklen_t len = loopback4(boundPort(l->fd.get())).ToSockaddr(ss);
  // The kernel completes the handshake into the listen queue, so connect returns before accept is
  // called and one thread is enough.
  ASSERT_EQ(::connect(c.get(), reinterpret_cast<sockaddr*>(&ss), len), 0);
  Fd accepted(::accept(l->fd.get(), nullptr, nullptr));
  ASSERT_TRUE(accepted.valid());
  setClientTCPOpts(accepted.get(), 65536);
  EXPECT_EQ(getInt(accepted.get(), IPPROTO_TCP, TCP_NODELAY), 1);
  // On Linux setting IP_TOS also rewrites the socket priority, so both values are read back after
  // the whole call rather than one by one.
  EXPECT_EQ(getInt(accepted.get(), SOL_SOCKET, SO_PRIORITY), 6);
  EXPECT_EQ(getInt(accepted.get(), IPPROTO_IP, IP_TOS), 0xB8);
  EXPECT_EQ(getInt(accepted.get(), IPPROTO_TCP, TCP_NOTSENT_LOWAT), 131072);
  EXPECT_EQ(getInt(accepted.get(), SOL_SOCKET, SO_SNDBUF), 2 * 65536);  // the kernel doubles it
}

TEST(Listener, WorkersShareOnePort) {
  auto a = createTCPListener("127.0.0.1:0", true);
  ASSERT_TRUE(a.ok());
  // The second listener binds while the first is still open. Linux allows that only if both
  // sockets set SO_REUSEPORT before their bind.
  auto b = createTCPListener("127.0.0.1:" + std::to_string(boundPort(a->fd.get())), true);
  EXPECT_TRUE(b.ok()) << (b.ok() ? "" : b.error().message);
}

TEST(Dial, ConnectsAndDropsUnreachable) {
  Fd server(::socket(AF_INET, SOCK_DGRAM, 0));
  ASSERT_EQ(bindUDP(server.get(), loopback4(0)), 0);
  auto d = dialUDPFd(UDPAddr::V6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 1},
                                 boundPort(server.get())));
  ASSERT_TRUE(d.ok()) << d.error().message;
  ASSERT_TRUE(d->fd.valid());
  EXPECT_EQ(d->family, AF_INET);  // IPv4-mapped targets get an IPv4 socket
  EXPECT_EQ(::send(d->fd.get(), "x", 1, 0), 1);
  char b;
  EXPECT_EQ(::recv(server.get(), &b, 1, 0), 1);

  // A network without a route: no socket and no error, the frame is dropped.
  auto u = dialUDPFd(UDPAddr::V6({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 9));
  // Three outcomes are told apart: a valid descriptor means the host has such a route and the case
  // cannot be tested, an empty one without error is the expected drop, and an error fails the next
  // line.
  if (u.ok() && u->fd.valid()) GTEST_SKIP() << "this host routes 2001:db8::/32";
  ASSERT_TRUE(u.ok()) << u.error().message;
  EXPECT_FALSE(u->fd.valid());
}

TEST(RecvBatch, DrainsPastAPendingSocketError) {
  Fd peer(::socket(AF_INET, SOCK_DGRAM, 0));
  ASSERT_EQ(bindUDP(peer.get(), loopback4(0)), 0);
  uint16_t port = boundPort(peer.get());
  auto d = dialUDPFd(loopback4(port));
  ASSERT_TRUE(d.ok() && d->fd.valid());
  int flow = d->fd.get();

  // Nobody listens on the port any more: the kernel answers with "port
  // unreachable", which leaves ECONNREFUSED pending on the flow socket.
  peer.Reset();
  ASSERT_EQ(::send(flow, "a", 1, 0), 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));

  // A new peer on the same port answers twice; both must come through.
  Fd again(::socket(AF_INET, SOCK_DGRAM, 0));
  // The port number must be the old one: a connected UDP socket accepts datagrams only from the
  // address and port it is connected to.
  ASSERT_EQ(bindUDP(again.get(), loopback4(port)), 0);
  sockaddr_storage flowAddr{};
  socklen_t flen = sizeof(flowAddr);
  getsockname(flow, reinterpret_cast<sockaddr*>(&flowAddr), &flen);
  ASSERT_EQ(::sendto(again.get(), "one", 3, 0, reinterpret_cast<sockaddr*>(&flowAddr), flen), 3);
  // An empty datagram is a real one. Its receive length of 0 must not be taken for the end of the
  // data.
  ASSERT_EQ(::sendto(again.get(), "", 0, 0, reinterpret_cast<sockaddr*>(&flowAddr), flen), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));

  MmsgBatch batch(16);
  std::vector<std::string> got;
  DrainFlowSocket(flow, batch, [&](MmsgBatch& b, int n) {
    for (int i = 0; i < n; ++i) {
      auto dg = b.Datagram(i);
      got.emplace_back(dg.begin(), dg.end());
    }
    return true;
  });
  // Two entries show that the pending error neither ended the drain early nor was counted as a
  // datagram.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], "one");
  EXPECT_EQ(got[1], "");
  EXPECT_EQ(recvBatch(flow, batch), 0);  // drained
}

TEST(RecvBatch, CutsLongDatagramsToTheBuffer) {
  Fd a(::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0));
  ASSERT_EQ(bindUDP(a.get(), loopback4(0)), 0);
  auto d = dialUDPFd(loopback4(boundPort(a.get())));
  ASSERT_TRUE(d.ok() && d->fd.valid());
  std::string big(100, 'z');
  ASSERT_EQ(::send(d->fd.get(), big.data(), big.size(), 0), 100);
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  MmsgBatch batch(40);
  ASSERT_EQ(recvBatch(a.get(), batch), 1);
  // The kernel discards the 60 bytes that do not fit the 40-byte buffer. They do not turn up as a
  // second datagram, so the batch holds one.
  EXPECT_EQ(batch.Datagram(0).size(), 40u);
}

TEST(Writev, WholeAndPartial) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, sv), 0);
  Fd w(sv[0]), r(sv[1]);
  std::vector<iovec> iovs;
  std::vector<std::vector<uint8_t>> none;
  auto empty = writevFrames(w.get(), none, iovs);
  EXPECT_TRUE(empty.status.ok());
  EXPECT_EQ(empty.bytes, 0u);

  std::vector<std::vector<uint8_t>> frames = {{1, 2, 3}, {4, 5}};
  auto ok = writevFrames(w.get(), frames, iovs);
  EXPECT_TRUE(ok.status.ok());
  EXPECT_EQ(ok.bytes, 5u);
  uint8_t back[8];
  ASSERT_EQ(::read(r.get(), back, sizeof(back)), 5);
  // Frames go out back to back with nothing between them: after 1, 2, 3 the byte at index 3 is the
  // first of the second frame.
  EXPECT_EQ(back[3], 4);

  // Fill the pair until a batch no longer fits whole.
  std::vector<std::vector<uint8_t>> large(32, std::vector<uint8_t>(65536, 7));
  WriteResult res;
  // Each call offers 32 * 65536 bytes, 2 MiB, and nobody reads the other end. The condition is
  // tested before the first write, so a default WriteResult must count as ok; the limit of 100
  // ends the loop if the buffer never fills.
  for (int i = 0; i < 100 && res.status.ok(); ++i) res = writevFrames(w.get(), large, iovs);
  ASSERT_FALSE(res.status.ok());
  EXPECT_EQ(res.status.error().message, "partial writev: send buffer full");
  // With the buffer already full not a single byte is taken, and the message is the same as for a
  // batch cut in the middle.
  auto blocked = writevFrames(w.get(), large, iovs);
  ASSERT_FALSE(blocked.status.ok());
  EXPECT_EQ(blocked.bytes, 0u);
  EXPECT_EQ(blocked.status.error().message, "partial writev: send buffer full");
}

TEST(Cpu, PinsToAnAllowedProcessor) {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  ASSERT_EQ(sched_getaffinity(0, sizeof(allowed), &allowed), 0);
  int count = usableCPUCount();
  EXPECT_EQ(count, CPU_COUNT(&allowed));
  // The last two indexes lie beyond the usable processors, such as 4 and 7 when count is 4, and
  // must still land on an allowed one.
  for (int worker : {0, 1, count, count + 3}) {
    // Pinning happens in a thread of its own, so the test runner's thread keeps its mask and later
    // rounds start from the full set.
    std::thread t([&] {
      pinToCPU(worker);
      cpu_set_t mine;
      CPU_ZERO(&mine);
      pthread_getaffinity_np(pthread_self(), sizeof(mine), &mine);
      EXPECT_EQ(CPU_COUNT(&mine), 1);
      for (int c = 0; c < CPU_SETSIZE; ++c) {
        if (CPU_ISSET(c, &mine)) EXPECT_TRUE(CPU_ISSET(c, &allowed)) << c;
      }
    });
    t.join();
  }
}

TEST(Limits, DescriptorLimitRaisedToHard) {
  // The limit belongs to the process, so it stays raised for the tests that run afterwards.
  RaiseFdLimit();
  rlimit lim{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &lim), 0);
  EXPECT_EQ(lim.rlim_cur, lim.rlim_max);
}

}  // namespace
}  // namespace udpgw

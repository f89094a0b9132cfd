/*
 * Feeds framed bytes through a socket pair into the ring buffer and the stream reader, and checks
 * that frames come out whole however the bytes were split. ReadFrom moves bytes from the socket
 * into the ring, and Drain then passes each complete body to a callback, leaving a partial frame
 * for later. The ring tests place data at chosen positions so that it wraps around the end, while
 * the stream test uses random chunk sizes. The last test covers the pool of reusable frame
 * buffers.
 */
#include "udpgw/ring_buffer.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <random>
#include <string>

#include "udpgw/epoll_machinery.hpp"

namespace udpgw {
namespace {

struct Pair {
  Fd w, r;
  Pair() {
    int sv[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, sv), 0);
    w = Fd(sv[0]);
    r = Fd(sv[1]);
    // The writer is non-blocking and Send expects a whole write, so the buffer must hold what a
    // test sends before it reads: two frames of 65536 bytes in the largest case.
    int big = 1 << 20;
    setsockopt(w.get(), SOL_SOCKET, SO_SNDBUF, &big, sizeof(big));
  }
  void Send(const std::string& s) { ASSERT_EQ(::write(w.get(), s.data(), s.size()), (ssize_t)s.size()); }
};

// The length goes low byte first and does not count its own two bytes: a body of 300 bytes starts
// with 0x2c 0x01.
std::string frame(const std::string& body) {
  std::string f;
  f.push_back(static_cast<char>(body.size() & 0xff));
  f.push_back(static_cast<char>(body.size() >> 8));
  return f + body;
}

std::vector<std::string> drainAll(ringBuf& ring, size_t max, std::vector<uint8_t>& scratch,
                                  ringBuf::Drained* result = nullptr) {
  std::vector<std::string> out;
  auto r = ring.Drain(max, scratch, [&](std::span<const uint8_t> b) {
    // The body is copied because the span refers to memory of the ring or the scratch buffer.
    out.emplace_back(b.begin(), b.end());
    return true;
  });
  if (result) *result = r;
  return out;
}

TEST(Ring, LengthFieldStraddlesTheEnd) {
  // The cases place the first byte of a frame's length field at the last
  // position of the ring, and the body across the end, and both at once.
  for (uint64_t start : {ringBuf::kSize - 1, ringBuf::kSize - 2, ringBuf::kSize - 5,
                         3 * ringBuf::kSize - 1}) {
    Pair p;
    ringBuf ring;
    // From kSize - 1 the two length bytes are split between the last and the first position; from
    // kSize - 2 the body starts at position 0; from kSize - 5 three body bytes precede the end. 3
    // * kSize - 1 repeats the first case with a position several rounds on.
    ring.ResetAt(start);
    std::string body = "hello across the end";
    p.Send(frame(body) + frame("next"));
    ASSERT_EQ(ring.ReadFrom(p.r.get()), ringBuf::Read::kData);
    std::vector<uint8_t> scratch;
    auto got = drainAll(ring, 1000, scratch);
    ASSERT_EQ(got.size(), 2u) << start;
    EXPECT_EQ(got[0], body);
    EXPECT_EQ(got[1], "next");
    EXPECT_EQ(ring.Buffered(), 0u);
  }
}

TEST(Ring, ReadsAroundTheEndInTwoParts) {
  Pair p;
  ringBuf ring;
  ring.ResetAt(ringBuf::kSize - 3);
  p.Send(frame("abcdef"));  // 8 bytes: 3 before the end, 5 after
  ASSERT_EQ(ring.ReadFrom(p.r.get()), ringBuf::Read::kData);
  EXPECT_EQ(ring.Buffered(), 8u);
  std::vector<uint8_t> scratch;
  auto got = drainAll(ring, 100, scratch);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], "abcdef");
  EXPECT_EQ(ring.ReadFrom(p.r.get()), ringBuf::Read::kWouldBlock);
  // Closing the writer turns "nothing yet" into "end of stream"; the ring must report the two
  // differently.
  p.w.Reset();
  EXPECT_EQ(ring.ReadFrom(p.r.get()), ringBuf::Read::kEnd);
}

TEST(Ring, OversizeAndPartialFrames) {
  Pair p;
  ringBuf ring;
  std::vector<uint8_t> scratch;
  // The explicit length keeps the zero byte, which would otherwise end the string. The literal is
  // split because "a" and "b" are hex digits and would be read as part of the escape.
  p.Send(std::string("\x05\x00" "ab", 4));
  ASSERT_EQ(ring.ReadFrom(p.r.get()), ringBuf::Read::kData);
  EXPECT_TRUE(drainAll(ring, 100, scratch).empty());  // waits for the rest
  p.Send("cde");
  ASSERT_EQ(ring.ReadFrom(p.r.get()), ringBuf::Read::kData);
  EXPECT_EQ(drainAll(ring, 100, scratch), std::vector<std::string>{"abcde"});
  p.Send(std::string("\x65\x00", 2));  // 101 > 100: refused before any body byte
  ASSERT_EQ(ring.ReadFrom(p.r.get()), ringBuf::Read::kData);
  ringBuf::Drained r;
  drainAll(ring, 100, scratch, &r);
  EXPECT_EQ(r, ringBuf::Drained::kOversize);
}

TEST(Ring, FullRingReportsFull) {
  Pair p;
  ringBuf ring;
  std::string chunk(65536, 'x');
  // Two bodies of 65534 bytes fill exactly 131072 bytes.
  std::string big = frame(std::string(65534, 'y'));
  p.Send(big);
  p.Send(big);
  // These two bytes find no room and stay in the socket until the drain has emptied the ring.
  p.Send("zz");
  while (ring.Free() > 0) ASSERT_EQ(ring.ReadFrom(p.r.get()), ringBuf::Read::kData);
  EXPECT_EQ(ring.ReadFrom(p.r.get()), ringBuf::Read::kFull);
  std::vector<uint8_t> scratch;
  EXPECT_EQ(drainAll(ring, 65541, scratch).size(), 2u);
  EXPECT_EQ(ring.ReadFrom(p.r.get()), ringBuf::Read::kData);
  EXPECT_EQ(ring.Buffered(), 2u);
}

TEST(StreamBufferTest, RandomChunksKeepEveryFrame) {
  Pair p;
  StreamBuffer buf(1000 - 21, 64);  // largest length field 1000
  // The fixed seed makes each run produce the same bodies and chunks.
  std::mt19937 rng(7);
  std::string stream;
  std::vector<std::string> want;
  for (int i = 0; i < 200; ++i) {
    // Lengths run from 0 to 299, so empty frames can occur as well.
    std::string body(rng() % 300, static_cast<char>('a' + i % 26));
    want.push_back(body);
    stream += frame(body);
  }
  std::vector<std::string> got;
  size_t off = 0;
  while (off < stream.size()) {
    // Chunks of 1 to 97 bytes cut frames at arbitrary places, also between the two length bytes.
    size_t n = std::min<size_t>(1 + rng() % 97, stream.size() - off);
    p.Send(stream.substr(off, n));
    off += n;
    ClientRead r = ReadClientStream(
        p.r.get(), buf, [] {},
        [&](std::span<const uint8_t> b) {
          got.emplace_back(b.begin(), b.end());
          return true;
        });
    ASSERT_EQ(r, ClientRead::kOpen);
  }
  EXPECT_EQ(got, want);
  // Low byte first, 0xe9 + 3 * 256 = 233 + 768 = 1001, one over the limit.
  p.Send(std::string("\xe9\x03", 2));  // 1001 > 1000
  EXPECT_EQ(ReadClientStream(p.r.get(), buf, [] {}, [](auto) { return true; }),
            ClientRead::kDisconnect);
}

TEST(FramePool, KeepsOnlyUngrownBuffers) {
  auto f = acquireClientFrame();
  EXPECT_EQ(f.capacity(), kPooledFrameCapacity);
  EXPECT_TRUE(f.empty());
  f.assign(10, 1);
  releaseClientFrame(std::move(f));
  auto g = acquireClientFrame();
  // The buffer was returned with ten bytes in it, so a buffer from the pool must come out empty
  // but with its capacity kept.
  EXPECT_TRUE(g.empty());
  EXPECT_EQ(g.capacity(), kPooledFrameCapacity);
  g.resize(kPooledFrameCapacity + 1);  // grew: not taken back
  releaseClientFrame(std::move(g));
}

}  // namespace
}  // namespace udpgw

/*
 * Pins the gateway's wire format byte by byte, mostly through tables of input and expected result.
 * A frame is a 16-bit length, a flags byte, a 16-bit conid, an IPv4 or IPv6 address with port, and
 * the payload; the length counts everything after itself. Length and conid are little-endian, the
 * port big-endian. Frames are built with BuildFrame, cut from a byte stream with CutFrame and
 * decoded with ParseBody, and several tests send the output of one into the next. The flow reuse
 * rule and the text and sockaddr forms of UDPAddr are checked as well.
 */
#include "udpgw/frame.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace udpgw {
namespace {

using Bytes = std::vector<uint8_t>;

// Takes ints so that computed values can be listed without a cast at each use; only the low 8 bits
// of each are kept.
Bytes B(std::initializer_list<int> v) {
  Bytes out;
  for (int x : v) out.push_back(static_cast<uint8_t>(x));
  return out;
}

Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }

Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Uses EXPECT because ASSERT can't be used in a function that returns a value. A text that does
// not parse marks the test as failed, and the caller goes on with a default address.
UDPAddr Addr(const std::string& text) {
  auto a = UDPAddr::ParseNumeric(text);
  EXPECT_TRUE(a.has_value()) << text;
  return a.value_or(UDPAddr{});
}

// The 16 address bytes alone; the tables append the two port bytes to get the 18-byte form.
const Bytes kV6DocIP = B({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1});

struct BuildCase {
  std::string name;
  uint16_t conid;
  std::string addr;
  Bytes payload;
  Bytes frame;
};

// In the worked example the length is 0x0c = 12: 3 header bytes, 6 address bytes and 3 payload
// bytes, for 14 bytes in all. An IPv6 address takes 18 bytes, so one payload byte gives 3 + 18 + 1
// = 22 = 0x16, and the builder sets flag 0x08 by itself. Conid 0x0102 is written 02 01, but port
// 258 is written 01 02.
TEST(FrameCodec, BuildFrameTable) {
  const std::vector<BuildCase> cases = {
      {"worked example", 7, "1.2.3.4:53", Text("abc"),
       B({0x0c, 0x00, 0x00, 0x07, 0x00, 1, 2, 3, 4, 0x00, 0x35, 0x61, 0x62, 0x63})},
      {"empty payload", 1, "10.0.0.1:5000", {},
       B({0x09, 0x00, 0x00, 0x01, 0x00, 10, 0, 0, 1, 0x13, 0x88})},
      {"byte order of conid and port", 0x0102, "1.2.3.4:258", Text("z"),
       B({0x0a, 0x00, 0x00, 0x02, 0x01, 1, 2, 3, 4, 0x01, 0x02, 'z'})},
      {"ipv6", 0x0102, "[2001:db8::1]:258", Text("x"),
       Concat({B({0x16, 0x00, 0x08, 0x02, 0x01}), kV6DocIP, B({0x01, 0x02}), Text("x")})},
      {"ipv4-mapped written in the 6-byte form", 7, "[::ffff:1.2.3.4]:53", Text("abc"),
       B({0x0c, 0x00, 0x00, 0x07, 0x00, 1, 2, 3, 4, 0x00, 0x35, 0x61, 0x62, 0x63})},
      {"ipv6 loopback", 0xffff, "[::1]:65535", {},
       Concat({B({0x15, 0x00, 0x08, 0xff, 0xff}), B({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}),
               B({0xff, 0xff})})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UDPAddr addr = Addr(c.addr);
    EXPECT_EQ(BuildFrame(c.conid, addr, c.payload), c.frame);
    EXPECT_EQ(FrameSize(addr, c.payload.size()), c.frame.size());

    // BuildFrameInto must append, so bytes already waiting in the buffer stay in front of the new
    // frame.
    Bytes buf = Text("prefix");
    ASSERT_TRUE(BuildFrameInto(buf, c.conid, addr, c.payload));
    EXPECT_EQ(buf, Concat({Text("prefix"), c.frame}));

    // The frame reads back: header, address and payload.
    Cut cut = CutFrame(c.frame, 65520);
    ASSERT_EQ(cut.status, CutStatus::kFrame);
    Body body = ParseBody(cut.body, 65520);
    ASSERT_EQ(body.kind, BodyKind::kDatagram);
    EXPECT_EQ(body.conid, c.conid);
    // In the mapped row the frame carries only the 4 IPv4 bytes, so this passes only if an address
    // equals its IPv4-mapped form.
    EXPECT_EQ(body.addr, addr);
    EXPECT_EQ(Bytes(body.payload.begin(), body.payload.end()), c.payload);
  }
}

// The length field ends at 65535 and also covers header and address. IPv4 spends 3 + 6 = 9 bytes,
// so a payload of 65526 just fits and 65527 would need 65536. IPv6 spends 3 + 18 = 21, leaving
// 65514. A mapped address is written in the short form and so gets the IPv4 limit.
TEST(FrameCodec, FramesThatDoNotFitTheLengthFieldAreNotBuilt) {
  struct Case {
    std::string addr;
    size_t payload;
    bool fits;
  };
  const std::vector<Case> cases = {
      {"1.2.3.4:1", 65535 - 9, true},
      {"1.2.3.4:1", 65535 - 8, false},
      {"[::1]:1", 65535 - 21, true},
      {"[::1]:1", 65535 - 20, false},
      {"[::ffff:1.2.3.4]:1", 65535 - 9, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.addr + " payload " + std::to_string(c.payload));
    Bytes payload(c.payload, 0xab);
    UDPAddr addr = Addr(c.addr);
    EXPECT_EQ(FrameFits(addr, c.payload), c.fits);
    Bytes frame = BuildFrame(9, addr, payload);
    Bytes buf = Text("keep");
    bool appended = BuildFrameInto(buf, 9, addr, payload);
    EXPECT_EQ(appended, c.fits);
    if (c.fits) {
      EXPECT_EQ(frame.size(), FrameSize(addr, c.payload));
      EXPECT_EQ(frame[0] | (frame[1] << 8), static_cast<int>(frame.size() - 2));
    } else {
      // A refused frame leaves no trace: BuildFrame returns nothing and BuildFrameInto does not
      // touch the buffer, so a stream can't end up with half a frame in it.
      EXPECT_TRUE(frame.empty());
      EXPECT_EQ(buf, Text("keep"));
    }
  }
}

// The form is 6 bytes for IPv4 and mapped addresses and 18 for other IPv6 ones. The all-zero
// address [::] must stay IPv6 and not shrink to 0.0.0.0.
TEST(FrameCodec, AddressFormsTable) {
  struct Case {
    std::string addr;
    Bytes form;
    uint8_t flags;
  };
  const std::vector<Case> cases = {
      {"1.2.3.4:53", B({1, 2, 3, 4, 0, 53}), 0},
      {"255.255.255.255:65535", B({255, 255, 255, 255, 255, 255}), 0},
      {"[::ffff:10.0.0.1]:258", B({10, 0, 0, 1, 1, 2}), 0},
      {"[2001:db8::1]:53", Concat({kV6DocIP, B({0, 53})}), FlagIPv6},
      {"[::]:0", Bytes(18, 0), FlagIPv6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.addr);
    AddrForm form = NetAddrToProto(Addr(c.addr));
    EXPECT_EQ(Bytes(form.view().begin(), form.view().end()), c.form);
    EXPECT_EQ(form.flags, c.flags);
    // The flag returned with the form is what tells the reader which of the two lengths to expect.
    auto back = ProtoToNetAddr(c.form, c.flags == FlagIPv6);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, Addr(c.addr));
  }
}

// Only the first 6 or 18 bytes are read; whatever follows is ignored, since in a frame the payload
// comes right after the address. The ipv6 argument alone picks the form: 10 bytes with it set are
// too short, though they would do for IPv4.
TEST(FrameCodec, ProtoToNetAddrTable) {
  struct Case {
    std::string name;
    Bytes data;
    bool ipv6;
    std::string want;  // "" for the error
  };
  const std::vector<Case> cases = {
      {"ipv4", B({1, 2, 3, 4, 0, 53}), false, "1.2.3.4:53"},
      {"ipv4 with trailing bytes", B({1, 2, 3, 4, 1, 2, 9, 9, 9}), false, "1.2.3.4:258"},
      {"ipv4 short", B({1, 2, 3, 4, 0}), false, ""},
      {"empty", {}, false, ""},
      {"ipv6", Concat({kV6DocIP, B({0, 53})}), true, "[2001:db8::1]:53"},
      {"ipv6 with trailing bytes", Concat({kV6DocIP, B({0, 53, 7})}), true, "[2001:db8::1]:53"},
      {"ipv6 short", Concat({kV6DocIP, B({0})}), true, ""},
      {"ipv6 given only an ipv4 form", B({1, 2, 3, 4, 0, 53, 0, 0, 0, 0}), true, ""},
      {"ipv4-mapped in the 18-byte form", B({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 1, 2, 3, 4, 0, 53}),
       true, "1.2.3.4:53"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ProtoToNetAddr(c.data, c.ipv6);
    if (c.want.empty()) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().message, "packet too short");
    } else {
      ASSERT_TRUE(got.ok());
      EXPECT_EQ(got->String(), c.want);
    }
  }
}

TEST(FrameCodec, HeaderRoundTrip) {
  uint8_t out[5];
  EncodeHeader(out, 0x0a0b, 0x0c, 0x0102);
  EXPECT_EQ(Bytes(out, out + 5), B({0x0b, 0x0a, 0x0c, 0x02, 0x01}));
  // EncodeHeader writes the length too, but DecodeHeader starts at the flags, hence the offset of
  // 2.
  Header h = DecodeHeader(std::span<const uint8_t>(out + 2, 3));
  EXPECT_EQ(h.flags, 0x0c);
  EXPECT_EQ(h.conid, 0x0102);
}

TEST(FrameCodec, CutFrameTable) {
  // With the default UDPMTU every 16-bit length passes; a smaller one shows the limit.
  const int mtu = 1000;
  // The 21 is 3 header bytes plus the 18-byte address, so an IPv6 payload of exactly UDPMTU still
  // passes.
  const size_t max = 1021;  // UDPMTU + 21
  struct Case {
    std::string name;
    Bytes stream;
    CutStatus status;
    size_t frame_size;
  };
  auto len = [](size_t n) { return B({static_cast<int>(n & 0xff), static_cast<int>(n >> 8)}); };
  // A length over the limit is refused from its two bytes alone, before any body arrives. The
  // limit leaves room for an IPv6 address, so an IPv4 payload of 1001 bytes (length 3 + 6 + 1001 =
  // 1010) gets through here and is left for ParseBody to reject. Lengths 0 to 2 are too short for
  // a header but are still cut as frames, which keeps the stream in step.
  const std::vector<Case> cases = {
      {"nothing", {}, CutStatus::kNeedMore, 0},
      {"one byte of the length", B({0x03}), CutStatus::kNeedMore, 0},
      {"length 0", B({0, 0, 9}), CutStatus::kFrame, 2},
      {"length 1", B({1, 0, 9, 9}), CutStatus::kFrame, 3},
      {"length 2", B({2, 0, 9, 9, 9}), CutStatus::kFrame, 4},
      {"body incomplete", B({5, 0, 1, 2, 3, 4}), CutStatus::kNeedMore, 7},
      {"largest accepted length, incomplete", len(max), CutStatus::kNeedMore, max + 2},
      {"largest accepted length", Concat({len(max), Bytes(max, 0)}), CutStatus::kFrame, max + 2},
      {"one over the largest", len(max + 1), CutStatus::kTooLarge, 0},
      {"ipv4 payload one over UDPMTU passes the stream check", len(mtu + 10), CutStatus::kNeedMore,
       mtu + 12},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Cut cut = CutFrame(c.stream, mtu);
    EXPECT_EQ(cut.status, c.status);
    // Once both length bytes are there, frame_size is set even while the body is incomplete:
    // length 5 gives 7, the total to wait for. With fewer bytes, or a refused length, it is not
    // checked.
    if (c.status != CutStatus::kTooLarge && c.stream.size() >= 2) {
      EXPECT_EQ(cut.frame_size, c.frame_size);
    }
    if (c.status == CutStatus::kFrame) EXPECT_EQ(cut.body.size(), c.frame_size - 2);
  }
  // 65520 + 21 = 65541 is more than 16 bits can hold, so the default limit refuses no length.
  EXPECT_EQ(CutFrame(len(65535), 65520).status, CutStatus::kNeedMore);
}

// The rows follow the order of the decisions: under 3 bytes there is no header, a keep-alive is
// accepted whatever follows it, then the address must be complete, and last the payload is
// measured against UDPMTU. A payload that is too large still comes back with its address and size.
TEST(FrameCodec, ParseBodyTable) {
  const int mtu = 1000;
  struct Case {
    std::string name;
    Bytes body;
    BodyKind kind;
    std::string addr;  // for datagrams and over-long payloads
    size_t payload;
  };
  const Bytes v4 = B({1, 2, 3, 4, 0, 53});
  const Bytes v6 = Concat({kV6DocIP, B({0, 53})});
  const std::vector<Case> cases = {
      {"empty", {}, BodyKind::kTooShort, "", 0},
      {"one byte", B({0}), BodyKind::kTooShort, "", 0},
      {"two bytes", B({0, 1}), BodyKind::kTooShort, "", 0},
      {"keep-alive alone", B({FlagKeepAlive, 1, 0}), BodyKind::kKeepAlive, "", 0},
      {"keep-alive with anything after", Concat({B({FlagKeepAlive | FlagIPv6, 1, 0}), B({1})}),
       BodyKind::kKeepAlive, "", 0},
      {"header only", B({0, 1, 0}), BodyKind::kShortAddress, "", 0},
      {"short ipv4 address", Concat({B({0, 1, 0}), B({1, 2, 3, 4, 0})}), BodyKind::kShortAddress, "", 0},
      {"ipv6 flag with a 10-byte address part", Concat({B({FlagIPv6, 1, 0}), Bytes(10, 1)}),
       BodyKind::kShortAddress, "", 0},
      {"ipv4 empty payload", Concat({B({0, 1, 0}), v4}), BodyKind::kDatagram, "1.2.3.4:53", 0},
      {"ipv6", Concat({B({FlagIPv6, 1, 0}), v6, Text("hi")}), BodyKind::kDatagram,
       "[2001:db8::1]:53", 2},
      {"payload exactly UDPMTU", Concat({B({0, 1, 0}), v4, Bytes(mtu, 7)}), BodyKind::kDatagram,
       "1.2.3.4:53", static_cast<size_t>(mtu)},
      {"payload UDPMTU + 1", Concat({B({0, 1, 0}), v4, Bytes(mtu + 1, 7)}), BodyKind::kPayloadTooLarge,
       "1.2.3.4:53", static_cast<size_t>(mtu + 1)},
      {"unknown flag bits ignored", Concat({B({0xf0, 1, 0}), v4, Text("x")}), BodyKind::kDatagram,
       "1.2.3.4:53", 1},
      {"dns flag keeps the named address", Concat({B({FlagDNS, 1, 0}), B({10, 0, 0, 1, 0x13, 0x88}), Text("q")}),
       BodyKind::kDatagram, "10.0.0.1:5000", 1},
      {"rebind flag", Concat({B({FlagRebind, 1, 0}), v4}), BodyKind::kDatagram, "1.2.3.4:53", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Body body = ParseBody(c.body, mtu);
    EXPECT_EQ(body.kind, c.kind);
    if (c.kind == BodyKind::kDatagram || c.kind == BodyKind::kPayloadTooLarge) {
      EXPECT_EQ(body.addr.String(), c.addr);
      EXPECT_EQ(body.payload.size(), c.payload);
      EXPECT_EQ(body.conid, 1);
      // The flags are handed on as received, unknown bits included, so 0xf0 comes back as 0xf0.
      EXPECT_EQ(body.flags, c.body[0]);
    }
  }
}

// A flow is reused when the frame names the same IP and port, unless the frame asks for a rebind.
// The DNS and IPv6 flags play no part, and an IPv4 flow matches the mapped form of its address.
TEST(FrameCodec, FlowRuleTable) {
  struct Case {
    std::string name;
    std::string flow;
    uint8_t flags;
    std::string frame;
    bool reuse;
  };
  const std::vector<Case> cases = {
      {"same address", "1.2.3.4:53", 0, "1.2.3.4:53", true},
      {"dns flag does not matter", "1.2.3.4:53", FlagDNS, "1.2.3.4:53", true},
      {"rebind", "1.2.3.4:53", FlagRebind, "1.2.3.4:53", false},
      {"other port", "1.2.3.4:53", 0, "1.2.3.4:54", false},
      {"other ip", "1.2.3.4:53", 0, "1.2.3.5:53", false},
      {"ipv4 equals its mapped form", "1.2.3.4:53", FlagIPv6, "[::ffff:1.2.3.4]:53", true},
      {"ipv6", "[2001:db8::1]:53", FlagIPv6, "[2001:db8::1]:53", true},
      {"ipv6 other ip", "[2001:db8::1]:53", FlagIPv6, "[2001:db8::2]:53", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FlowReusable(Addr(c.flow), c.flags, Addr(c.frame)), c.reuse);
  }
}

TEST(FrameCodec, StreamCutAtEveryByte) {
  // Several frames, including dropped short ones, cut from a stream that
  // arrives in two pieces split at every possible byte.
  const Bytes stream = Concat({BuildFrame(1, Addr("1.2.3.4:53"), Text("one")), B({0, 0}), B({1, 0, 0}),
                               BuildFrame(2, Addr("[::1]:9"), Text("two")), B({2, 0, 0, 0}),
                               BuildFrame(3, Addr("9.9.9.9:9"), {})});
  // A datagram is recorded by its payload size and a dropped frame by its length field: "one"
  // gives 3, then lengths 0 and 1, "two" gives 3, then length 2, and the last datagram is empty.
  const std::vector<size_t> want_sizes = {3, 0, 1, 3, 2, 0};
  for (size_t split = 0; split <= stream.size(); ++split) {
    SCOPED_TRACE(split);
    Bytes buf;
    std::vector<size_t> sizes;
    auto drain = [&] {
      for (;;) {
        Cut cut = CutFrame(buf, 65520);
        // A failed ASSERT leaves only the lambda, not the test, but it does end the loop.
        ASSERT_NE(cut.status, CutStatus::kTooLarge);
        if (cut.status == CutStatus::kNeedMore) return;
        Body body = ParseBody(cut.body, 65520);
        sizes.push_back(body.kind == BodyKind::kDatagram ? body.payload.size() : cut.length);
        // frame_size includes the two length bytes, so even a frame of length 0 removes something
        // and the loop moves on.
        buf.erase(buf.begin(), buf.begin() + static_cast<long>(cut.frame_size));
      }
    };
    // At split 0 the first piece is empty and at stream.size() the second one is, so draining with
    // nothing new is covered too.
    buf.assign(stream.begin(), stream.begin() + static_cast<long>(split));
    drain();
    buf.insert(buf.end(), stream.begin() + static_cast<long>(split), stream.end());
    drain();
    EXPECT_EQ(sizes, want_sizes);
    EXPECT_TRUE(buf.empty());
  }
}

// An IPv6 address needs brackets, since in "::1:7300" the port can't be told from the address. The
// port is required and must fit 16 bits, and host names are not resolved. A mapped address prints
// as plain IPv4.
TEST(UDPAddrTest, ParseAndPrint) {
  struct Case {
    std::string text;
    bool ok;
    std::string printed;
  };
  const std::vector<Case> cases = {
      {"1.2.3.4:53", true, "1.2.3.4:53"},
      {"[::1]:7300", true, "[::1]:7300"},
      {"[::ffff:1.2.3.4]:80", true, "1.2.3.4:80"},
      {"::1:7300", false, ""},
      {"1.2.3.4", false, ""},
      {"1.2.3.4:65536", false, ""},
      {"host:53", false, ""},
      {"[::1]", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto a = UDPAddr::ParseNumeric(c.text);
    // Must be an ASSERT: the lines below dereference a, which would be empty if parsing had
    // failed.
    ASSERT_EQ(a.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(a->String(), c.printed);
      sockaddr_storage ss;
      socklen_t len = a->ToSockaddr(ss);
      auto back = UDPAddr::FromSockaddr(reinterpret_cast<sockaddr*>(&ss), len);
      ASSERT_TRUE(back.has_value());
      EXPECT_EQ(*back, *a);
      // The family must agree with IsV4, as the system reads the sockaddr by its family.
      EXPECT_EQ(ss.ss_family, a->IsV4() ? AF_INET : AF_INET6);
    }
  }
}

}  // namespace
}  // namespace udpgw

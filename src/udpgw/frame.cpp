/*
 * Turns UDP datagrams into length-prefixed frames for a client's byte stream and takes them apart
 * again. Outgoing, BuildFrameInto checks the size, lets NetAddrToProto choose the address form,
 * then writes header, address and payload. Incoming, CutFrame finds one complete body at the front
 * of the stream and ParseBody sorts it into a BodyKind. No state is kept between calls. The spans
 * in Cut and Body point into the caller's bytes, so they are valid only while that buffer stays
 * unchanged.
 */
#include "udpgw/frame.hpp"

#include <cstring>

namespace udpgw {

namespace {

void PutLE16(uint8_t* out, uint16_t v) {
  out[0] = static_cast<uint8_t>(v & 0xff);
  out[1] = static_cast<uint8_t>(v >> 8);
}

uint16_t GetLE16(const uint8_t* in) {
  return static_cast<uint16_t>(in[0] | (in[1] << 8));
}

}  // namespace

void EncodeHeader(uint8_t* out, uint16_t length, uint8_t flags, uint16_t conid) {
  PutLE16(out, length);
  out[2] = flags;
  PutLE16(out + 3, conid);
}

Header DecodeHeader(std::span<const uint8_t> body) {
  // There is no size check here; ParseBody makes sure of the 3 bytes before it calls.
  return Header{body[0], GetLE16(body.data() + 1)};
}

AddrForm NetAddrToProto(const UDPAddr& addr) {
  AddrForm form;
  if (addr.IsV4()) {
    // The IPv4 address is the last 4 of the 16 stored bytes, hence the offset 12. The port goes
    // high byte first, unlike length and conid: port 53 becomes 00 35.
    std::memcpy(form.bytes.data(), addr.ip.data() + 12, 4);
    form.bytes[4] = static_cast<uint8_t>(addr.port >> 8);
    form.bytes[5] = static_cast<uint8_t>(addr.port & 0xff);
    form.size = kIPv4FormSize;
    form.flags = 0;
    return form;
  }
  std::memcpy(form.bytes.data(), addr.ip.data(), 16);
  form.bytes[16] = static_cast<uint8_t>(addr.port >> 8);
  form.bytes[17] = static_cast<uint8_t>(addr.port & 0xff);
  form.size = kIPv6FormSize;
  form.flags = FlagIPv6;
  return form;
}

utils::Result<UDPAddr> ProtoToNetAddr(std::span<const uint8_t> data, bool ipv6) {
  if (ipv6) {
    if (data.size() < kIPv6FormSize) return utils::Error("packet too short");
    std::array<uint8_t, 16> a;
    std::memcpy(a.data(), data.data(), 16);
    return UDPAddr::V6(a, static_cast<uint16_t>((data[16] << 8) | data[17]));
  }
  if (data.size() < kIPv4FormSize) return utils::Error("packet too short");
  return UDPAddr::V4({data[0], data[1], data[2], data[3]},
                     static_cast<uint16_t>((data[4] << 8) | data[5]));
}

size_t FrameSize(const UDPAddr& addr, size_t payload_size) {
  size_t form = addr.IsV4() ? kIPv4FormSize : kIPv6FormSize;
  return kLengthFieldSize + kHeaderSize + form + payload_size;
}

bool FrameFits(const UDPAddr& addr, size_t payload_size) {
  // The length field does not count its own 2 bytes. The largest payload is therefore 65535 - 9 =
  // 65526 bytes for IPv4 and 65535 - 21 = 65514 for IPv6.
  return FrameSize(addr, payload_size) - kLengthFieldSize <= kMaxLengthField;
}

bool BuildFrameInto(std::vector<uint8_t>& buf, uint16_t conid, const UDPAddr& addr,
                    std::span<const uint8_t> payload) {
  // Checking before the resize keeps `buf` untouched on failure and makes the cast of `length` to
  // 16 bits lossless.
  if (!FrameFits(addr, payload.size())) return false;
  AddrForm form = NetAddrToProto(addr);
  size_t length = kHeaderSize + form.size + payload.size();
  size_t start = buf.size();
  // The resize may move the storage, so `out` is taken afterwards, and `payload` must not point
  // into `buf`.
  buf.resize(start + kLengthFieldSize + length);
  uint8_t* out = buf.data() + start;
  EncodeHeader(out, static_cast<uint16_t>(length), form.flags, conid);
  std::memcpy(out + kLengthFieldSize + kHeaderSize, form.bytes.data(), form.size);
  if (!payload.empty()) {
    std::memcpy(out + kLengthFieldSize + kHeaderSize + form.size, payload.data(), payload.size());
  }
  return true;
}

std::vector<uint8_t> BuildFrame(uint16_t conid, const UDPAddr& addr,
                                std::span<const uint8_t> payload) {
  std::vector<uint8_t> frame;
  if (!FrameFits(addr, payload.size())) return frame;
  frame.reserve(FrameSize(addr, payload.size()));
  BuildFrameInto(frame, conid, addr, payload);
  return frame;
}

Cut CutFrame(std::span<const uint8_t> stream, int udpmtu) {
  Cut cut;
  if (stream.size() < kLengthFieldSize) return cut;
  cut.length = GetLE16(stream.data());
  // Tested before the body has arrived, so two bytes are enough to reject a stream. With udpmtu
  // 1500 the limit is 1521. It allows for the IPv6 form, so an IPv4 payload of up to 1512 bytes
  // gets past here and is caught in ParseBody.
  if (static_cast<int64_t>(cut.length) > MaxLengthField(udpmtu)) {
    cut.status = CutStatus::kTooLarge;
    return cut;
  }
  cut.frame_size = kLengthFieldSize + cut.length;
  if (stream.size() < cut.frame_size) return cut;
  cut.status = CutStatus::kFrame;
  cut.body = stream.subspan(kLengthFieldSize, cut.length);
  return cut;
}

Body ParseBody(std::span<const uint8_t> body, int udpmtu) {
  Body out;
  if (body.size() < kHeaderSize) return out;
  Header h = DecodeHeader(body);
  out.flags = h.flags;
  out.conid = h.conid;
  // Tested before the address, so a keepalive of just 3 bytes is valid and anything after its
  // header is ignored.
  if (h.flags & FlagKeepAlive) {
    out.kind = BodyKind::kKeepAlive;
    return out;
  }
  bool ipv6 = (h.flags & FlagIPv6) != 0;
  size_t form = ipv6 ? kIPv6FormSize : kIPv4FormSize;
  if (body.size() < kHeaderSize + form) {
    out.kind = BodyKind::kShortAddress;
    return out;
  }
  // The size check above is exactly ProtoToNetAddr's, so decoding cannot fail.
  out.addr = ProtoToNetAddr(body.subspan(kHeaderSize), ipv6).value();
  out.payload = body.subspan(kHeaderSize + form);
  if (static_cast<int64_t>(out.payload.size()) > static_cast<int64_t>(udpmtu)) {
    out.kind = BodyKind::kPayloadTooLarge;
    return out;
  }
  out.kind = BodyKind::kDatagram;
  return out;
}

bool FlowReusable(const UDPAddr& flow_requested, uint8_t flags, const UDPAddr& requested) {
  return (flags & FlagRebind) == 0 && flow_requested == requested;
}

}  // namespace udpgw

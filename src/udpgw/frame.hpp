#pragma once
// The udpgw frame codec shared by every gateway server.
//
// A frame, in both directions:
//   length  u16 little-endian: bytes that follow (flags, conid, address, payload)
//   flags   u8
//   conid   u16 little-endian
//   address 6 bytes (IPv4, port big-endian) or 18 bytes (IPv6, flag 0x08)
//   payload the rest: one UDP datagram, possibly empty
//
// Everything here is pure: no sockets, no logging, no allocation beyond the
// buffers handed back.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "internal/utils/result.hpp"
#include "udpgw/addr.hpp"

namespace udpgw {

// Flag bits of a frame. From the client any other bit is ignored; towards
// the client only FlagIPv6 is ever set.
inline constexpr uint8_t FlagKeepAlive = 0x01;
inline constexpr uint8_t FlagRebind = 0x02;
inline constexpr uint8_t FlagDNS = 0x04;
inline constexpr uint8_t FlagIPv6 = 0x08;

inline constexpr size_t kLengthFieldSize = 2;
inline constexpr size_t kHeaderSize = 3;        // flags + conid
inline constexpr size_t kIPv4FormSize = 6;      // 4 address bytes + port
inline constexpr size_t kIPv6FormSize = 18;     // 16 address bytes + port
inline constexpr size_t kMaxLengthOverhead = kHeaderSize + kIPv6FormSize;  // 21
inline constexpr size_t kMaxLengthField = 0xffff;

// The largest length field a server accepts for the given UDPMTU; a larger
// one means the stream can no longer be trusted and the client is closed.
inline constexpr int64_t MaxLengthField(int udpmtu) {
  return static_cast<int64_t>(udpmtu) + static_cast<int64_t>(kMaxLengthOverhead);
}

struct Header {
  uint8_t flags = 0;
  uint16_t conid = 0;
};

// Writes the 5 header bytes (length, flags, conid) at `out`.
void EncodeHeader(uint8_t* out, uint16_t length, uint8_t flags, uint16_t conid);
// Reads flags and conid from a body of at least kHeaderSize bytes.
Header DecodeHeader(std::span<const uint8_t> body);

// The address form of a frame: 6 bytes with flags 0 for IPv4 and IPv4-mapped
// addresses, 18 bytes with FlagIPv6 for every other address.
struct AddrForm {
  std::array<uint8_t, kIPv6FormSize> bytes{};
  size_t size = 0;
  uint8_t flags = 0;
  std::span<const uint8_t> view() const { return {bytes.data(), size}; }
};
AddrForm NetAddrToProto(const UDPAddr& addr);

// The reverse of NetAddrToProto: with `ipv6` it needs 18 bytes, else 6; fewer
// give the error "packet too short". Bytes beyond the form are not read.
utils::Result<UDPAddr> ProtoToNetAddr(std::span<const uint8_t> data, bool ipv6);

// Size of the whole frame (length field included) for an address and payload.
size_t FrameSize(const UDPAddr& addr, size_t payload_size);
// Whether such a frame fits the 16-bit length field.
bool FrameFits(const UDPAddr& addr, size_t payload_size);

// BuildFrame returns one complete frame carrying `payload` from `addr` on
// `conid`. A frame that would not fit the length field is never built: the
// result is then empty (a real frame is at least 11 bytes).
std::vector<uint8_t> BuildFrame(uint16_t conid, const UDPAddr& addr,
                                std::span<const uint8_t> payload);
// BuildFrameInto appends the same bytes to `buf`, growing it when needed, and
// returns true; when the frame would not fit the length field it leaves
// `buf` unchanged and returns false.
bool BuildFrameInto(std::vector<uint8_t>& buf, uint16_t conid, const UDPAddr& addr,
                    std::span<const uint8_t> payload);

// Cutting frames out of a client's byte stream.
enum class CutStatus {
  kNeedMore,  // not a whole frame yet
  kFrame,     // `body` holds one body; drop `frame_size` bytes after use
  kTooLarge,  // the length field exceeds MaxLengthField: close the client
};
struct Cut {
  CutStatus status = CutStatus::kNeedMore;
  size_t length = 0;      // the length field, once known
  size_t frame_size = 0;  // length field + body
  std::span<const uint8_t> body;
};
Cut CutFrame(std::span<const uint8_t> stream, int udpmtu);

// What one body asks for.
enum class BodyKind {
  kTooShort,         // fewer than 3 bytes: drop
  kKeepAlive,        // flag 0x01: nothing to do
  kShortAddress,     // shorter than its address form: drop
  kPayloadTooLarge,  // payload over UDPMTU: drop
  kDatagram,         // send `payload` on the flow `conid` for `addr`
};
struct Body {
  BodyKind kind = BodyKind::kTooShort;
  uint8_t flags = 0;
  uint16_t conid = 0;
  UDPAddr addr;                      // the requested (decoded) address
  std::span<const uint8_t> payload;  // points into the body
};
// Validates one body. The DNS flag does not change `addr`: the caller
// chooses the target (its DNS server) and keeps `addr` as the flow's
// requested address.
Body ParseBody(std::span<const uint8_t> body, int udpmtu);

// The flow rule: an existing flow whose requested address is `flow_requested`
// is reused for a frame with `flags` naming `requested` only without the
// rebind flag and for the same IP and port. The flow's target is never looked at.
bool FlowReusable(const UDPAddr& flow_requested, uint8_t flags, const UDPAddr& requested);

}  // namespace udpgw

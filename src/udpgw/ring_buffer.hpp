#pragma once
// The ultra mode's client receive ring: 128 KiB, read straight from the
// socket, frames handled where they lie and copied into a scratch buffer only
// when they wrap around the end. head and tail only grow; a position in the
// data is the count modulo the size.
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <vector>

namespace udpgw {

class ringBuf {
 public:
  static constexpr size_t kSize = 131072;

  ringBuf() : data_(std::make_unique_for_overwrite<uint8_t[]>(kSize)) {}

  size_t Buffered() const { return static_cast<size_t>(tail_ - head_); }
  size_t Free() const { return kSize - Buffered(); }

  enum class Read { kData, kWouldBlock, kEnd, kFull, kFailed };
  // Reads as much as the free room allows: first up to the end of the data,
  // and when that part was filled completely, a second read into the room at
  // the start. The first read's outcome is the result.
  Read ReadFrom(int fd);

  enum class Drained { kOk, kOversize, kStopped };
  // Cuts every complete frame: onBody(body) gets a view that stays valid only
  // during the call (in place, or in scratch when the body wraps). onBody
  // returns false to stop (the client is gone). A length field over
  // maxPktLen stops with kOversize.
  template <class OnBody>
  Drained Drain(size_t maxPktLen, std::vector<uint8_t>& scratch, OnBody&& onBody) {
    while (Buffered() >= 2) {
      size_t len = static_cast<size_t>(At(head_)) | static_cast<size_t>(At(head_ + 1)) << 8;
      if (len > maxPktLen) return Drained::kOversize;
      if (Buffered() < len + 2) return Drained::kOk;
      size_t start = Pos(head_ + 2);
      std::span<const uint8_t> body;
      if (start + len <= kSize) {
        body = {data_.get() + start, len};
      } else {
        if (scratch.size() < len) scratch.resize(len);
        size_t first = kSize - start;
        std::memcpy(scratch.data(), data_.get() + start, first);
        std::memcpy(scratch.data() + first, data_.get(), len - first);
        body = {scratch.data(), len};
      }
      head_ += len + 2;
      if (!onBody(body)) return Drained::kStopped;
    }
    return Drained::kOk;
  }

  // Test seam: places an empty ring at the given count, so tests can make a
  // frame straddle the end without sending 128 KiB first.
  void ResetAt(uint64_t count) { head_ = tail_ = count; }

 private:
  static size_t Pos(uint64_t count) { return static_cast<size_t>(count % kSize); }
  uint8_t At(uint64_t count) const { return data_[Pos(count)]; }

  std::unique_ptr<uint8_t[]> data_;  // not zeroed: pages are taken as the stream fills them
  uint64_t head_ = 0;
  uint64_t tail_ = 0;
};

}  // namespace udpgw

/*
 * Fills the receive ring from a descriptor in one or two reads, moving tail_ only by the bytes
 * that arrived.
 */
#include "udpgw/ring_buffer.hpp"

#include <errno.h>
#include <unistd.h>

#include <algorithm>

namespace udpgw {

namespace {

ssize_t readRetry(int fd, uint8_t* p, size_t n) {
  ssize_t r;
  do {
    r = ::read(fd, p, n);
  } while (r < 0 && errno == EINTR);
  return r;
}

}  // namespace

ringBuf::Read ringBuf::ReadFrom(int fd) {
  size_t free = Free();
  if (free == 0) return Read::kFull;
  size_t pos = Pos(tail_);
  size_t first = std::min(free, kSize - pos);
  ssize_t n = readRetry(fd, data_.get() + pos, first);
  if (n == 0) return Read::kEnd;
  if (n < 0) return (errno == EAGAIN || errno == EWOULDBLOCK) ? Read::kWouldBlock : Read::kFailed;
  tail_ += static_cast<uint64_t>(n);
  size_t rest = free - first;
  // With an empty ring at position 131000, first is 72 and rest 131000; a failure of this second
  // read is not reported here.
  if (static_cast<size_t>(n) == first && rest > 0) {
    ssize_t m = readRetry(fd, data_.get(), rest);
    if (m > 0) tail_ += static_cast<uint64_t>(m);
  }
  return Read::kData;
}

}  // namespace udpgw

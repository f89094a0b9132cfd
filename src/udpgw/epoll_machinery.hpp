#pragma once
// Pieces the epoll server modes share: the epoll instance, registration
// tokens, the accept loop, the linear client receive buffer that cuts the
// stream into frames, and the pool of frame buffers.
//
// Every registration carries a token (never a bare descriptor) in the event's
// data. Tokens are never reused, so an event that was queued for a descriptor
// that has since been closed (and whose number now belongs to a new client or
// flow) finds no owner and is ignored.
#include <sys/epoll.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "internal/utils/result.hpp"
#include "udpgw/frame.hpp"
#include "udpgw/linux_socket.hpp"

namespace udpgw {

constexpr uint32_t kListenerEvents = EPOLLIN;                          // level
constexpr uint32_t kWorkerListenerEvents = EPOLLIN | EPOLLEXCLUSIVE;  // level, one waker
constexpr uint32_t kClientEvents = EPOLLIN | EPOLLRDHUP;               // level
constexpr uint32_t kFlowEvents = EPOLLIN | EPOLLET;                    // edge: drain to EAGAIN
constexpr uint32_t kClientGoneEvents = EPOLLRDHUP | EPOLLHUP | EPOLLERR;

// The token of a listener; client and flow tokens come from NextToken.
constexpr uint64_t kListenerToken = 1;
// The token of the server's stop eventfd (serveLifecycle::StopFd).
constexpr uint64_t kStopToken = 2;
uint64_t NextToken();

// The epoll_wait time-out until a deadline in MonoNow nanoseconds: whole
// milliseconds rounded up (so the tick is due when the wait ends), 0 once
// it has passed.
int WaitMsUntil(int64_t due, int64_t now);

class Epoll {
 public:
  // "epoll_create1: <system error>" on failure.
  static utils::Result<Epoll> Create();
  Epoll() = default;

  int fd() const { return fd_.get(); }
  bool valid() const { return fd_.valid(); }
  bool Add(int fd, uint32_t events, uint64_t token);
  void Del(int fd);
  // epoll_wait; a negative result leaves errno set (EINTR is not repeated here).
  int Wait(epoll_event* events, int max, int timeoutMs);
  void Reset() { fd_.Reset(); }

 private:
  Fd fd_;
};

// Accepts until the listener has no connection left (or accepting fails).
// Each connection is non-blocking and close-on-exec. admit() says whether
// the mode has room for another client; without room the connection is
// closed at once. Admitted connections get the client socket options before
// onClient(Fd) takes them over.
template <class Admit, class OnClient>
void AcceptAll(int listenerFd, int sendBuffer, Admit&& admit, OnClient&& onClient) {
  for (;;) {
    int fd = ::accept4(listenerFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    Fd client(fd);
    if (!admit()) continue;
    setClientTCPOpts(fd, sendBuffer);
    onClient(std::move(client));
  }
}

// The linear receive buffer of a client: room for the largest frame, its
// length field and `spare` more bytes, so an incomplete frame of the largest
// size always fits. Used by one reader at a time.
class StreamBuffer {
 public:
  StreamBuffer(int udpmtu, size_t spare)
      : udpmtu_(udpmtu),
        cap_(static_cast<size_t>(MaxLengthField(udpmtu)) + kLengthFieldSize + spare),
        data_(std::make_unique_for_overwrite<uint8_t[]>(cap_)) {}

  enum class Read { kData, kWouldBlock, kEnd };
  // One read into the free space behind the bytes held. kEnd covers both the
  // end of the stream and a failure other than EAGAIN.
  Read ReadFrom(int fd);

  // Calls onBody(body) for every complete frame at the front, then moves the
  // rest to the front. onBody returns false to stop (its client is gone).
  // Returns false when a length field is over the largest accepted length.
  template <class OnBody>
  bool Cut(OnBody&& onBody) {
    size_t pos = 0;
    bool ok = true;
    for (;;) {
      udpgw::Cut cut = CutFrame({data_.get() + pos, fill_ - pos}, udpmtu_);
      if (cut.status == CutStatus::kNeedMore) break;
      if (cut.status == CutStatus::kTooLarge) {
        ok = false;
        break;
      }
      pos += cut.frame_size;
      if (!onBody(cut.body)) {
        ok = false;
        break;
      }
    }
    if (ok && pos > 0) {
      std::memmove(data_.get(), data_.get() + pos, fill_ - pos);
      fill_ -= pos;
    }
    return ok;
  }

 private:
  int udpmtu_;
  size_t cap_;
  std::unique_ptr<uint8_t[]> data_;  // not zeroed: pages are taken as the stream fills them
  size_t fill_ = 0;
};

// Outcome of reading a client through a StreamBuffer.
enum class ClientRead { kOpen, kDisconnect };

// Reads a readable client until a read would block: after every read that
// brought bytes, touch() records the activity and the complete frames are
// handed to onBody (which returns false once the client is gone). The end of
// the stream, a fatal read or an oversized length field ask for disconnection.
template <class Touch, class OnBody>
ClientRead ReadClientStream(int fd, StreamBuffer& buf, Touch&& touch, OnBody&& onBody) {
  for (;;) {
    switch (buf.ReadFrom(fd)) {
      case StreamBuffer::Read::kWouldBlock:
        return ClientRead::kOpen;
      case StreamBuffer::Read::kEnd:
        return ClientRead::kDisconnect;
      case StreamBuffer::Read::kData:
        break;
    }
    touch();
    if (!buf.Cut(onBody)) return ClientRead::kDisconnect;
  }
}

// The process-wide pool of frame buffers (capacity 65543: the largest frame
// at the default UDPMTU, length field included).
constexpr size_t kPooledFrameCapacity = 65520 + 21 + 2;
std::vector<uint8_t> acquireClientFrame();
void releaseClientFrame(std::vector<uint8_t>&& frame);

}  // namespace udpgw

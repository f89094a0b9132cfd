/*
 * Wraps epoll, hands out registration tokens, reads client bytes into a linear buffer and recycles
 * frame buffers through a mutex-guarded pool. ReadFrom appends behind the bytes held, and Cut
 * consumes them from the front, so the two alternate on one buffer.
 */
#include "udpgw/epoll_machinery.hpp"

#include <errno.h>
#include <unistd.h>

#include "internal/utils/format.hpp"
#include "internal/utils/no_destructor.hpp"

namespace udpgw {

// Starts at 16, clear of the fixed tokens 1 and 2. Relaxed order is enough because only uniqueness
// matters, and fetch_add gives that to concurrent callers.
uint64_t NextToken() {
  static std::atomic<uint64_t> next{16};
  return next.fetch_add(1, std::memory_order_relaxed);
}

int WaitMsUntil(int64_t due, int64_t now) {
  if (due <= now) return 0;
  // With 1,500,000 ns left this gives 2,499,999 / 1,000,000 = 2 ms. The one-hour cap means a wait
  // can end before a distant deadline.
  int64_t ms = (due - now + 999'999) / 1'000'000;
  return ms > 3'600'000 ? 3'600'000 : static_cast<int>(ms);
}

utils::Result<Epoll> Epoll::Create() {
  int fd = ::epoll_create1(EPOLL_CLOEXEC);
  if (fd < 0) return utils::Error(utils::Format("epoll_create1: %s", std::strerror(errno)));
  Epoll e;
  e.fd_ = Fd(fd);
  return e;
}

bool Epoll::Add(int fd, uint32_t events, uint64_t token) {
  epoll_event ev{};
  ev.events = events;
  ev.data.u64 = token;
  return ::epoll_ctl(fd_.get(), EPOLL_CTL_ADD, fd, &ev) == 0;
}

void Epoll::Del(int fd) {
  epoll_event ev{};
  (void)::epoll_ctl(fd_.get(), EPOLL_CTL_DEL, fd, &ev);
}

int Epoll::Wait(epoll_event* events, int max, int timeoutMs) {
  return ::epoll_wait(fd_.get(), events, max, timeoutMs);
}

StreamBuffer::Read StreamBuffer::ReadFrom(int fd) {
  // Without this check read() would be asked for 0 bytes and return 0, which would pass for the
  // end of the stream.
  if (fill_ == cap_) return Read::kWouldBlock;  // cannot happen after Cut
  ssize_t n;
  do {
    n = ::read(fd, data_.get() + fill_, cap_ - fill_);
  } while (n < 0 && errno == EINTR);
  if (n > 0) {
    fill_ += static_cast<size_t>(n);
    return Read::kData;
  }
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Read::kWouldBlock;
  return Read::kEnd;
}

namespace {

// Bounded, so a burst of answers does not pin its buffers for the process's life.
constexpr size_t kMaxPooledFrames = 256;

struct FramePool {
  std::mutex mu;
  std::vector<std::vector<uint8_t>> free;
};

FramePool& framePool() {
  static utils::NoDestructor<FramePool> pool;
  return *pool;
}

}  // namespace

std::vector<uint8_t> acquireClientFrame() {
  FramePool& p = framePool();
  {
    std::lock_guard lock(p.mu);
    if (!p.free.empty()) {
      std::vector<uint8_t> f = std::move(p.free.back());
      p.free.pop_back();
      return f;
    }
  }
  std::vector<uint8_t> f;
  f.reserve(kPooledFrameCapacity);
  return f;
}

void releaseClientFrame(std::vector<uint8_t>&& frame) {
  // A buffer that grew or was moved from is not pooled, so a pooled one always holds 65543 bytes
  // without reallocating; clear() keeps the capacity.
  if (frame.capacity() != kPooledFrameCapacity) return;
  frame.clear();
  FramePool& p = framePool();
  std::lock_guard lock(p.mu);
  if (p.free.size() < kMaxPooledFrames) p.free.push_back(std::move(frame));
}

}  // namespace udpgw

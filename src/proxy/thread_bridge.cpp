// The bridge of a connection that left the I/O threads (see
// RunDetachedBridge): one thread, one poll loop, both directions.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "internal/utils/thread.hpp"
#include "proxy/bridge.hpp"

namespace proxy {

namespace {

// Each direction moves up to this much per pass.
constexpr std::size_t kBatch = 256 * 1024;
// Buffers are given back after this long without traffic.
constexpr int kIdleMs = 1000;
// Once the session has ended, what is still queued for the client gets this
// long to leave.
constexpr auto kFinalFlush = std::chrono::seconds(30);
constexpr std::size_t kStack = 256 * 1024;

using Io = DetachedConn::Io;

class ThreadBridge {
 public:
  ThreadBridge(std::unique_ptr<DetachedConn> client, int pair) : c_(std::move(client)), pair_(pair) {
    ::fcntl(pair_, F_SETFL, ::fcntl(pair_, F_GETFL) | O_NONBLOCK);
  }
  ~ThreadBridge() { ::close(pair_); }
  ThreadBridge(const ThreadBridge&) = delete;
  ThreadBridge& operator=(const ThreadBridge&) = delete;

  // Serves until the session side ends or the client breaks.
  void Run(std::string replay);

 private:
  enum class Step { kIdle, kMoved, kEnd };
  // Client to session: reads a batch when the last one has gone.
  Step Up();
  // Session to client: reads a batch when the client's queue is short.
  Step Down();
  // Queues `in` for the pair, through the version-line filter until the
  // version line has passed; false when the filter refuses the stream.
  bool Forward(std::string_view in);
  bool Wait(int timeout_ms, bool& timed_out);
  char* UpBuf();
  char* DownBuf();

  std::unique_ptr<DetachedConn> c_;
  int pair_;
  VersionLineFilter filter_;
  std::string filtered_;  // what the filter let through, before the version line has passed
  std::unique_ptr<char[]> up_buf_, down_buf_;
  const char* up_ = nullptr;  // bytes for the pair not yet written
  std::size_t up_len_ = 0;
  bool client_ready_ = true;  // the client may have bytes without a wait
  bool pair_ready_ = true;
  bool client_eof_ = false, pair_shut_ = false, pair_eof_ = false;
  std::chrono::steady_clock::time_point flush_deadline_{};
};

char* ThreadBridge::UpBuf() {
  if (!up_buf_) up_buf_ = std::make_unique_for_overwrite<char[]>(kBatch);
  return up_buf_.get();
}

char* ThreadBridge::DownBuf() {
  if (!down_buf_) down_buf_ = std::make_unique_for_overwrite<char[]>(kBatch);
  return down_buf_.get();
}

bool ThreadBridge::Forward(std::string_view in) {
  if (!filter_.Done()) {
    filtered_.clear();
    if (!filter_.Feed(in, filtered_)) return false;
    in = filtered_;
  }
  up_ = in.data();
  up_len_ = in.size();
  return true;
}

ThreadBridge::Step ThreadBridge::Up() {
  bool moved = false;
  if (up_len_ == 0 && !client_eof_ && client_ready_) {
    std::size_t n = 0;
    Io st = c_->Read(UpBuf(), kBatch, n);
    if (st == Io::kWait) client_ready_ = false;
    if (st == Io::kEof) client_eof_ = true;
    if (st == Io::kError) return Step::kEnd;
    if (n > 0) {
      moved = true;
      if (!Forward(std::string_view(up_buf_.get(), n))) return Step::kEnd;
    }
  }
  while (up_len_ > 0) {
    ssize_t w = ::send(pair_, up_, up_len_, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (w > 0) {
      up_ += w;
      up_len_ -= static_cast<std::size_t>(w);
      moved = true;
      continue;
    }
    if (w < 0 && errno == EINTR) continue;
    if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    return Step::kEnd;  // the session is gone
  }
  if (client_eof_ && up_len_ == 0 && !pair_shut_) {
    ::shutdown(pair_, SHUT_WR);  // the client's half-close, passed on
    pair_shut_ = true;
  }
  return moved ? Step::kMoved : Step::kIdle;
}

ThreadBridge::Step ThreadBridge::Down() {
  bool moved = false;
  if (!pair_eof_ && pair_ready_ && c_->Queued() < kBatch) {
    ssize_t n = ::recv(pair_, DownBuf(), kBatch, MSG_DONTWAIT);
    if (n > 0) {
      if (!c_->Write(down_buf_.get(), static_cast<std::size_t>(n))) return Step::kEnd;
      moved = true;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pair_ready_ = false;
    } else if (!(n < 0 && errno == EINTR)) {
      // The session side ended: what is queued still goes, then the client
      // is closed, as nothing more can be said to it.
      pair_eof_ = true;
      flush_deadline_ = std::chrono::steady_clock::now() + kFinalFlush;
    }
  }
  if (c_->Queued() > 0) {
    std::size_t before = c_->Queued();
    if (c_->Flush() == Io::kError) return Step::kEnd;
    moved = moved || c_->Queued() != before;
  }
  if (pair_eof_ && c_->Queued() == 0) return Step::kEnd;
  return moved ? Step::kMoved : Step::kIdle;
}

bool ThreadBridge::Wait(int timeout_ms, bool& timed_out) {
  pollfd fds[2] = {{c_->Fd(), 0, 0}, {pair_, 0, 0}};
  if (!client_eof_ && !client_ready_ && up_len_ == 0) fds[0].events |= POLLIN;
  if (c_->Queued() > 0) fds[0].events |= POLLOUT;
  if (!pair_eof_ && !pair_ready_ && c_->Queued() < kBatch) fds[1].events |= POLLIN;
  if (up_len_ > 0) fds[1].events |= POLLOUT;
  int n = ::poll(fds, 2, timeout_ms);
  if (n < 0) return errno == EINTR;
  timed_out = n == 0;
  const short gone = POLLERR | POLLHUP;
  if (fds[0].revents & (POLLIN | gone)) client_ready_ = true;
  if (fds[1].revents & (POLLIN | gone)) pair_ready_ = true;
  return true;
}

void ThreadBridge::Run(std::string replay) {
  if (!Forward(replay)) return;
  for (;;) {
    Step up = Up();
    if (up == Step::kEnd) return;
    Step down = Down();
    if (down == Step::kEnd) return;
    if (up == Step::kMoved || down == Step::kMoved) continue;
    // Nothing moved: wait, giving the buffers back when the wait is long.
    bool holding = up_buf_ || down_buf_;
    int timeout = holding ? kIdleMs : -1;
    if (pair_eof_) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(flush_deadline_ -
                                                                        std::chrono::steady_clock::now());
      if (left.count() <= 0) return;
      timeout = static_cast<int>(left.count());
    }
    bool timed_out = false;
    if (!Wait(timeout, timed_out)) return;
    if (timed_out && holding && up_len_ == 0) {
      up_buf_.reset();
      down_buf_.reset();
      std::string().swap(filtered_);
      c_->ReleaseBuffers();
    }
  }
}

}  // namespace

void RunDetachedBridge(std::unique_ptr<DetachedConn> client, std::string replay, std::string remote,
                       StartSessionFn start) {
  int fds[2];
  if (!MakeSessionPair(fds)) return;  // the client is closed with `client`
  start(fds[1], std::move(remote));
  auto bridge = std::make_shared<ThreadBridge>(std::move(client), fds[0]);
  utils::SpawnDetached(
      [bridge, replay = std::move(replay)]() mutable {
        // Nothing thrown here (out of memory) may end the process: the
        // connection ends, closing both sides.
        try {
          bridge->Run(std::move(replay));
        } catch (...) {
        }
      },
      kStack);
}

}  // namespace proxy

#pragma once
// The Linux socket layer of the epoll server modes: descriptors with one
// owner, the socket options for clients, listeners and game flows, listener
// and flow-socket creation, batched UDP receive, vectored writes, processor
// pinning and the game-port table. Everything here is stateless and safe to
// call from any thread.
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "internal/utils/fd.hpp"
#include "internal/utils/result.hpp"
#include "udpgw/addr.hpp"

namespace udpgw {

// Fd owns one descriptor and closes it once, when it is destroyed or reset.
using Fd = utils::UniqueFd;

// Socket options of an accepted client of the epoll modes; failures ignored.
// bufferSize below 1 leaves the system's buffer sizes.
void setClientTCPOpts(int fd, int bufferSize);
// Listener options (address and port reuse, no delay, quick ack); failures ignored.
void setListenerTCPOpts(int fd);
// Priority, traffic class and large buffers of a game flow; failures ignored.
void setUDPGameOpts(int fd, int family);
// Turns delayed acknowledgements off again before an answer is written.
void rearmQUICKACK(int fd);

struct Listener {
  Fd fd;
  int family = AF_INET;
};

// Resolves "host:port", creates a non-blocking listening socket with the
// listener options and a backlog of 4096. deferAccept adds TCP_DEFER_ACCEPT.
utils::Result<Listener> createTCPListener(const std::string& address, bool deferAccept);

// The outcome of dialling a flow socket: a connected non-blocking UDP socket,
// or none (the target's network or host is unreachable: drop silently).
struct Dialed {
  Fd fd;
  int family = AF_INET;
};
utils::Result<Dialed> dialUDPFd(const UDPAddr& target);

// MmsgBatch holds the receive headers and buffers of one batched receive:
// 32 datagrams, each buffer bufSize bytes (UDPMTU + 21). Owned by one thread.
class MmsgBatch {
 public:
  static constexpr int kSize = 32;
  explicit MmsgBatch(size_t bufSize);
  MmsgBatch(const MmsgBatch&) = delete;
  MmsgBatch& operator=(const MmsgBatch&) = delete;

  struct Received {
    int count = 0;           // datagrams received by this call
    bool wouldBlock = false;  // the socket is drained (EAGAIN)
  };
  // One recvmmsg without waiting. A failure other than EAGAIN reports 0
  // datagrams but not wouldBlock: the caller keeps draining, since a pending
  // socket error (ECONNREFUSED after an ICMP port unreachable) is consumed by
  // the failing call and datagrams may still wait behind it.
  Received Receive(int fd);
  std::span<const uint8_t> Datagram(int i) const;

 private:
  size_t bufSize_;
  // Not zeroed: pages are only taken when datagrams land in them.
  std::unique_ptr<uint8_t[]> bufs_;
  std::vector<iovec> iovs_;
  std::vector<mmsghdr> msgs_;
};

// The frame-count form of recvBatch: how many datagrams arrived (0 on any
// error, EAGAIN included).
int recvBatch(int fd, MmsgBatch& batch);

// Drains a flow socket: calls onBatch(batch, count) for every batch that
// brought datagrams until a receive would block. onBatch returns false to
// stop early (its client is gone). A run of failures other than EAGAIN is
// cut short after a few tries so a broken socket cannot spin a worker.
template <class OnBatch>
void DrainFlowSocket(int fd, MmsgBatch& batch, OnBatch&& onBatch) {
  int failures = 0;
  for (;;) {
    MmsgBatch::Received r = batch.Receive(fd);
    if (r.wouldBlock) return;
    if (r.count == 0) {
      if (++failures > 8) return;
      continue;
    }
    failures = 0;
    if (!onBatch(batch, r.count)) return;
  }
}

// Writes all frames with one writev. A write that would block, or that takes
// fewer bytes than the frames hold, fails with "partial writev: send buffer
// full" (bytes reports what was written).
struct WriteResult {
  size_t bytes = 0;
  utils::Status status;
};
WriteResult writevFrames(int fd, const std::vector<std::vector<uint8_t>>& frames,
                         std::vector<iovec>& iovs);
// One frame with one write: true only when the socket took it whole.
bool writeWhole(int fd, std::span<const uint8_t> frame);

// Binds the calling thread to one of the processors the process may use
// (worker number modulo their count); failures are ignored.
void pinToCPU(int worker);
// The number of processors the process may use (at least 1).
int usableCPUCount();

// Raises the open-descriptor soft limit to the hard limit (once per process).
void RaiseFdLimit();

struct portRange {
  uint16_t min;
  uint16_t max;
};
bool isGamePort(uint16_t port);
// The game-port table, sorted by min.
std::span<const portRange> gamePortRanges();

}  // namespace udpgw

/*
 * Wraps the Linux calls behind the gateway servers: opening and tuning sockets, moving datagrams
 * and frames in batches, pinning threads and recognising game ports. createTCPListener resolves an
 * address and returns a listening socket, while dialUDPFd returns a connected UDP socket whose
 * datagrams MmsgBatch can read. Both are non-blocking, so callers must expect reads and writes
 * that cannot finish at once. The CPU list and CPU count are worked out once, on first use, and
 * then shared by all threads.
 */
#include "udpgw/linux_socket.hpp"

#include <arpa/inet.h>
#include <errno.h>
#include <netdb.h>
#include <netinet/ip.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <mutex>

#include "internal/utils/fd.hpp"
#include "internal/utils/format.hpp"

namespace udpgw {

namespace {

// The result is dropped, so an option the kernel refuses leaves the socket usable without it.
void setInt(int fd, int level, int opt, int value) {
  (void)::setsockopt(fd, level, opt, &value, sizeof(value));
}

// The DSCP value fills the upper six bits of the traffic class byte: 46 << 2 = 184 = 0xB8.
constexpr int kExpeditedForwarding = 0xB8;  // DSCP 46

// Takes the error number as an argument so that a caller can save errno before a cleanup call
// overwrites it.
utils::Error sysError(const char* what, int err) {
  return utils::Error(utils::Format("%s: %s", what, std::strerror(err)));
}

// Splits "host:port" ("[v6]:port" for IPv6 literals); the host may be empty.
bool splitHostPort(const std::string& address, std::string& host, std::string& port) {
  // The last colon separates the port, so "[::1]:7000" gives "[::1]" and "7000"; the brackets are
  // then removed for getaddrinfo.
  size_t colon = address.rfind(':');
  if (colon == std::string::npos) return false;
  host = address.substr(0, colon);
  port = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string::npos) {
    // An IPv6 literal without brackets is refused, because in "::1:7000" the port cannot be told
    // from the address.
    return false;
  }
  return !port.empty();
}

utils::Result<UDPAddr> resolveTCP(const std::string& address) {
  std::string host, port;
  if (!splitHostPort(address, host, port)) {
    return utils::Error(utils::Format("address %s: missing port in address", address.c_str()));
  }
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res);
  if (rc != 0) {
    return utils::Error(utils::Format("lookup %s: %s", address.c_str(), gai_strerror(rc)));
  }
  // Prefer an IPv4 result, as the dual-stack resolvers of the system do.
  const addrinfo* pick = res;
  for (const addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET) {
      pick = ai;
      break;
    }
  }
  // The address is taken out before freeaddrinfo, as `pick` points into the list being freed.
  std::optional<UDPAddr> out = UDPAddr::FromSockaddr(pick->ai_addr, pick->ai_addrlen);
  ::freeaddrinfo(res);
  if (!out) return utils::Error(utils::Format("lookup %s: no IP address", address.c_str()));
  if (host.empty()) return UDPAddr::V4({0, 0, 0, 0}, out->port);  // no IP: the IPv4 wildcard
  return *out;
}

}  // namespace

void setClientTCPOpts(int fd, int bufferSize) {
  setInt(fd, IPPROTO_TCP, TCP_NODELAY, 1);
  setInt(fd, IPPROTO_TCP, TCP_QUICKACK, 1);
  setInt(fd, IPPROTO_TCP, TCP_CORK, 0);
  // Has to stay ahead of SO_PRIORITY, for the reason given in setUDPGameOpts.
  setInt(fd, IPPROTO_IP, IP_TOS, kExpeditedForwarding);
  setInt(fd, SOL_SOCKET, SO_PRIORITY, 6);
  setInt(fd, IPPROTO_TCP, TCP_NOTSENT_LOWAT, 131072);
  // Zero or a negative size leaves the buffers to the kernel's own tuning, which a fixed size
  // would switch off.
  if (bufferSize >= 1) {
    setInt(fd, SOL_SOCKET, SO_SNDBUF, bufferSize);
    setInt(fd, SOL_SOCKET, SO_RCVBUF, bufferSize);
  }
}

void setListenerTCPOpts(int fd) {
  setInt(fd, SOL_SOCKET, SO_REUSEADDR, 1);
  // Lets several listening sockets bind the same address, with the kernel spreading connections
  // among them. It has to be set before bind.
  setInt(fd, SOL_SOCKET, SO_REUSEPORT, 1);
  setInt(fd, IPPROTO_TCP, TCP_NODELAY, 1);
  setInt(fd, IPPROTO_TCP, TCP_QUICKACK, 1);
}

void setUDPGameOpts(int fd, int family) {
  // The traffic class first: setting IP_TOS also resets the socket's
  // priority (to 4 for this class), which would undo an earlier SO_PRIORITY.
  if (family == AF_INET6) {
    setInt(fd, IPPROTO_IPV6, IPV6_TCLASS, kExpeditedForwarding);
  } else {
    setInt(fd, IPPROTO_IP, IP_TOS, kExpeditedForwarding);
  }
  setInt(fd, SOL_SOCKET, SO_PRIORITY, 6);
  setInt(fd, SOL_SOCKET, SO_RCVBUF, 4194304);
  setInt(fd, SOL_SOCKET, SO_SNDBUF, 4194304);
  setInt(fd, SOL_SOCKET, SO_BUSY_POLL, 50);
}

// The kernel can leave quick-ack mode by itself, so the option has to be set again during a
// connection's life.
void rearmQUICKACK(int fd) { setInt(fd, IPPROTO_TCP, TCP_QUICKACK, 1); }

utils::Result<Listener> createTCPListener(const std::string& address, bool deferAccept) {
  auto resolved = resolveTCP(address);
  if (!resolved) return resolved.error();
  sockaddr_storage addr{};
  socklen_t addrLen = resolved->ToSockaddr(addr);
  Listener l;
  l.family = addr.ss_family;
  l.fd = Fd(::socket(l.family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!l.fd.valid()) return sysError("socket", errno);
  setListenerTCPOpts(l.fd.get());
  // With this option a connection is normally reported only once its first data has arrived, not
  // right after the handshake.
  if (deferAccept) setInt(l.fd.get(), IPPROTO_TCP, TCP_DEFER_ACCEPT, 1);
  if (::bind(l.fd.get(), reinterpret_cast<const sockaddr*>(&addr), addrLen) != 0) return sysError("bind", errno);
  if (::listen(l.fd.get(), 4096) != 0) return sysError("listen", errno);
  return l;
}

utils::Result<Dialed> dialUDPFd(const UDPAddr& target) {
  sockaddr_storage to{};
  socklen_t toLen = target.ToSockaddr(to);
  Dialed d;
  d.family = to.ss_family;
  d.fd = Fd(::socket(d.family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!d.fd.valid()) return sysError("socket", errno);
  // Connecting a UDP socket sends nothing. It fixes the peer, so sends need no address and only
  // datagrams from `target` are received.
  if (::connect(d.fd.get(), reinterpret_cast<const sockaddr*>(&to), toLen) != 0) {
    // Saved before Reset, because closing the descriptor can change errno.
    int err = errno;
    d.fd.Reset();
    // An unreachable target counts as success but with no open descriptor, so callers must check
    // d.fd before using it.
    if (err == ENETUNREACH || err == EHOSTUNREACH) return d;
    return sysError("connect", err);
  }
  return d;
}

MmsgBatch::MmsgBatch(size_t bufSize)
    : bufSize_(bufSize),
      bufs_(std::make_unique_for_overwrite<uint8_t[]>(bufSize * kSize)),
      iovs_(kSize),
      msgs_(kSize) {
  // One block serves all slots: with bufSize 1521, slot 2 starts at byte 3042. The message headers
  // keep pointers into iovs_ and bufs_, so neither may be reallocated later.
  for (int i = 0; i < kSize; ++i) {
    iovs_[i].iov_base = bufs_.get() + i * bufSize_;
    msgs_[i].msg_hdr.msg_iov = &iovs_[i];
    msgs_[i].msg_hdr.msg_iovlen = 1;
  }
}

MmsgBatch::Received MmsgBatch::Receive(int fd) {
  for (int i = 0; i < kSize; ++i) {
    iovs_[i].iov_len = bufSize_;
    // Clearing the lengths makes slots that this call does not fill read as empty in Datagram.
    msgs_[i].msg_len = 0;
  }
  int n = ::recvmmsg(fd, msgs_.data(), kSize, MSG_DONTWAIT, nullptr);
  if (n > 0) return {n, false};
  if (n == 0) return {0, true};
  // The second value is true when reading should stop, here because the queue is empty and below
  // because the descriptor is unusable. Other errors give false: a connected UDP socket can report
  // ECONNREFUSED from an earlier send and still have datagrams for the next call.
  if (errno == EAGAIN || errno == EWOULDBLOCK) return {0, true};
  if (errno == EBADF || errno == ENOTSOCK) return {0, true};
  return {0, false};
}

// The span points into the shared buffers, so it must be used before the next Receive overwrites
// them.
std::span<const uint8_t> MmsgBatch::Datagram(int i) const {
  size_t len = std::min<size_t>(msgs_[i].msg_len, bufSize_);
  return {bufs_.get() + i * bufSize_, len};
}

// A result of 0 covers both an empty queue and a failed read; callers that must tell them apart
// use Receive.
int recvBatch(int fd, MmsgBatch& batch) { return batch.Receive(fd).count; }

WriteResult writevFrames(int fd, const std::vector<std::vector<uint8_t>>& frames,
                         std::vector<iovec>& iovs) {
  if (frames.empty()) return {};
  // The caller's vector is reused as scratch space. Its entries point into `frames`, so they mean
  // nothing once those change.
  iovs.resize(frames.size());
  size_t total = 0;
  for (size_t i = 0; i < frames.size(); ++i) {
    iovs[i].iov_base = const_cast<uint8_t*>(frames[i].data());
    iovs[i].iov_len = frames[i].size();
    total += frames[i].size();
  }
  // A batch holds at most 32 frames, well under IOV_MAX.
  ssize_t n;
  do {
    n = ::writev(fd, iovs.data(), static_cast<int>(iovs.size()));
  } while (n < 0 && errno == EINTR);
  const utils::Error partial("partial writev: send buffer full");
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK) return {0, partial};
    return {0, sysError("writev", errno)};
  }
  // The count shows where sending stopped: with two frames of 100 bytes and n = 150, the first
  // went out whole and the second was cut after 50.
  if (static_cast<size_t>(n) < total) return {static_cast<size_t>(n), partial};
  return {static_cast<size_t>(n), utils::Status::Ok()};
}

bool writeWhole(int fd, std::span<const uint8_t> frame) {
  ssize_t n;
  do {
    // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE, which would by
    // default end the process.
    n = ::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  // False can also mean that part of the frame was sent, so sending the same frame again would
  // corrupt the stream.
  return n >= 0 && static_cast<size_t>(n) == frame.size();
}

namespace {

std::vector<int> allowedCPUs() {
  std::vector<int> cpus;
  cpu_set_t set;
  CPU_ZERO(&set);
  // Pid 0 means the calling thread. If the call fails the list stays empty, which usableCPUCount
  // turns into 1 and pinToCPU into doing nothing.
  if (::sched_getaffinity(0, sizeof(set), &set) == 0) {
    for (int c = 0; c < CPU_SETSIZE; ++c) {
      if (CPU_ISSET(c, &set)) cpus.push_back(c);
    }
  }
  return cpus;
}

}  // namespace

int usableCPUCount() {
  // Counted on the first call only, from that thread's mask. A thread already pinned by pinToCPU
  // would fix the count at 1 for everyone, so the first call belongs before any pinning.
  static const int count = [] {
    int n = static_cast<int>(allowedCPUs().size());
    return n > 0 ? n : 1;
  }();
  return count;
}

void pinToCPU(int worker) {
  static const std::vector<int> cpus = allowedCPUs();
  if (cpus.empty() || worker < 0) return;
  // Workers wrap around the allowed CPUs: with CPUs 2, 3 and 6, worker 4 gets index 4 % 3 = 1,
  // which is CPU 3.
  int cpu = cpus[static_cast<size_t>(worker) % cpus.size()];
  if (cpu >= 1024) return;
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  (void)::pthread_setaffinity_np(::pthread_self(), sizeof(set), &set);
}

void RaiseFdLimit() { (void)utils::RaiseOpenFilesLimit(); }

namespace {

constexpr std::array<portRange, 12> kGamePorts = [] {
  std::array<portRange, 12> t = {{{3478, 3497},
                                  {5000, 5500},
                                  {5060, 5061},
                                  {7000, 7999},
                                  {7086, 7995},
                                  {9000, 9500},
                                  {10000, 10100},
                                  {10012, 10512},
                                  {10390, 10400},
                                  {16384, 32767},
                                  {17000, 18000},
                                  {30000, 30100}}};
  // Sorted at compile time by lower bound, which the early exit in isGamePort depends on.
  std::sort(t.begin(), t.end(), [](const portRange& a, const portRange& b) { return a.min < b.min; });
  return t;
}();

}  // namespace

std::span<const portRange> gamePortRanges() { return kGamePorts; }

bool isGamePort(uint16_t port) {
  for (const portRange& r : kGamePorts) {
    // Ranges overlap, so a miss does not end the search; only a lower bound above the port does.
    // Port 10300 misses 10000-10100 but matches 10012-10512, while 5600 stops at 7000.
    if (r.min > port) break;
    if (port <= r.max) return true;
  }
  return false;
}

}  // namespace udpgw

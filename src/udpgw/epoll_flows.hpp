#pragma once
// Flows and lifecycles as the epoll server modes share them: the fields
// every flow has, the flow dial, the ordered (oldest-first) flow table, the
// plain answering path and the serve/close handshake.
#include <sys/eventfd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "udpgw/config.hpp"
#include "udpgw/epoll_machinery.hpp"
#include "udpgw/frame.hpp"
#include "udpgw/linux_socket.hpp"

namespace udpgw {

// Settings of the epoll modes that tests change; zero keeps the mode's own
// value (its clean-up period, its worker count from the processors).
struct EpollTuning {
  std::chrono::nanoseconds cleanupInterval{0};
  int workers = 0;
  size_t workQueueItems = 0;  // the performance mode's processor queues, in all
};

// "host:port" of a bound socket, so that the workers of a mode that each
// own a listener share the port the first one was given for port 0.
std::string BoundAddress(int fd);

// Monotonic nanoseconds: activity and last-use times of clients and flows.
inline int64_t MonoNow() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The fields of a flow in every epoll mode. A flow owns its socket: the
// descriptor is closed when the last holder lets go of the flow, so a worker
// still draining a flow that another thread closed never reads a descriptor
// number that was handed to someone else.
struct epollFlow {
  uint16_t conid = 0;
  UDPAddr destAddr;  // the target the socket is connected to
  UDPAddr origAddr;  // the address the client named; answers carry it
  Fd fd;
  int family = AF_INET;
  uint64_t token = 0;  // its epoll registration
  bool isGame = false;
};

// The target of a frame: the DNS server for DNS frames, else the address named.
inline UDPAddr FlowTarget(const Body& body, const ServerConfig& cfg) {
  return (body.flags & FlagDNS) ? cfg.dnsFallback() : body.addr;
}

// Dials the socket of a new flow into `flow` (target, requested address,
// game marking and options). Returns false when no socket was made: on
// an unreachable network or host silently, otherwise after onDialError(err).
template <class OnDialError>
bool DialFlow(epollFlow& flow, uint16_t conid, const UDPAddr& target, const UDPAddr& requested,
              OnDialError&& onDialError) {
  auto dialed = dialUDPFd(target);
  if (!dialed.ok()) {
    onDialError(dialed.error());
    return false;
  }
  if (!dialed->fd.valid()) return false;
  flow.conid = conid;
  flow.destAddr = target;
  flow.origAddr = requested;
  flow.family = dialed->family;
  flow.fd = std::move(dialed->fd);
  flow.isGame = isGamePort(target.port);
  if (flow.isGame) setUDPGameOpts(flow.fd.get(), flow.family);
  flow.token = NextToken();
  return true;
}

// Sends a payload as one datagram on a flow; the outcome is not looked at.
void SendPayload(int fd, std::span<const uint8_t> payload);

// The ordered flow table of one client: flows by conid, and their conids in
// the order the flows were made. At the limit the flow made longest ago is
// evicted, however recently it was used. Not synchronised: the caller holds
// whatever guards the client.
template <class FlowPtr>
class orderedFlowTable {
 public:
  // The flow for a frame that passed the checks: reused when the flow rule
  // allows, else replaced; make() builds a new one (null when it could not)
  // and close(flow) closes a flow that leaves the table.
  template <class Make, class Close>
  FlowPtr GetOrCreate(const Body& body, int limit, Make&& make, Close&& close) {
    auto it = connections.find(body.conid);
    if (it != connections.end()) {
      if (FlowReusable(it->second->origAddr, body.flags, body.addr)) return it->second;
      FlowPtr old = std::move(it->second);
      connections.erase(it);
      eraseFromList(body.conid);
      close(old);
    }
    if (static_cast<int64_t>(connections.size()) >= limit && !connList.empty()) {
      uint16_t oldest = connList.front();
      connList.pop_front();
      auto victim = connections.find(oldest);
      if (victim != connections.end()) {
        FlowPtr old = std::move(victim->second);
        connections.erase(victim);
        close(old);
      }
    }
    FlowPtr made = make();
    if (!made) return made;
    connections.emplace(body.conid, made);
    connList.push_back(body.conid);
    return made;
  }

  // Takes a flow out when it is still the one under its conid.
  bool Remove(const FlowPtr& flow) {
    auto it = connections.find(flow->conid);
    if (it == connections.end() || it->second != flow) return false;
    connections.erase(it);
    eraseFromList(flow->conid);
    return true;
  }

  // Empties the table, handing every flow to close(flow).
  template <class Close>
  void TakeAll(Close&& close) {
    auto all = std::move(connections);
    connections.clear();
    connList.clear();
    for (auto& [conid, flow] : all) close(flow);
  }

 private:
  void eraseFromList(uint16_t conid) {
    for (auto it = connList.begin(); it != connList.end(); ++it) {
      if (*it == conid) {
        connList.erase(it);
        return;
      }
    }
  }

  std::unordered_map<uint16_t, FlowPtr> connections;
  std::deque<uint16_t> connList;
};

// The plain answering path (kernel and parallel modes): every non-empty
// datagram of the batch becomes one frame, written whole with one write
// under sendMu, with quick acknowledgements re-armed for game flows.
// onDatagram() runs per answered datagram (the parallel mode stamps lastUse).
// Returns false when a write failed or was short: the client must go.
template <class OnDatagram>
bool AnswerEach(const epollFlow& flow, int clientFd, std::mutex& sendMu, const MmsgBatch& batch,
                int count, OnDatagram&& onDatagram) {
  for (int i = 0; i < count; ++i) {
    auto dg = batch.Datagram(i);
    if (dg.empty()) continue;
    onDatagram();
    std::vector<uint8_t> frame = BuildFrame(flow.conid, flow.origAddr, dg);
    if (frame.empty()) continue;  // would not fit the length field
    std::lock_guard lock(sendMu);
    if (flow.isGame) rearmQUICKACK(clientFd);
    if (!writeWhole(clientFd, frame)) return false;
  }
  return true;
}

// The handshake between ListenAndServe and Close. ListenAndServe serves
// between Begin and End; Close marks the server closed and waits until no
// ListenAndServe is inside, so every thread has been joined before the
// descriptors go. A worker failure also stops the server, with that error.
class serveLifecycle {
 public:
  // False when the server was already closed (ListenAndServe then returns
  // no error) or is serving already.
  bool Begin();
  void End();
  // Marks the server closed and waits for a running ListenAndServe to end.
  void CloseAndWait();
  // Records the first worker failure and stops the server.
  void Fail(utils::Error err);
  // Closed or failed: serving threads end at their next wakeup.
  bool Stopping() const { return stopping_.load(std::memory_order_acquire); }
  // Blocks until Stopping().
  void WaitStop();
  // Blocks until Stopping() or for at most d; returns Stopping().
  bool WaitStopFor(std::chrono::nanoseconds d);
  utils::Status Failure();
  // An eventfd that turns readable when the server starts stopping (and
  // stays readable until the next Begin). Serving loops register it with
  // their epoll instances (token kStopToken) and wait without a time-out,
  // or until their next due tick, instead of waking up to look at the flag.
  int StopFd() const { return stopFd_.get(); }
  // Registers StopFd with an epoll instance (token kStopToken).
  bool WatchStop(Epoll& ep) const { return stopFd_.valid() && ep.Add(stopFd_.get(), EPOLLIN, kStopToken); }
  // The time-out of a serving loop's wait: until its next due tick (-1: it
  // has none). Without a stop eventfd (none could be made) the wait is
  // capped at 100 ms so that the loop still notices the stop flag.
  int WaitMs(int untilTickMs = -1) const {
    if (stopFd_.valid()) return untilTickMs;
    return untilTickMs < 0 || untilTickMs > 100 ? 100 : untilTickMs;
  }

 private:
  void SignalStop();  // with mu_ held
  Fd stopFd_{::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)};
  std::mutex mu_;
  std::condition_variable cv_;
  std::atomic<bool> stopping_{false};
  bool closed_ = false;
  bool serving_ = false;
  bool failed_ = false;
  utils::Error failure_;
};

}  // namespace udpgw

#pragma once
// The bookkeeping the epoll server modes share: the tables of clients and
// flows by registration token (locked as each mode needs), registering and
// dropping a flow socket, admitting a client, picking idle clients, and the
// start of serving.
#include <sys/epoll.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "internal/utils/result.hpp"
#include "udpgw/epoll_flows.hpp"
#include "udpgw/epoll_machinery.hpp"
#include "udpgw/gateway.hpp"

namespace udpgw {

// The lock of a table that only its owning thread ever touches.
struct noLock {
  void lock() {}
  void unlock() {}
  void lock_shared() {}
  void unlock_shared() {}
};

// A reading lock: shared where the mutex allows it.
template <class Mutex>
auto readLock(Mutex& mu) {
  if constexpr (requires { mu.lock_shared(); }) {
    return std::shared_lock(mu);
  } else {
    return std::unique_lock(mu);
  }
}

// Clients or flows by their registration token. Every call holds the lock
// (shared for reads where Mutex allows it) for its own duration only.
template <class Ptr, class Mutex = noLock>
class tokenTable {
 public:
  Ptr Find(uint64_t token) {
    auto lock = readLock(mu_);
    auto it = items_.find(token);
    return it == items_.end() ? nullptr : it->second;
  }

  void Put(const Ptr& item) {
    std::unique_lock lock(mu_);
    items_.emplace(item->token, item);
  }

  bool Erase(uint64_t token) {
    return Erase(token, [] {});
  }

  // Erases under the lock and runs underLock() there when the token was held.
  template <class UnderLock>
  bool Erase(uint64_t token, UnderLock&& underLock) {
    std::unique_lock lock(mu_);
    if (items_.erase(token) == 0) return false;
    underLock();
    return true;
  }

  // The items for which pick(item) holds, copied out under the lock.
  template <class Pick>
  std::vector<Ptr> Select(Pick&& pick) {
    std::vector<Ptr> out;
    auto lock = readLock(mu_);
    for (auto& [token, item] : items_) {
      if (pick(item)) out.push_back(item);
    }
    return out;
  }

  std::vector<Ptr> All() {
    return Select([](const Ptr&) { return true; });
  }

  void Clear() {
    std::unique_lock lock(mu_);
    items_.clear();
  }

 private:
  Mutex mu_;
  std::unordered_map<uint64_t, Ptr> items_;
};

// A time stamp held plainly or atomically, read the same way.
inline int64_t stampOf(int64_t v) { return v; }
inline int64_t stampOf(const std::atomic<int64_t>& v) { return v.load(); }

// The clients of a table that have been silent for longer than limit.
template <class Ptr, class Mutex>
std::vector<Ptr> IdleClients(tokenTable<Ptr, Mutex>& clients, int64_t now, int64_t limit) {
  return clients.Select([&](const Ptr& c) { return now - stampOf(c->lastActive) > limit; });
}

// Registers a freshly dialled flow in the table and the epoll instance;
// false (and the flow out of the table again) when epoll refused it.
template <class Ptr, class Mutex>
bool RegisterFlow(Epoll& ep, tokenTable<Ptr, Mutex>& flows, const Ptr& flow) {
  flows.Put(flow);
  if (ep.Add(flow->fd.get(), kFlowEvents, flow->token)) return true;
  flows.Erase(flow->token);
  return false;
}

// Takes a flow out of the table and the epoll instance; its socket closes
// with the last holder.
template <class Ptr, class Mutex>
void DropFlow(Epoll& ep, tokenTable<Ptr, Mutex>& flows, const Ptr& flow) {
  flows.Erase(flow->token);
  ep.Del(flow->fd.get());
}

// Gives an accepted client its token and first activity time and registers
// it in the epoll instance and the table; false when epoll refused it.
template <class Ptr, class Mutex>
bool AdmitClient(Epoll& ep, tokenTable<Ptr, Mutex>& clients, const Ptr& c, int64_t now) {
  c->token = NextToken();
  c->lastActive = now;
  if (!ep.Add(c->fd.get(), kClientEvents, c->token)) return false;
  clients.Put(c);
  return true;
}

// Hands each event of one wait to its owner: the listener's to onListener(),
// a client's to onReadable(client) and then, when the peer is gone or the
// socket failed, to onGone(client); a readable or failed flow's to
// onFlow(flow). The stop eventfd's is skipped (the loop's condition sees
// it), and so is any other: it was registered by a descriptor that is gone.
template <class ClientTable, class FlowTable, class OnListener, class OnReadable, class OnGone,
          class OnFlow>
void DispatchEvents(std::span<const epoll_event> events, ClientTable& clients, FlowTable& flows,
                    OnListener&& onListener, OnReadable&& onReadable, OnGone&& onGone,
                    OnFlow&& onFlow) {
  for (const epoll_event& e : events) {
    uint64_t token = e.data.u64;
    if (token == kStopToken) continue;
    if (token == kListenerToken) {
      onListener();
    } else if (auto c = clients.Find(token)) {
      if (e.events & EPOLLIN) onReadable(c);
      if (e.events & kClientGoneEvents) onGone(c);
    } else if (e.events & (EPOLLIN | EPOLLERR)) {
      if (auto flow = flows.Find(token)) onFlow(flow);
    }
  }
}

// Makes n workers, each Worker(id, its own epoll instance, bufSize).
template <class Worker>
utils::Status MakeWorkers(std::vector<std::unique_ptr<Worker>>& workers, int n, size_t bufSize) {
  for (int i = 0; i < n; ++i) {
    auto ep = Epoll::Create();
    if (!ep) return ep.error();
    workers.push_back(std::make_unique<Worker>(i, std::move(*ep), bufSize));
  }
  return utils::Status::Ok();
}

// The clean-up period of a mode: the tuning's when set, else the mode's own.
inline std::chrono::nanoseconds CleanupPeriod(const EpollTuning& tuning, std::chrono::nanoseconds own) {
  return tuning.cleanupInterval.count() > 0 ? tuning.cleanupInterval : own;
}

// A mode's Create result as the gateway the factory hands out.
template <class Mode>
utils::Result<GatewayPtr> AsGateway(utils::Result<std::shared_ptr<Mode>> made) {
  if (!made) return made.error();
  return GatewayPtr(std::move(*made));
}

// The start of every mode's ListenAndServe: false when there is nothing to
// serve (closed, or serving already); else the descriptor limit is raised.
bool BeginServing(serveLifecycle& life);

// Opens the one listener a mode's workers share; on failure serving ends
// before the error is returned.
utils::Result<Fd> ListenOrEnd(serveLifecycle& life, const std::string& addr);

}  // namespace udpgw

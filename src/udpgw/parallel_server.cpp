/*
 * Relays datagrams between TCP clients and UDP targets with epoll workers that each own a
 * listener, a client table and a flow table. A readable client is split into bodies, each datagram
 * body finds or opens its flow, and the payload leaves on that flow's socket; answers return on
 * the same worker and are written straight to the client. Workers share the client count, the
 * config and the stop state. The clean-up thread removes clients while workers read them, which is
 * why the shards are locked and closed is tested again under those locks.
 */
#include "udpgw/parallel_server.hpp"

#include <errno.h>

#include <algorithm>
#include <cstring>
#include <limits>

#include "internal/utils/format.hpp"
#include "internal/utils/guard.hpp"

namespace udpgw {

namespace {
constexpr const char* kTag = "[udpgw-parallel]";
constexpr int kMaxEvents = 256;
constexpr std::chrono::seconds kCleanupEvery{5};
}  // namespace

std::shared_ptr<ParallelServer> ParallelServer::Create(ServerConfig cfg, EpollTuning tuning) {
  cfg.applyDefaults();
  return std::make_shared<ParallelServer>(Key{}, std::move(cfg), tuning);
}

utils::Result<GatewayPtr> NewParallelServer(ServerConfig cfg) {
  return GatewayPtr(ParallelServer::Create(std::move(cfg)));
}

// Without a tuned worker count the processor count is clamped: 1 gives 2, 8 gives 8 and 64 gives
// 16.
ParallelServer::ParallelServer(Key, ServerConfig cfg, EpollTuning tuning)
    : config_(std::move(cfg)),
      cleanupInterval_(CleanupPeriod(tuning, kCleanupEvery)),
      numWorkers_(tuning.workers > 0 ? tuning.workers : std::clamp(usableCPUCount(), 2, 16)) {}

ParallelServer::~ParallelServer() { (void)Close(); }

utils::Status ParallelServer::Close() {
  life_.CloseAndWait();
  // Must follow the wait, since it frees the workers that the threads use. After a finished
  // ListenAndServe the list is already empty and this does nothing.
  releaseWorkers();
  return utils::Status::Ok();
}

// Each worker binds its own listener to the same address, which the port reuse in the listener
// options permits. On an early return the half-built worker is destroyed, and the descriptors it
// owns close with it.
utils::Result<std::unique_ptr<ParallelServer::pWorker>> ParallelServer::newWorker(
    int id, const std::string& addr) {
  auto w = std::make_unique<pWorker>(id, static_cast<size_t>(MaxLengthField(config_.UDPMTU)));
  auto ep = Epoll::Create();
  if (!ep) return ep.error();
  w->epoll = std::move(*ep);
  auto l = createTCPListener(addr, true);
  if (!l) return l.error();
  w->listener = std::move(l->fd);
  if (!w->epoll.Add(w->listener.get(), kWorkerListenerEvents, kListenerToken)) {
    return utils::Error(utils::Format("epoll_ctl: %s", std::strerror(errno)));
  }
  (void)life_.WatchStop(w->epoll);
  return w;
}

utils::Status ParallelServer::ListenAndServe(const std::string& addr) {
  if (!BeginServing(life_)) return utils::Status::Ok();
  Logf(config_, kTag, "starting %d workers on %s (parallel mode)", numWorkers_, addr.c_str());
  std::string bindAddr = addr;
  for (int i = 0; i < numWorkers_; ++i) {
    auto w = newWorker(i, bindAddr);
    if (!w) {
      releaseWorkers();
      life_.End();
      return utils::Error(utils::Format("worker %d: %s", i, w.error().message.c_str()));
    }
    // Given port 0 the system picks a port for worker 0, and the other workers must then bind that
    // same port rather than 0 again.
    if (i == 0) bindAddr = BoundAddress((*w)->listener.get());  // one port for all workers
    workers_.push_back(std::move(*w));
  }
  for (auto& w : workers_) {
    // The raw pointer stays valid because workers_ is not changed again until the threads have
    // been joined.
    pWorker* worker = w.get();
    w->thread = std::thread([this, worker] { utils::RunGuarded("udpgw", [this, worker] { run(*worker); }); });
  }
  std::thread cleanup([this] { cleanupLoop(); });
  life_.WaitStop();
  for (auto& w : workers_) w->thread.join();
  cleanup.join();
  releaseWorkers();
  life_.End();
  return utils::Status::Ok();
}

void ParallelServer::run(pWorker& w) {
  std::vector<epoll_event> events(kMaxEvents);
  while (!life_.Stopping()) {
    int n = w.epoll.Wait(events.data(), kMaxEvents, life_.WaitMs());
    if (n < 0) continue;  // interrupted, or failed: the loop checks the stop and waits again
    DispatchEvents(
        std::span(events.data(), static_cast<size_t>(n)), w.clients, w.udpConns, [&] { acceptAll(w); },
        [&](const ClientPtr& c) { handleClient(w, c); }, [&](const ClientPtr& c) { disconnectClient(w, c); },
        [&](const ConnPtr& conn) { handleUDP(w, conn); });
  }
}

void ParallelServer::cleanupLoop() {
  while (!life_.WaitStopFor(cleanupInterval_)) cleanupIdle();
}

void ParallelServer::acceptAll(pWorker& w) {
  AcceptAll(
      w.listener.get(), config_.ClientSocketSendBuffer,
      [&] { return totalClients_.load() < config_.MaxClients; },
      [&](Fd fd) {
        auto c = std::make_shared<pClient>(std::move(fd), config_.UDPMTU);
        // Counts the client only when it was admitted, because disconnectClient subtracts one for
        // each client it takes out of the table.
        if (AdmitClient(w.epoll, w.clients, c, MonoNow())) totalClients_.fetch_add(1);
      });
}

void ParallelServer::handleClient(pWorker& w, const ClientPtr& c) {
  ClientRead r;
  {
    // Held for the whole read, so the stream buffer has one user at a time; the removal below
    // happens after it is released.
    std::lock_guard lock(c->recvMu);
    if (c->closed.load()) return;
    r = ReadClientStream(
        c->fd.get(), c->recvBuf, [&] { c->lastActive.store(MonoNow()); },
        [&](std::span<const uint8_t> body) {
          processPacket(w, c, body);
          // Returning false ends the parsing, so bodies still buffered are not handled for a
          // client that was removed meanwhile.
          return !c->closed.load();
        });
  }
  if (r == ClientRead::kDisconnect) disconnectClient(w, c);
}

void ParallelServer::processPacket(pWorker& w, const ClientPtr& c, std::span<const uint8_t> raw) {
  Body body = ParseBody(raw, config_.UDPMTU);
  if (body.kind != BodyKind::kDatagram) return;  // keep-alive: the read already counted
  ConnPtr flow = getOrCreate(w, c, body, FlowTarget(body, config_));
  if (!flow) return;
  // Sending and answering both refresh this time, which picks the flow to evict.
  flow->lastUse.store(MonoNow());
  SendPayload(flow->fd.get(), body.payload);
}

// Looks the flow up under the shared lock first, the usual case, and takes the exclusive lock only
// to replace, evict or add. The lookup is repeated there because the shard may change between the
// two locks.
ParallelServer::ConnPtr ParallelServer::getOrCreate(pWorker& w, const ClientPtr& c,
                                                    const Body& body, const UDPAddr& target) {
  // The low four bits of the conid choose the shard: conid 35 is 32 + 3 and goes to shard 3.
  connShard& shard = c->shards[body.conid & 15];
  {
    std::shared_lock lock(shard.mu);
    auto it = shard.conns.find(body.conid);
    if (it != shard.conns.end() && FlowReusable(it->second->origAddr, body.flags, body.addr)) {
      return it->second;
    }
  }
  std::unique_lock lock(shard.mu);
  if (auto it = shard.conns.find(body.conid); it != shard.conns.end()) {
    if (FlowReusable(it->second->origAddr, body.flags, body.addr)) return it->second;
    // Moved out before the erase, so the flow is still alive when closeConn deregisters it.
    ConnPtr old = std::move(it->second);
    shard.conns.erase(it);
    c->numConns.fetch_sub(1);
    closeConn(w, old);
  }
  // disconnectClient sets closed before it locks the shards. A flow added here is therefore either
  // emptied out by it afterwards, or refused by this test.
  if (c->closed.load()) return nullptr;
  // The count covers all 16 shards but the victim comes from this one. With a limit of 4 and flows
  // on conids 1 to 4, a new conid 17 (shard 1) evicts conid 1.
  if (c->numConns.load() >= config_.MaxConnectionsPerClient) {
    auto victim = shard.conns.end();
    int64_t oldest = std::numeric_limits<int64_t>::max();
    for (auto it = shard.conns.begin(); it != shard.conns.end(); ++it) {
      int64_t used = it->second->lastUse.load();
      if (used < oldest) {
        oldest = used;
        victim = it;
      }
    }
    if (victim == shard.conns.end()) return nullptr;  // nothing to evict in this shard
    ConnPtr old = std::move(victim->second);
    shard.conns.erase(victim);
    c->numConns.fetch_sub(1);
    closeConn(w, old);
  }
  ConnPtr made = newConn(w, c, body, target);
  if (!made) return nullptr;
  shard.conns.emplace(body.conid, made);
  c->numConns.fetch_add(1);
  return made;
}

ParallelServer::ConnPtr ParallelServer::newConn(pWorker& w, const ClientPtr& c, const Body& body,
                                                const UDPAddr& target) {
  auto conn = std::make_shared<pConn>();
  if (!DialFlow(*conn, body.conid, target, body.addr, [](const utils::Error&) {})) return nullptr;
  // The client owns its flows and the flow refers back weakly, so the two do not keep each other
  // alive. Set before registration, because handleUDP needs it as soon as events arrive.
  conn->client = c;
  conn->lastUse.store(MonoNow());
  return RegisterFlow(w.epoll, w.udpConns, conn) ? conn : nullptr;
}

void ParallelServer::closeConn(pWorker& w, const ConnPtr& conn) { DropFlow(w.epoll, w.udpConns, conn); }

void ParallelServer::handleUDP(pWorker& w, const ConnPtr& conn) {
  ClientPtr client = conn->client.lock();
  if (!client || client->closed.load()) return;
  // The batch belongs to the worker and is reused for each flow it drains, so this must run on the
  // worker's own thread.
  DrainFlowSocket(conn->fd.get(), w.batch, [&](MmsgBatch& b, int n) {
    if (AnswerEach(*conn, client->fd.get(), client->sendMu, b, n,
                   [&] { conn->lastUse.store(MonoNow()); })) {
      return true;
    }
    disconnectClient(w, client);
    return false;
  });
}

void ParallelServer::cleanupIdle() {
  int64_t now = MonoNow();
  int64_t limit = config_.ClientDisconnectTimeout.count();
  for (auto& w : workers_) {
    for (const ClientPtr& c : IdleClients(w->clients, now, limit)) disconnectClient(*w, c);
  }
}

// Safe from any thread: only the first removal acts. The descriptor itself
// closes when the last holder (a worker still reading it) lets go.
void ParallelServer::disconnectClient(pWorker& w, const ClientPtr& c) {
  if (!w.clients.Erase(c->token, [&] { c->closed.store(true); })) return;
  totalClients_.fetch_sub(1);
  for (connShard& shard : c->shards) {
    std::unique_lock lock(shard.mu);
    for (auto& [conid, conn] : shard.conns) closeConn(w, conn);
    // Subtracts what this shard held while its lock is still taken, so the count stays in step
    // with the map.
    c->numConns.fetch_sub(static_cast<int>(shard.conns.size()));
    shard.conns.clear();
  }
  w.epoll.Del(c->fd.get());
}

// Runs only when no worker or clean-up thread is running.
void ParallelServer::releaseWorkers() {
  for (auto& w : workers_) {
    // Clients go before the workers are freed, because removing them uses the worker's epoll and
    // tables.
    for (const ClientPtr& c : w->clients.All()) disconnectClient(*w, c);
  }
  workers_.clear();
}

}  // namespace udpgw

/*
 * Serves a gateway that carries UDP datagrams inside TCP client streams, using one epoll loop per
 * worker thread. Bytes from a client pass through its ring, drainRing and processPacket to a
 * flow's UDP socket; datagrams coming back are framed by readUDP and written to the client that
 * owns the flow. Workers share only the configuration, the client count and the lifecycle object,
 * so their tables are touched by their own thread or after it has been joined. Timeouts, failed
 * reads or writes and shutdown all remove a client through disconnect.
 */
#include "udpgw/ultra_server.hpp"

#include <errno.h>

#include <algorithm>
#include <cstring>

#include "internal/utils/format.hpp"
#include "internal/utils/guard.hpp"

namespace udpgw {

namespace {
constexpr const char* kTag = "[udpgw-ultra]";
// Upper bound for one wait; descriptors ready beyond it stay ready and are reported by a later
// wait.
constexpr int kMaxEvents = 512;
constexpr std::chrono::seconds kCleanupEvery{5};
}  // namespace

utils::Result<std::shared_ptr<UltraServer>> UltraServer::Create(ServerConfig cfg,
                                                                EpollTuning tuning) {
  // Must precede the move into the server, since the worker buffers are sized from the UDPMTU held
  // there.
  cfg.applyDefaults();
  auto s = std::make_shared<UltraServer>(Key{}, std::move(cfg), tuning);
  // A positive tuning.workers is taken as it is; only the processor count is clamped, so 1
  // processor gives 2 workers and 96 give 64.
  int n = tuning.workers > 0 ? tuning.workers : std::clamp(usableCPUCount(), 2, 64);
  size_t bufSize = static_cast<size_t>(MaxLengthField(s->config_.UDPMTU));
  // On failure the instances made so far close with s.
  if (auto made = MakeWorkers(s->workers_, n, bufSize); !made.ok()) return made.error();
  return s;
}

utils::Result<GatewayPtr> NewUltraServer(ServerConfig cfg) {
  return AsGateway(UltraServer::Create(std::move(cfg)));
}

UltraServer::UltraServer(Key, ServerConfig cfg, EpollTuning tuning)
    : config_(std::move(cfg)),
      cleanupInterval_(CleanupPeriod(tuning, kCleanupEvery)) {}

UltraServer::~UltraServer() { (void)Close(); }

utils::Status UltraServer::Close() {
  // Has to come first: releaseWorker changes the worker tables without a lock.
  life_.CloseAndWait();
  for (auto& w : workers_) {
    releaseWorker(*w);
    // Reset last, because releaseWorker still removes client sockets from this instance.
    w->epoll.Reset();
  }
  return utils::Status::Ok();
}

utils::Status UltraServer::ListenAndServe(const std::string& addr) {
  if (!BeginServing(life_)) return utils::Status::Ok();
  // Worker 0 binds addr as given, then this becomes the address it obtained. With port 0 the later
  // workers thus join the port the kernel chose instead of each getting its own.
  std::string bindAddr = addr;
  for (auto& w : workers_) {
    auto l = createTCPListener(bindAddr, true);
    utils::Error err;
    bool failed = false;
    if (!l) {
      err = utils::Error(utils::Format("worker %d listen: %s", w->id, l.error().message.c_str()));
      failed = true;
    } else {
      w->listener = std::move(l->fd);
      if (!w->epoll.Add(w->listener.get(), kWorkerListenerEvents, kListenerToken)) {
        err = utils::Error(utils::Format("worker %d epoll_ctl: %s", w->id, std::strerror(errno)));
        failed = true;
      } else if (w->id == 0) {
        bindAddr = BoundAddress(w->listener.get());  // the same port for every worker
      }
      (void)life_.WatchStop(w->epoll);
    }
    if (failed) {
      // The listeners already opened go too, so the port is free again.
      for (auto& opened : workers_) {
        // Deregistered while still open, since epoll_ctl needs a live descriptor.
        if (opened->listener.valid()) opened->epoll.Del(opened->listener.get());
        opened->listener.Reset();
      }
      life_.End();
      return err;
    }
  }
  Logf(config_, kTag, "listening on %s (ultra mode: %d workers, cpu-pinned, writev-batch)",
       addr.c_str(), numWorkers());
  // Threads start only once every listener is open, so the failure path above never has a thread
  // to join.
  for (auto& w : workers_) {
    ultraWorker* worker = w.get();
    w->thread = std::thread([this, worker] {
      pinToCPU(worker->id);
      utils::RunGuarded("udpgw", [this, worker] { run(*worker); });
    });
  }
  life_.WaitStop();
  for (auto& w : workers_) w->thread.join();
  for (auto& w : workers_) releaseWorker(*w);
  utils::Status failure = life_.Failure();
  life_.End();
  return failure;
}

void UltraServer::run(ultraWorker& w) {
  std::vector<epoll_event> events(kMaxEvents);
  // The wait below is cut to the time left before this deadline, so idle clients are swept even
  // when no event arrives.
  int64_t nextCleanup = MonoNow() + cleanupInterval_.count();
  while (!life_.Stopping()) {
    int n = w.epoll.Wait(events.data(), kMaxEvents, life_.WaitMs(WaitMsUntil(nextCleanup, MonoNow())));
    if (n < 0) {
      // A signal interrupted the wait, which is no failure; the loop condition is checked again
      // first.
      if (errno == EINTR) continue;
      life_.Fail(utils::Error(utils::Format("worker %d: epoll_wait: %s", w.id, std::strerror(errno))));
      return;
    }
    // Handlers of this wakeup stamp and compare times with this one reading.
    w.now = MonoNow();
    DispatchEvents(
        std::span(events.data(), static_cast<size_t>(n)), w.clients, w.udpConns, [&] { acceptAll(w); },
        [&](const ClientPtr& c) { readClient(w, c); }, [&](const ClientPtr& c) { disconnect(w, c->token); },
        [&](const ConnPtr& flow) { readUDP(w, flow); });
    if (life_.Stopping()) return;
    if (w.now >= nextCleanup) {
      cleanupIdle(w);
      // Counted from this wakeup, not from the missed deadline, so a late sweep is not followed by
      // a burst of them.
      nextCleanup = w.now + cleanupInterval_.count();
    }
  }
}

void UltraServer::acceptAll(ultraWorker& w) {
  AcceptAll(
      w.listener.get(), config_.ClientSocketSendBuffer,
      [&] { return totalClients_.load() < config_.MaxClients; },
      [&](Fd fd) {
        auto c = std::make_shared<ultraClient>(std::move(fd));
        if (AdmitClient(w.epoll, w.clients, c, w.now)) totalClients_.fetch_add(1);
      });
}

void UltraServer::readClient(ultraWorker& w, const ClientPtr& c) {
  for (;;) {
    switch (c->ring.ReadFrom(c->fd.get())) {
      case ringBuf::Read::kFull:
        if (!drainRing(w, c)) return;
        // No whole frame could be taken out, so looping again would spin on a full ring.
        if (c->ring.Free() == 0) return;  // wait for the next event
        continue;
      case ringBuf::Read::kWouldBlock:
        drainRing(w, c);
        return;
      case ringBuf::Read::kFailed:
        disconnect(w, c->token);
        return;
      case ringBuf::Read::kEnd:
        // Whole frames still in the ring are served before the client goes.
        if (drainRing(w, c)) disconnect(w, c->token);
        return;
      case ringBuf::Read::kData:
        // Any bytes count as activity, even when they do not complete a frame.
        c->lastActive = w.now;
        if (!drainRing(w, c)) return;
        continue;
    }
  }
}

// Cuts and handles the frames in the ring; false once the client is gone.
bool UltraServer::drainRing(ultraWorker& w, const ClientPtr& c) {
  auto r = c->ring.Drain(w.maxPktLen, w.peekTmp, [&](std::span<const uint8_t> body) {
    processPacket(w, c, body);
    return true;
  });
  if (r == ringBuf::Drained::kOversize) {
    disconnect(w, c->token);
    return false;
  }
  return true;
}

void UltraServer::processPacket(ultraWorker& w, const ClientPtr& c, std::span<const uint8_t> raw) {
  Body body = ParseBody(raw, config_.UDPMTU);
  if (body.kind == BodyKind::kKeepAlive) {
    c->lastActive = w.now;
    return;
  }
  if (body.kind != BodyKind::kDatagram) return;
  UDPAddr target = FlowTarget(body, config_);
  // A flow the table gives up goes through closeConn, so it also leaves the epoll instance and
  // udpConns.
  ConnPtr flow = c->table.GetOrCreate(
      body, config_.MaxConnectionsPerClient, [&] { return newConn(w, c, body, target); },
      [&](const ConnPtr& old) { closeConn(w, old); });
  // Without a flow the datagram is dropped and the client stays connected.
  if (!flow) return;
  flow->lastUse = w.now;
  SendPayload(flow->fd.get(), body.payload);
}

UltraServer::ConnPtr UltraServer::newConn(ultraWorker& w, const ClientPtr& c, const Body& body,
                                          const UDPAddr& target) {
  auto conn = std::make_shared<ultraConn>();
  if (!DialFlow(*conn, body.conid, target, body.addr, [&](const utils::Error& err) {
        Logf(config_, kTag, "worker %d: UDP dial %s: %s", w.id, target.String().c_str(),
             err.message.c_str());
      })) {
    return nullptr;
  }
  // Set before registration makes the flow reachable by events. The link is weak because the
  // client's table owns the flow, and a strong one would form a cycle.
  conn->client = c;
  conn->lastUse = w.now;
  return RegisterFlow(w.epoll, w.udpConns, conn) ? conn : nullptr;
}

void UltraServer::closeConn(ultraWorker& w, const ConnPtr& conn) { DropFlow(w.epoll, w.udpConns, conn); }

void UltraServer::readUDP(ultraWorker& w, const ConnPtr& conn) {
  // The strong reference keeps the client's socket and token usable even after disconnect has
  // erased it.
  ClientPtr client = conn->client.lock();
  if (!client) return;
  DrainFlowSocket(conn->fd.get(), w.batch, [&](MmsgBatch& b, int n) {
    for (int i = 0; i < n; ++i) {
      auto dg = b.Datagram(i);
      if (dg.empty()) continue;
      conn->lastUse = w.now;
      std::vector<uint8_t> frame = acquireClientFrame();
      if (!BuildFrameInto(frame, conn->conid, conn->origAddr, dg)) {
        releaseClientFrame(std::move(frame));
        continue;
      }
      w.batchFrames.push_back(std::move(frame));
    }
    if (w.batchFrames.empty()) return true;
    if (conn->isGame) rearmQUICKACK(client->fd.get());
    WriteResult res = writevFrames(client->fd.get(), w.batchFrames, w.batchIovecs);
    // Frames go back after the write, whether or not it succeeded, and before disconnect.
    flushBatch(w);
    if (res.status.ok()) return true;
    disconnect(w, client->token);
    return false;
  });
}

void UltraServer::flushBatch(ultraWorker& w) {
  for (auto& f : w.batchFrames) releaseClientFrame(std::move(f));
  w.batchFrames.clear();
}

void UltraServer::cleanupIdle(ultraWorker& w) {
  int64_t limit = config_.ClientDisconnectTimeout.count();
  // Clients go first and take their flows along, so the selection below finds only idle flows
  // outside those clients.
  for (const ClientPtr& c : IdleClients(w.clients, w.now, limit)) disconnect(w, c->token);
  auto idleFlows = w.udpConns.Select([&](const ConnPtr& conn) { return w.now - conn->lastUse > limit; });
  for (const ConnPtr& conn : idleFlows) {
    if (ClientPtr c = conn->client.lock()) c->table.Remove(conn);
    closeConn(w, conn);
  }
}

void UltraServer::disconnect(ultraWorker& w, uint64_t token) {
  ClientPtr c = w.clients.Find(token);
  // An unknown token makes a repeated call harmless, so the client count drops once per client.
  // The local pointer keeps the client alive past Erase for the steps below.
  if (!c) return;
  flushBatch(w);
  w.clients.Erase(token);
  totalClients_.fetch_sub(1);
  c->table.TakeAll([&](const ConnPtr& conn) { closeConn(w, conn); });
  w.epoll.Del(c->fd.get());
}

// Runs only when no worker thread is running.
void UltraServer::releaseWorker(ultraWorker& w) {
  for (const ClientPtr& c : w.clients.All()) disconnect(w, c->token);
  w.udpConns.Clear();
  w.listener.Reset();
}

}  // namespace udpgw

/*
 * Relays datagrams between TCP clients and UDP targets through three groups of threads. I/O
 * workers share one listener, read clients and pass copies of the bodies to bounded processor
 * queues; processors find or open the flow and send the payload. Answers are read by the I/O
 * worker that holds the flow, queued in the client's sender and written by the sender threads. A
 * client keeps one processor for its lifetime, which preserves the order of its bodies. Any of
 * these threads or the clean-up thread may hold a client while it is removed, so shared pointers
 * and the closed flag govern its end.
 */
#include "udpgw/performance_server.hpp"

#include <errno.h>

#include <algorithm>
#include <cstring>

#include "internal/utils/format.hpp"
#include "internal/utils/guard.hpp"
#include "internal/utils/no_destructor.hpp"

namespace udpgw {

namespace {
constexpr const char* kTag = "[udpgw-performance]";
constexpr int kMaxEvents = 1024;
constexpr std::chrono::seconds kCleanupEvery{10};
constexpr size_t kWorkQueueItems = 4096;  // over all processors
constexpr int kSenderBudget = 64;         // frames per turn, so one busy client cannot starve others
}  // namespace

// Work items and their buffers are pooled process-wide.
struct PerformanceServer::workPool {
  std::mutex mu;
  std::vector<WorkPtr> free;
};

PerformanceServer::workPool& PerformanceServer::works() {
  static utils::NoDestructor<workPool> pool;
  return *pool;
}

PerformanceServer::WorkPtr PerformanceServer::acquireWork() {
  workPool& pool = works();
  {
    std::lock_guard lock(pool.mu);
    if (!pool.free.empty()) {
      WorkPtr item = std::move(pool.free.back());
      pool.free.pop_back();
      return item;
    }
  }
  // Reached with the pool lock released, so an allocation does not hold up other threads.
  return std::make_unique<perfWork>();
}

void PerformanceServer::releaseWork(WorkPtr item) {
  // A pooled item must not hold on to its client, or the client's descriptor would stay open for
  // as long as the item lies unused.
  item->client.reset();
  item->worker = nullptr;
  // clear keeps the vector's capacity, so the next body can usually be copied in without an
  // allocation.
  item->data.clear();
  workPool& pool = works();
  std::lock_guard lock(pool.mu);
  // With 4096 items already pooled, this one is simply freed.
  if (pool.free.size() < kWorkQueueItems) pool.free.push_back(std::move(item));
}

utils::Result<std::shared_ptr<PerformanceServer>> PerformanceServer::Create(ServerConfig cfg,
                                                                            EpollTuning tuning) {
  cfg.applyDefaults();
  auto s = std::make_shared<PerformanceServer>(Key{}, std::move(cfg), tuning);
  int n = tuning.workers > 0 ? tuning.workers : std::max(usableCPUCount(), 4);
  size_t bufSize = static_cast<size_t>(MaxLengthField(s->config_.UDPMTU));
  if (auto made = MakeWorkers(s->ioWorkers_, n, bufSize); !made.ok()) return made.error();
  size_t procs = static_cast<size_t>(2 * n);
  size_t items = tuning.workQueueItems > 0 ? tuning.workQueueItems : kWorkQueueItems;
  // Splits the total over two processors per I/O worker: 4 workers give 8 queues of 4096 / 8 = 512
  // items. A tuned total below the number of queues would divide to 0, so each gets at least 1.
  size_t perQueue = std::max<size_t>(1, items / procs);
  for (size_t i = 0; i < procs; ++i) {
    s->procQueues_.push_back(std::make_unique<BoundedQueue<WorkPtr>>(perQueue));
  }
  return s;
}

utils::Result<GatewayPtr> NewPerformanceServer(ServerConfig cfg) {
  return AsGateway(PerformanceServer::Create(std::move(cfg)));
}

PerformanceServer::PerformanceServer(Key, ServerConfig cfg, EpollTuning tuning)
    : config_(std::move(cfg)),
      cleanupInterval_(CleanupPeriod(tuning, kCleanupEvery)) {}

PerformanceServer::~PerformanceServer() { (void)Close(); }

utils::Status PerformanceServer::Close() {
  life_.CloseAndWait();
  releaseAll();
  // ListenAndServe leaves the epolls in place; they go here, after releaseAll has used them to
  // deregister clients and flows.
  for (auto& w : ioWorkers_) w->epoll.Reset();
  return utils::Status::Ok();
}

utils::Status PerformanceServer::ListenAndServe(const std::string& addr) {
  if (!BeginServing(life_)) return utils::Status::Ok();
  auto l = ListenOrEnd(life_, addr);
  if (!l) return l.error();
  listener_ = std::move(*l);
  // The same listener is watched by each worker's epoll, so whichever worker wakes may accept the
  // next client.
  for (auto& w : ioWorkers_) {
    (void)w->epoll.Add(listener_.get(), kListenerEvents, kListenerToken);
    (void)life_.WatchStop(w->epoll);
  }
  Logf(config_, kTag, "listening on %s (performance mode: %d I/O workers, %d processors)",
       addr.c_str(), numWorkers(), 2 * numWorkers());

  {
    std::lock_guard lock(readyMu_);
    sendersStop_ = false;
  }
  std::vector<std::thread> processors, senders;
  for (size_t i = 0; i < procQueues_.size(); ++i) {
    processors.emplace_back([this, i] { processorLoop(i); });
  }
  for (int i = 0; i < numWorkers(); ++i) senders.emplace_back([this] { senderLoop(); });
  for (auto& w : ioWorkers_) {
    perfIOWorker* worker = w.get();
    w->thread = std::thread([this, worker] { utils::RunGuarded("udpgw", [this, worker] { run(*worker); }); });
  }
  std::thread cleanup([this] { cleanupLoop(); });

  life_.WaitStop();
  // Readers first: once they are gone nobody hands work to the queues, which
  // the processors then empty before they end.
  for (auto& w : ioWorkers_) w->thread.join();
  // Closing the queues lets the blocked processors finish: Pop hands out what is left and then
  // yields nothing, which ends processorLoop.
  for (auto& q : procQueues_) q->Close();
  for (auto& t : processors) t.join();
  {
    // The flag changes under the lock the senders wait with; otherwise a sender that had just
    // tested it could go to sleep and miss the wake-up.
    std::lock_guard lock(readyMu_);
    sendersStop_ = true;
    readyCv_.notify_all();
  }
  for (auto& t : senders) t.join();
  cleanup.join();
  // With all threads joined, the tables and the ready list can be emptied without racing anyone.
  releaseAll();
  life_.End();
  return utils::Status::Ok();
}

void PerformanceServer::run(perfIOWorker& w) {
  std::vector<epoll_event> events(kMaxEvents);
  while (!life_.Stopping()) {
    int n = w.epoll.Wait(events.data(), kMaxEvents, life_.WaitMs());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // this worker ends; the others go on
    }
    DispatchEvents(
        std::span(events.data(), static_cast<size_t>(n)), w.clients, w.udpConns, [&] { acceptAll(w); },
        [&](const ClientPtr& c) { readClient(w, c); }, [&](const ClientPtr& c) { removeClient(c); },
        [&](const ConnPtr& conn) { readUDP(w, conn); });
  }
}

void PerformanceServer::acceptAll(perfIOWorker& w) {
  AcceptAll(
      listener_.get(), config_.ClientSocketSendBuffer,
      [&] { return totalClients_.load() < config_.MaxClients; },
      [&](Fd fd) {
        auto c = std::make_shared<perfClient>(std::move(fd), config_.UDPMTU);
        c->workerID = w.id;
        // Deals clients out in turn across all workers: with 8 queues the ninth client gets queue
        // 0 again.
        c->processor = nextProcessor_.fetch_add(1) % procQueues_.size();
        // The worker and processor numbers must be set before this, since once admitted the client
        // can be read or removed by code that indexes with them.
        if (AdmitClient(w.epoll, w.clients, c, MonoNow())) totalClients_.fetch_add(1);
      });
}

void PerformanceServer::readClient(perfIOWorker& w, const ClientPtr& c) {
  if (c->closed.load()) return;
  ClientRead r;
  {
    std::lock_guard lock(c->recvMu);
    r = ReadClientStream(
        c->fd.get(), c->recvBuf, [&] { c->lastActive.store(MonoNow()); },
        [&](std::span<const uint8_t> body) {
          dispatch(w, c, body);
          return !c->closed.load();
        });
  }
  if (r == ClientRead::kDisconnect) removeClient(c);
}

// Hands one body to the client's processor. With that queue full the I/O
// worker handles the body itself, unless earlier bodies of the same client
// still wait in the queue: then it waits for room, so the client's frames
// keep their order.
void PerformanceServer::dispatch(perfIOWorker& w, const ClientPtr& c,
                                 std::span<const uint8_t> body) {
  WorkPtr item = acquireWork();
  // The span owns nothing and points at data of the current read, while a processor may handle the
  // item later, so the bytes are copied.
  item->data.assign(body.begin(), body.end());
  item->client = c;
  item->worker = &w;

  BoundedQueue<WorkPtr>& q = *procQueues_[c->processor];
  // Counted before the push, so the processor's matching decrement cannot come first. A result of
  // 0 means no earlier body of this client is queued or being processed; with 2 still pending,
  // handling this one here would overtake them.
  int before = c->queued.fetch_add(1);
  if (q.TryPush(item)) return;
  if (before == 0) {
    process(std::move(item));
    return;
  }
  if (!q.Push(item)) process(std::move(item));  // closed: cannot happen while readers run
}

void PerformanceServer::processorLoop(size_t index) {
  while (auto item = procQueues_[index]->Pop()) process(std::move(*item));
}

// Handles one body (the steps every mode applies) and returns the item to
// the pool.
void PerformanceServer::process(WorkPtr item) {
  ClientPtr c = std::move(item->client);
  perfIOWorker* w = item->worker;
  if (!c->closed.load()) {
    Body body = ParseBody(item->data, config_.UDPMTU);
    if (body.kind == BodyKind::kKeepAlive) {
      c->lastActive.store(MonoNow());
    } else if (body.kind == BodyKind::kDatagram) {
      UDPAddr target = FlowTarget(body, config_);
      ConnPtr flow;
      {
        // Held across lookup, dial and insertion. removeClient sets closed before it takes this
        // lock, so it either finds the new flow in the table or the test below refuses to create
        // one.
        std::lock_guard lock(c->connMu);
        if (!c->closed.load()) {
          flow = c->table.GetOrCreate(
              body, config_.MaxConnectionsPerClient, [&] { return newConn(*w, c, body, target); },
              [&](const ConnPtr& old) { closeConn(old); });
        }
      }
      // Sent outside the lock; the shared pointer keeps the descriptor open even if the flow is
      // evicted or its client removed meanwhile.
      if (flow) SendPayload(flow->fd.get(), body.payload);
    }
  }
  // Lowered only after the payload was sent, because dispatch takes 0 as leave to handle a later
  // body on its own thread.
  c->queued.fetch_sub(1);
  releaseWork(std::move(item));
}

PerformanceServer::ConnPtr PerformanceServer::newConn(perfIOWorker& w, const ClientPtr& c,
                                                      const Body& body, const UDPAddr& target) {
  auto conn = std::make_shared<perfConn>();
  if (!DialFlow(*conn, body.conid, target, body.addr, [&](const utils::Error& err) {
        Logf(config_, kTag, "UDP dial %s: %s", target.String().c_str(), err.message.c_str());
      })) {
    return nullptr;
  }
  // Filled in before registration: this can run on a processor thread, and the I/O worker may
  // receive an event for the flow as soon as it is registered.
  conn->client = c;
  conn->workerID = w.id;
  return RegisterFlow(w.epoll, w.udpConns, conn) ? conn : nullptr;
}

void PerformanceServer::closeConn(const ConnPtr& conn) {
  // The caller may be on any thread, so the flow itself records which worker's epoll and table it
  // must leave.
  perfIOWorker& w = *ioWorkers_[conn->workerID];
  DropFlow(w.epoll, w.udpConns, conn);
}

void PerformanceServer::readUDP(perfIOWorker& w, const ConnPtr& conn) {
  ClientPtr c = conn->client.lock();
  if (!c || c->closed.load()) return;
  DrainFlowSocket(conn->fd.get(), w.batch, [&](MmsgBatch& b, int n) {
    for (int i = 0; i < n; ++i) {
      auto dg = b.Datagram(i);
      if (dg.empty()) continue;
      std::vector<uint8_t> frame = BuildFrame(conn->conid, conn->origAddr, dg);
      if (frame.empty()) continue;
      // A dropped frame needs nothing more, and a queued one is covered by a run already
      // scheduled.
      if (c->sender.Enqueue(std::move(frame), conn->isGame) == perfSender::Queued::kSchedule) {
        schedule(c);
      }
    }
    return !c->closed.load();
  });
}

// The senders: a few threads take turns at the clients with answers waiting,
// each client written by one of them at a time.
void PerformanceServer::schedule(const ClientPtr& c) {
  std::lock_guard lock(readyMu_);
  // The list holds a shared pointer, so a client waiting for its turn stays alive even after its
  // removal.
  ready_.push_back(c);
  readyCv_.notify_one();
}

void PerformanceServer::senderLoop() {
  for (;;) {
    ClientPtr c;
    {
      std::unique_lock lock(readyMu_);
      readyCv_.wait(lock, [&] { return sendersStop_ || !ready_.empty(); });
      // On stop a sender leaves only when the list is empty, so clients already waiting still get
      // their turns.
      if (ready_.empty()) return;
      c = std::move(ready_.front());
      ready_.pop_front();
    }
    // Runs without readyMu_, so other senders can take other clients during the writes.
    perfSender::Ran r = c->sender.Run(
        [&](const std::vector<uint8_t>& frame, bool game) { return writeFrame(*c, frame, game); },
        kSenderBudget);
    // Goes to the back of the list: 200 waiting frames take turns of 64, 64, 64 and 8. The sender
    // still counts as scheduled in between, so Enqueue adds no second entry.
    if (r == perfSender::Ran::kMore) schedule(c);
    if (r == perfSender::Ran::kFailed) removeClient(c);
  }
}

bool PerformanceServer::writeFrame(perfClient& c, const std::vector<uint8_t>& frame, bool game) {
  if (game) rearmQUICKACK(c.fd.get());
  // A short write counts as failure, since the client could no longer tell where the next frame
  // starts; senderLoop then removes the client.
  return writeWhole(c.fd.get(), frame);
}

void PerformanceServer::cleanupLoop() {
  while (!life_.WaitStopFor(cleanupInterval_)) cleanupIdle();
}

void PerformanceServer::cleanupIdle() {
  int64_t now = MonoNow();
  int64_t limit = config_.ClientDisconnectTimeout.count();
  for (auto& w : ioWorkers_) {
    for (const ClientPtr& c : IdleClients(w->clients, now, limit)) removeClient(c);
  }
}

// Only the first removal acts. Descriptors close when their last holder (a
// reader, a processor or a sender still busy with the client) lets go.
void PerformanceServer::removeClient(const ClientPtr& c) {
  // exchange returns the old value, so of several threads arriving together exactly one sees false
  // and goes on.
  if (c->closed.exchange(true)) return;
  perfIOWorker& w = *ioWorkers_[c->workerID];
  w.clients.Erase(c->token);
  totalClients_.fetch_sub(1);
  {
    std::lock_guard lock(c->connMu);
    c->table.TakeAll([&](const ConnPtr& conn) { closeConn(conn); });
  }
  // Drops the waiting answers; a sender that picks the client up later gets kClosed and does not
  // schedule it again.
  c->sender.Close();
  // Needed although the client is gone from the table: another holder may keep the descriptor
  // open, and epoll would go on reporting it.
  w.epoll.Del(c->fd.get());
}

// Runs only when no thread of the server is running.
void PerformanceServer::releaseAll() {
  for (auto& w : ioWorkers_) {
    for (const ClientPtr& c : w->clients.All()) removeClient(c);
    w->udpConns.Clear();
  }
  // Entries left here would keep removed clients, and with them their descriptors, alive.
  ready_.clear();
  listener_.Reset();
}

}  // namespace udpgw

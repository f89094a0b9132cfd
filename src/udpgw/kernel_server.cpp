/*
 * Relays between framed client streams and one UDP socket per flow, all on the thread that runs
 * ListenAndServe. A client's frames go from handleClientData to processPacket, which finds or
 * dials the flow and sends the payload; replies return through handleUDPData. The loop changes the
 * client and flow tables without a lock, so Close has to wait for the loop to end before it
 * releases anything.
 */
#include "udpgw/kernel_server.hpp"

#include <errno.h>

#include <cstring>

#include "internal/utils/format.hpp"

namespace udpgw {

namespace {
constexpr const char* kTag = "[udpgw-kernel]";
constexpr int kMaxEvents = 256;
constexpr std::chrono::seconds kCleanupEvery{5};
}  // namespace

utils::Result<std::shared_ptr<KernelServer>> KernelServer::Create(ServerConfig cfg,
                                                                  EpollTuning tuning) {
  cfg.applyDefaults();
  auto ep = Epoll::Create();
  if (!ep) return ep.error();
  return std::make_shared<KernelServer>(Key{}, std::move(cfg), tuning, std::move(*ep));
}

utils::Result<GatewayPtr> NewKernelServer(ServerConfig cfg) {
  return AsGateway(KernelServer::Create(std::move(cfg)));
}

// The parameter `cfg` is moved from first, so the later members read config_, which is declared
// ahead of them. Each receive buffer holds UDPMTU + 21 bytes, for example 1521 for an MTU of 1500.
KernelServer::KernelServer(Key, ServerConfig cfg, EpollTuning tuning, Epoll ep)
    : config_(std::move(cfg)),
      cleanupInterval_(CleanupPeriod(tuning, kCleanupEvery)),
      epoll_(std::move(ep)),
      batch_(static_cast<size_t>(MaxLengthField(config_.UDPMTU))) {}

KernelServer::~KernelServer() { (void)Close(); }

utils::Status KernelServer::Close() {
  life_.CloseAndWait();
  releaseAll();
  listener_.Reset();
  // The epoll instance goes last, because releaseAll still removes client sockets from it.
  epoll_.Reset();
  return utils::Status::Ok();
}

utils::Status KernelServer::ListenAndServe(const std::string& addr) {
  if (!BeginServing(life_)) return utils::Status::Ok();
  auto l = ListenOrEnd(life_, addr);
  if (!l) return l.error();
  listener_ = std::move(*l);
  if (!epoll_.Add(listener_.get(), kListenerEvents, kListenerToken)) {
    // The message is built before the listener is reset, since closing a descriptor can change
    // errno.
    utils::Error err(utils::Format("epoll_ctl: %s", std::strerror(errno)));
    listener_.Reset();
    life_.End();
    return err;
  }
  (void)life_.WatchStop(epoll_);
  Logf(config_, kTag, "listening on %s (kernel mode)", addr.c_str());
  utils::Status st = eventLoop();
  // Everything is released before End, because a waiting Close may then go on to use the same
  // tables from its own thread.
  releaseAll();
  listener_.Reset();
  life_.End();
  return st;
}

utils::Status KernelServer::eventLoop() {
  epoll_event events[kMaxEvents];
  int64_t nextCleanup = MonoNow() + cleanupInterval_.count();
  while (!life_.Stopping()) {
    int n = epoll_.Wait(events, kMaxEvents, life_.WaitMs(WaitMsUntil(nextCleanup, MonoNow())));
    if (n < 0) {
      // A signal interrupted the wait; going round again also checks Stopping once more.
      if (errno == EINTR) continue;
      return utils::Error(utils::Format("epoll_wait: %s", std::strerror(errno)));
    }
    DispatchEvents(
        std::span(events, static_cast<size_t>(n)), clients_, udpConns_, [&] { acceptAll(); },
        [&](const ClientPtr& c) { handleClientData(c); },
        [&](const ClientPtr& c) { disconnectClient(c->token); },
        [&](const ConnPtr& flow) { handleUDPData(flow); });
    if (life_.Stopping()) break;
    int64_t now = MonoNow();
    if (now >= nextCleanup) {
      cleanupIdle(now);
      // Counted from now and not from the missed deadline, so a slow round is not followed by
      // several cleanups in a row.
      nextCleanup = now + cleanupInterval_.count();
    }
  }
  return utils::Status::Ok();
}

void KernelServer::acceptAll() {
  AcceptAll(
      listener_.get(), config_.ClientSocketSendBuffer,
      [&] { return numClients_ < config_.MaxClients; },
      [&](Fd fd) {
        auto c = std::make_shared<kClient>(std::move(fd), config_.UDPMTU);
        // Only an admitted client is counted. This must match the single decrement in
        // disconnectClient, or the MaxClients limit drifts.
        if (AdmitClient(epoll_, clients_, c, MonoNow())) ++numClients_;
      });
}

void KernelServer::handleClientData(const ClientPtr& c) {
  ClientRead r = ReadClientStream(
      c->fd.get(), c->recvBuf, [&] { c->lastActive = MonoNow(); },
      [&](std::span<const uint8_t> body) { return processPacket(c, body); });
  if (r == ClientRead::kDisconnect) disconnectClient(c->token);
}

bool KernelServer::processPacket(const ClientPtr& c, std::span<const uint8_t> raw) {
  c->lastActive = MonoNow();  // every body counts, even one that is dropped
  Body body = ParseBody(raw, config_.UDPMTU);
  // A keepalive ends here, having done its work by refreshing lastActive, which cleanupIdle goes
  // by.
  if (body.kind != BodyKind::kDatagram) return true;
  // The target can differ from body.addr, so newConn gets both: one to dial, the other to keep as
  // the flow's requested address.
  UDPAddr target = FlowTarget(body, config_);
  ConnPtr flow = c->table.GetOrCreate(
      body, config_.MaxConnectionsPerClient, [&] { return newConn(c, body, target); },
      [&](const ConnPtr& old) { closeConn(old); });
  // Without a flow, for instance after a failed dial, the payload is dropped and the client stays
  // connected.
  if (flow) SendPayload(flow->fd.get(), body.payload);
  return true;
}

KernelServer::ConnPtr KernelServer::newConn(const ClientPtr& c, const Body& body,
                                            const UDPAddr& target) {
  auto conn = std::make_shared<kConn>();
  if (!DialFlow(*conn, body.conid, target, body.addr, [&](const utils::Error& err) {
        Logf(config_, kTag, "UDP dial %s: %s", target.String().c_str(), err.message.c_str());
      })) {
    return nullptr;
  }
  // The client's table holds its flows, so this link back is weak; a strong one would keep both
  // alive forever.
  conn->client = c;
  return RegisterFlow(epoll_, udpConns_, conn) ? conn : nullptr;
}

void KernelServer::closeConn(const ConnPtr& conn) { DropFlow(epoll_, udpConns_, conn); }

void KernelServer::handleUDPData(const ConnPtr& conn) {
  ClientPtr client = conn->client.lock();
  if (!client) return;
  DrainFlowSocket(conn->fd.get(), batch_, [&](MmsgBatch& b, int n) {
    // A failed answer costs the whole client, not just this flow: after part of a frame it could
    // not tell where the next one starts. The local `client` keeps its descriptor and mutex alive
    // through the disconnect.
    if (AnswerEach(*conn, client->fd.get(), client->sendMu, b, n, [] {})) return true;
    disconnectClient(client->token);
    return false;
  });
}

void KernelServer::cleanupIdle(int64_t now) {
  for (const ClientPtr& c : IdleClients(clients_, now, config_.ClientDisconnectTimeout.count())) {
    disconnectClient(c->token);
  }
}

void KernelServer::disconnectClient(uint64_t token) {
  // Looking the token up first makes a second call for the same client harmless, so numClients_
  // drops only once.
  ClientPtr c = clients_.Find(token);
  if (!c) return;
  clients_.Erase(token);
  --numClients_;
  c->table.TakeAll([&](const ConnPtr& conn) { closeConn(conn); });
  epoll_.Del(c->fd.get());
}

// A normal shutdown gets here twice, from ListenAndServe and then from Close; the second run finds
// the tables empty.
void KernelServer::releaseAll() {
  for (const ClientPtr& c : clients_.All()) disconnectClient(c->token);
  udpConns_.Clear();
}

}  // namespace udpgw

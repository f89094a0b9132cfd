#pragma once
// UltraServer: the default mode on Linux. Several workers, each an event
// loop on its own thread pinned to a processor, each with its own listener
// on the gateway port and its own epoll instance. A client and its flows
// belong to the worker that accepted them for their whole life, so a
// worker's tables need no locks. Clients are read into 128 KiB rings; the
// answers of one flow's batch of datagrams go out in one vectored write.
#include <sys/epoll.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "udpgw/epoll_flows.hpp"
#include "udpgw/epoll_machinery.hpp"
#include "udpgw/epoll_registry.hpp"
#include "udpgw/gateway.hpp"
#include "udpgw/ring_buffer.hpp"

namespace udpgw {

class UltraServer : public UDPGateway {
  struct Key {};  // private: only Create can name it

 public:
  UltraServer(Key, ServerConfig cfg, EpollTuning tuning);
  // Applies the defaults; one epoll instance per worker (processors, 2..64).
  static utils::Result<std::shared_ptr<UltraServer>> Create(ServerConfig cfg,
                                                            EpollTuning tuning = {});
  ~UltraServer() override;

  // Stops the workers, waits for them, then closes every descriptor.
  utils::Status Close() override;
  // Opens one listener per worker and serves until Close or until a worker's
  // wait fails (that failure is returned).
  utils::Status ListenAndServe(const std::string& addr) override;

  int numWorkers() const { return static_cast<int>(workers_.size()); }

 private:
  struct ultraClient;
  struct ultraConn : epollFlow {
    std::weak_ptr<ultraClient> client;
    int64_t lastUse = 0;
  };
  using ConnPtr = std::shared_ptr<ultraConn>;
  struct ultraClient {
    explicit ultraClient(Fd f) : fd(std::move(f)) {}
    Fd fd;
    uint64_t token = 0;
    int64_t lastActive = 0;
    orderedFlowTable<ConnPtr> table;
    ringBuf ring;
  };
  using ClientPtr = std::shared_ptr<ultraClient>;
  struct ultraWorker {
    ultraWorker(int i, Epoll ep, size_t bufSize)
        : id(i), epoll(std::move(ep)), maxPktLen(bufSize), batch(bufSize) {}
    int id;
    Epoll epoll;
    Fd listener;
    size_t maxPktLen;
    tokenTable<ClientPtr> clients;
    tokenTable<ConnPtr> udpConns;
    MmsgBatch batch;
    std::vector<std::vector<uint8_t>> batchFrames;  // answers built and not yet written
    std::vector<iovec> batchIovecs;
    std::vector<uint8_t> peekTmp;  // bodies that wrap around a ring's end; grown on first use
    int64_t now = 0;               // one clock reading per wakeup
    std::thread thread;
  };


  void run(ultraWorker& w);
  void acceptAll(ultraWorker& w);
  void readClient(ultraWorker& w, const ClientPtr& c);
  bool drainRing(ultraWorker& w, const ClientPtr& c);
  void processPacket(ultraWorker& w, const ClientPtr& c, std::span<const uint8_t> body);
  ConnPtr newConn(ultraWorker& w, const ClientPtr& c, const Body& body, const UDPAddr& target);
  void closeConn(ultraWorker& w, const ConnPtr& conn);
  void readUDP(ultraWorker& w, const ConnPtr& conn);
  void flushBatch(ultraWorker& w);
  void cleanupIdle(ultraWorker& w);
  void disconnect(ultraWorker& w, uint64_t token);
  void releaseWorker(ultraWorker& w);

  ServerConfig config_;
  std::chrono::nanoseconds cleanupInterval_;
  std::vector<std::unique_ptr<ultraWorker>> workers_;
  std::atomic<int> totalClients_{0};
  serveLifecycle life_;
};

utils::Result<GatewayPtr> NewUltraServer(ServerConfig cfg);

}  // namespace udpgw

#pragma once
// ParallelServer: several epoll workers, each on its own thread (not pinned)
// with its own listener on the gateway port, and a clean-up thread that
// removes idle clients. Each client's flows are spread over 16 shards by
// conid, each with its own read-write lock; at the flow limit the least
// recently used flow of the new conid's shard is evicted.
#include <array>
#include <atomic>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "udpgw/epoll_flows.hpp"
#include "udpgw/epoll_machinery.hpp"
#include "udpgw/epoll_registry.hpp"
#include "udpgw/gateway.hpp"

namespace udpgw {

class ParallelServer : public UDPGateway {
  struct Key {};  // private: only Create can name it

 public:
  ParallelServer(Key, ServerConfig cfg, EpollTuning tuning);
  // Applies the defaults and fixes the worker count (processors, 2..16);
  // opens nothing.
  static std::shared_ptr<ParallelServer> Create(ServerConfig cfg, EpollTuning tuning = {});
  ~ParallelServer() override;

  // Stops the workers and the clean-up thread, waits for them, then closes
  // every descriptor.
  utils::Status Close() override;
  utils::Status ListenAndServe(const std::string& addr) override;

  int numWorkers() const { return numWorkers_; }

 private:
  struct pClient;
  struct pConn : epollFlow {
    std::weak_ptr<pClient> client;
    std::atomic<int64_t> lastUse{0};
  };
  using ConnPtr = std::shared_ptr<pConn>;
  struct connShard {
    std::shared_mutex mu;
    std::unordered_map<uint16_t, ConnPtr> conns;
  };
  struct pClient {
    pClient(Fd f, int udpmtu) : fd(std::move(f)), recvBuf(udpmtu, 4096) {}
    Fd fd;
    uint64_t token = 0;
    std::atomic<int64_t> lastActive{0};
    StreamBuffer recvBuf;
    std::mutex recvMu;  // held while the client is read
    std::mutex sendMu;  // keeps each frame to the client whole
    std::array<connShard, 16> shards;
    std::atomic<int> numConns{0};
    // Set once, under the lock of the worker's clients table, when the client is removed; no flow
    // is added to a shard after that.
    std::atomic<bool> closed{false};
  };
  using ClientPtr = std::shared_ptr<pClient>;
  struct pWorker {
    pWorker(int i, size_t bufSize) : id(i), batch(bufSize) {}
    int id;
    Epoll epoll;
    Fd listener;
    tokenTable<ClientPtr, std::shared_mutex> clients;
    tokenTable<ConnPtr, std::shared_mutex> udpConns;
    MmsgBatch batch;
    std::thread thread;
  };


  utils::Result<std::unique_ptr<pWorker>> newWorker(int id, const std::string& addr);
  void run(pWorker& w);
  void cleanupLoop();
  void acceptAll(pWorker& w);
  void handleClient(pWorker& w, const ClientPtr& c);
  void processPacket(pWorker& w, const ClientPtr& c, std::span<const uint8_t> body);
  ConnPtr getOrCreate(pWorker& w, const ClientPtr& c, const Body& body, const UDPAddr& target);
  ConnPtr newConn(pWorker& w, const ClientPtr& c, const Body& body, const UDPAddr& target);
  void closeConn(pWorker& w, const ConnPtr& conn);
  void handleUDP(pWorker& w, const ConnPtr& conn);
  void cleanupIdle();
  void disconnectClient(pWorker& w, const ClientPtr& c);
  void releaseWorkers();

  ServerConfig config_;
  std::chrono::nanoseconds cleanupInterval_;
  int numWorkers_;
  std::vector<std::unique_ptr<pWorker>> workers_;  // made and released by ListenAndServe
  std::atomic<int> totalClients_{0};
  serveLifecycle life_;
};

utils::Result<GatewayPtr> NewParallelServer(ServerConfig cfg);

}  // namespace udpgw

#pragma once
// PerformanceServer: reading, handling and sending kept apart. I/O workers
// (epoll loops on their own threads) share one listener and read clients and
// flow sockets; the frames they cut go to processors, twice as many as the
// I/O workers, that make flows and send datagrams; answers wait in each
// client's queues and are written by that client's sender, game answers
// first. A client's frames all go to one processor, so they are handled in
// the order they arrived.
#include <sys/epoll.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "udpgw/bounded_queue.hpp"
#include "udpgw/epoll_flows.hpp"
#include "udpgw/epoll_machinery.hpp"
#include "udpgw/epoll_registry.hpp"
#include "udpgw/gateway.hpp"
#include "udpgw/perf_sender.hpp"

namespace udpgw {

class PerformanceServer : public UDPGateway {
  struct Key {};  // private: only Create can name it

 public:
  PerformanceServer(Key, ServerConfig cfg, EpollTuning tuning);
  // Applies the defaults; one epoll instance per I/O worker (processors, at
  // least 4) and the processors' queues of 4096 items in all.
  static utils::Result<std::shared_ptr<PerformanceServer>> Create(ServerConfig cfg,
                                                                  EpollTuning tuning = {});
  ~PerformanceServer() override;

  // Stops the I/O workers, then the processors (after their queues ran
  // empty), the senders and the clean-up thread, and only then closes the
  // clients, flows, the listener and the epoll instances.
  utils::Status Close() override;
  utils::Status ListenAndServe(const std::string& addr) override;

  int numWorkers() const { return static_cast<int>(ioWorkers_.size()); }

 private:
  struct perfClient;
  struct perfIOWorker;
  struct perfConn : epollFlow {
    std::weak_ptr<perfClient> client;
    int workerID = 0;
  };
  using ConnPtr = std::shared_ptr<perfConn>;
  struct perfClient {
    perfClient(Fd f, int udpmtu) : fd(std::move(f)), recvBuf(udpmtu, 4096) {}
    Fd fd;
    uint64_t token = 0;
    int workerID = 0;
    size_t processor = 0;  // every frame of the client goes to this processor
    std::atomic<int64_t> lastActive{0};
    StreamBuffer recvBuf;
    std::mutex recvMu;           // held while the client is read
    std::atomic<int> queued{0};  // frames handed to the processor, not yet handled
    perfSender sender;
    std::atomic<bool> closed{false};
    std::mutex connMu;  // over the flow table
    orderedFlowTable<ConnPtr> table;
  };
  using ClientPtr = std::shared_ptr<perfClient>;
  struct perfWork {
    ClientPtr client;
    std::vector<uint8_t> data;  // the frame's body
    perfIOWorker* worker = nullptr;
  };
  using WorkPtr = std::unique_ptr<perfWork>;
  struct workPool;
  static workPool& works();
  static WorkPtr acquireWork();
  static void releaseWork(WorkPtr item);
  struct perfIOWorker {
    perfIOWorker(int i, Epoll ep, size_t bufSize) : id(i), epoll(std::move(ep)), batch(bufSize) {}
    int id;
    Epoll epoll;
    tokenTable<ClientPtr, std::mutex> clients;
    tokenTable<ConnPtr, std::mutex> udpConns;
    MmsgBatch batch;
    std::thread thread;
  };


  void run(perfIOWorker& w);
  void acceptAll(perfIOWorker& w);
  void readClient(perfIOWorker& w, const ClientPtr& c);
  void dispatch(perfIOWorker& w, const ClientPtr& c, std::span<const uint8_t> body);
  void processorLoop(size_t index);
  void process(WorkPtr item);
  ConnPtr newConn(perfIOWorker& w, const ClientPtr& c, const Body& body, const UDPAddr& target);
  void closeConn(const ConnPtr& conn);
  void readUDP(perfIOWorker& w, const ConnPtr& conn);
  void schedule(const ClientPtr& c);
  void senderLoop();
  bool writeFrame(perfClient& c, const std::vector<uint8_t>& frame, bool game);
  void cleanupLoop();
  void cleanupIdle();
  void removeClient(const ClientPtr& c);
  void releaseAll();

  ServerConfig config_;
  std::chrono::nanoseconds cleanupInterval_;
  std::vector<std::unique_ptr<perfIOWorker>> ioWorkers_;
  std::vector<std::unique_ptr<BoundedQueue<WorkPtr>>> procQueues_;
  Fd listener_;
  std::atomic<int> totalClients_{0};
  std::atomic<size_t> nextProcessor_{0};
  serveLifecycle life_;

  // Clients with answers to write, each present once (its sender's flag).
  std::mutex readyMu_;
  std::condition_variable readyCv_;
  std::deque<ClientPtr> ready_;
  bool sendersStop_ = false;
};

utils::Result<GatewayPtr> NewPerformanceServer(ServerConfig cfg);

}  // namespace udpgw

#pragma once
// KernelServer: the simplest epoll mode. One event loop, on the thread that
// calls ListenAndServe, watches the listener, every client and every flow
// socket; flows are kept oldest-first and have no idle limit of their own.
#include <sys/epoll.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "udpgw/epoll_flows.hpp"
#include "udpgw/epoll_machinery.hpp"
#include "udpgw/epoll_registry.hpp"
#include "udpgw/gateway.hpp"

namespace udpgw {

class KernelServer : public UDPGateway {
  struct Key {};  // private: only Create can name it

 public:
  KernelServer(Key, ServerConfig cfg, EpollTuning tuning, Epoll ep);
  // Applies the defaults and creates the epoll instance
  // ("epoll_create1: ..." on failure).
  static utils::Result<std::shared_ptr<KernelServer>> Create(ServerConfig cfg,
                                                             EpollTuning tuning = {});
  ~KernelServer() override;

  // Stops the loop, waits until it has ended, then closes every client,
  // flow, the listener and the epoll instance.
  utils::Status Close() override;
  // Runs the event loop on the calling thread. Returns a failure to listen,
  // a failure of the wait, or no error after Close.
  utils::Status ListenAndServe(const std::string& addr) override;

 private:
  struct kClient;
  struct kConn : epollFlow {
    std::weak_ptr<kClient> client;
  };
  using ConnPtr = std::shared_ptr<kConn>;
  struct kClient {
    kClient(Fd f, int udpmtu) : fd(std::move(f)), recvBuf(udpmtu, 16384) {}
    Fd fd;
    uint64_t token = 0;
    int64_t lastActive = 0;
    orderedFlowTable<ConnPtr> table;
    StreamBuffer recvBuf;
    std::mutex sendMu;  // keeps each frame to the client whole
  };
  using ClientPtr = std::shared_ptr<kClient>;


  utils::Status eventLoop();
  void acceptAll();
  void handleClientData(const ClientPtr& c);
  bool processPacket(const ClientPtr& c, std::span<const uint8_t> body);
  ConnPtr newConn(const ClientPtr& c, const Body& body, const UDPAddr& target);
  void closeConn(const ConnPtr& conn);
  void handleUDPData(const ConnPtr& conn);
  void cleanupIdle(int64_t now);
  void disconnectClient(uint64_t token);
  void releaseAll();

  ServerConfig config_;
  std::chrono::nanoseconds cleanupInterval_;
  Epoll epoll_;
  Fd listener_;
  serveLifecycle life_;
  // Owned by the loop thread; Close touches them only after the loop ended.
  tokenTable<ClientPtr> clients_;
  tokenTable<ConnPtr> udpConns_;
  int numClients_ = 0;
  MmsgBatch batch_;
};

utils::Result<GatewayPtr> NewKernelServer(ServerConfig cfg);

}  // namespace udpgw

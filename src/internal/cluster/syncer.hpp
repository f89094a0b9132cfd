#pragma once
// Replication of account changes between cluster servers: the queue and its
// dispatch loop, the re-send of unconfirmed events, the receiving route and
// the handler that writes an event into usuarios.
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "database/pool.hpp"
#include "internal/cluster/client.hpp"
#include "internal/cluster/model.hpp"
#include "internal/httpx/http.hpp"

namespace cluster {

using NodesFn = std::function<std::vector<NodeInfo>()>;
using ClientFn = std::function<std::shared_ptr<Client>()>;

inline constexpr size_t kSyncBodyLimit = 8u << 20;
inline constexpr size_t kUserCopyBatch = 1000;
// Pushes of the dispatch path in flight at once; the loop waits for a free
// place (a burst of events must not open a thread and a connection each).
inline constexpr int kMaxPushes = 16;


// ApplyUserEvent writes one account event into usuarios: "criado"/"editado"
// insert or update from the payload (an empty "usuario" writes nothing;
// e-mail "" is stored as NULL), "deletado" sets deletado_em, "inativado"
// clears ativo; the last two also drop the account's web sessions in the
// same transaction and close its tunnels afterwards. An event never creates
// or changes an administrator.
utils::Status ApplyUserEvent(database::Pool& db, utils::Deadline d, const SyncEvent& e);

// DefaultEventHandler: account entities go to ApplyUserEvent; other
// entities are accepted without effect.
EventHandler DefaultEventHandler(std::shared_ptr<database::Pool> db);

// PushBatch posts events to a peer's sync route; a status of 400 or more is
// the failure "peer retornou %d".
utils::Status PushBatch(Client& client, const std::string& addr, const std::vector<SyncEvent>& events,
                        const std::string& sender);

class Syncer {
 public:
  Syncer(std::shared_ptr<database::Pool> db, std::string node_id, NodesFn nodes, ClientFn client,
         EventHandler handler, Timings t, size_t queue_cap = 2048);
  ~Syncer();

  void Start(std::stop_token stop);
  // Ends both loops and waits for them and for every push in flight.
  void Stop();

  // The receiving side of POST /internal/cluster/sync.
  httpx::Response HandleSync(httpx::Request& req);

  // Records the event locally (origin this node) and queues it; a full queue
  // is an error.
  utils::Status Publish(SyncEvent e);

  // One re-send run (the retry loop's step).
  void RetryPending(utils::Deadline d);
  // applyEvent: false when the handler failed (error set).
  utils::Status ApplyEvent(utils::Deadline d, std::stop_token st, const SyncEvent& e);
  void MarkApplied(const std::string& node_id, const std::string& event_id);

 private:
  void DispatchLoop(std::stop_token st);
  void RetryLoop(std::stop_token st);
  void PushToAllPeers(const SyncEvent& e);
  std::vector<NodeInfo> Peers() const;

  std::shared_ptr<database::Pool> db_;
  std::string node_id_;
  NodesFn nodes_;
  ClientFn client_;
  EventHandler handler_;
  Timings t_;
  size_t cap_;
  std::mutex qmu_;
  std::condition_variable_any qcv_;
  std::deque<SyncEvent> queue_;
  std::stop_source stop_;
  std::vector<std::jthread> loops_;
  TaskGroup pushes_;
  std::mutex inflight_mu_;
  std::condition_variable_any inflight_cv_;
  int inflight_ = 0;  // dispatch pushes running (at most kMaxPushes)
};

}  // namespace cluster

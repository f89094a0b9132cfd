#pragma once
// ClusterManager: the cluster's root object in one process. It holds the
// settings, the node table, the current role, and owns the transport, the
// election module, the event syncer and the metrics collector; it runs the
// membership loops (join, heartbeats, sweep, refresh, clean-up) and serves
// the internal routes.
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

#include "database/pool.hpp"
#include "internal/cluster/cluster.hpp"
#include "internal/cluster/election.hpp"
#include "internal/cluster/join_guard.hpp"
#include "internal/cluster/metrics.hpp"
#include "internal/cluster/model.hpp"
#include "internal/cluster/syncer.hpp"
#include "internal/cluster/transport.hpp"

namespace cluster {

class ClusterManager : public Manager {
 public:
  // New never fails: a port of 0 becomes 9443, an empty node id the host
  // name, a load limit below 1 becomes 100.
  ClusterManager(std::shared_ptr<database::Pool> db, Config cfg, EventHandler handler, Timings t = {});
  ~ClusterManager() override;

  utils::Status AddNode(utils::Deadline deadline, const NodeInfo& n) override;
  std::vector<NodeMetrics> AllMetrics() override;
  utils::Result<std::optional<NodeInfo>> BestNode() override;
  bool IsLeader() const override;
  bool IsOverloaded() override;
  std::string LeaderID() const override;
  NodeMetrics LocalMetrics() override;
  NodeInfo LocalNode() override;
  std::vector<NodeInfo> Nodes() const override;
  utils::Status PublishEvent(const SyncEvent& e) override;
  NodeRole Role() const override;
  utils::Status Start(std::stop_token stop) override;
  ClusterStatus Status() override;
  utils::Status Stop() override;

  const Config& Cfg() const { return cfg_; }
  Transport& GetTransport() { return *transport_; }
  Syncer& GetSyncer() { return *syncer_; }
  ElectionModule& GetElection() { return *election_; }
  MetricsCollector& Metrics() { return *mc_; }
  std::optional<NodeInfo> FindNodeByID(const std::string& key) const { return nodes_.Find(key); }

  // The internal route handlers (mounted by Start).
  httpx::Response HandleJoin(httpx::Request& req);
  httpx::Response HandleHeartbeat(httpx::Request& req);
  httpx::Response HandleMetrics(httpx::Request& req);
  httpx::Response HandleHealth(httpx::Request& req);

  // Membership steps (each loop runs one per period).
  void SendHeartbeat();
  void MarkStaleNodesOffline();
  void RefreshNodesFromDB();
  // The copy of every account to a joining node.
  void SyncAllUsers(const std::string& node_id, const std::string& addr);

 private:
  utils::Status StartAsMaster();
  utils::Status StartAsNode();
  utils::Status JoinMaster();
  utils::Status UpsertLocalNode(const NodeRole& role);
  void MarkSelfOffline();  // the own row of cluster_nodes 'offline'
  void RegisterInternalRoutes();
  utils::Status StartServers(const char* tag, bool send_ca);
  utils::Status StartRole(const char* tag, bool master, Ms own_period, std::function<void()> own_step);
  void Every(Ms period, std::function<void()> step);
  httpx::Handler RequireCert(httpx::Handler h);
  void OnBecomeLeader();
  void OnNewLeader(const std::string& id);
  void SetRole(const NodeRole& r);

  std::shared_ptr<database::Pool> db_;
  Config cfg_;
  Timings t_;
  mutable std::mutex role_mu_;
  NodeRole role_;
  NodeTable nodes_;
  std::unique_ptr<Transport> transport_;
  std::unique_ptr<MetricsCollector> mc_;
  std::unique_ptr<ElectionModule> election_;
  std::unique_ptr<Syncer> syncer_;
  std::stop_source stop_;
  std::optional<std::stop_callback<std::function<void()>>> link_;
  TaskGroup tasks_;
  JoinThrottle join_throttle_;
  bool started_ = false;
  bool stopped_ = false;
};

// StartFromSettings is what the server start-up runs for the roles "master"
// and "node": the manager over the pool with the default event handler and
// timers divided by LUMO_CLUSTER_TIME_SCALE, started under stop.
utils::Result<std::shared_ptr<ClusterManager>> StartFromSettings(std::shared_ptr<database::Pool> db, Config cfg,
                                                                 std::stop_token stop);

}  // namespace cluster

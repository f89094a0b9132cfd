#pragma once
// What the rest of the system sees of the cluster: its settings record, the
// records that cross into the web layer and the manager interface.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/utils/deadline.hpp"
#include "internal/utils/result.hpp"

namespace cluster {

// NodeRole is this server's role word. Only "master" and "node" start a
// cluster; any other text (empty included) means no cluster.
using NodeRole = std::string;
// NodeStatus is "online" or "offline".
using NodeStatus = std::string;

inline constexpr char kRoleMaster[] = "master";
inline constexpr char kRoleNode[] = "node";
inline constexpr char kStatusOnline[] = "online";
inline constexpr char kStatusOffline[] = "offline";

using SysClock = std::chrono::system_clock;
using TimePoint = SysClock::time_point;

// Config is the cluster's settings record, filled from the cluster_* settings.
struct Config {
  std::string NodeID;        // this server's node id
  std::string IP;            // the address this node announces; may be empty
  int Port = 0;              // the intra-cluster port
  std::string Version;       // the running program version
  NodeRole Role;             // "master", "node", or anything else (no cluster)
  std::string Nome;          // cluster name
  std::string Secret;        // the operator's shared cluster secret; may be empty
  std::string BindAddr;
  bool SyncAuto = false;
  bool TLS = false;
  std::vector<std::string> PeerIPs;  // peer addresses without ports
  std::string MasterAddr;            // "ip:port" of the master, for nodes
  int CargaLimite = 0;               // the node's load limit in connections
  std::string CertDir;               // directory of the cluster certificates
  bool SyncUsuariosOnJoin = false;
  // Hex SHA-256 of the cluster CA certificate's DER form (setting
  // cluster_master_ca_sha256). When set, a node's join trusts only a master
  // whose handshake chains to that CA; empty: the join is unverified.
  std::string MasterCASHA256;
};

// NodeInfo is one node as kept in the node table, stored and sent.
struct NodeInfo {
  std::string ID;
  std::string IP;
  int Port = 0;
  NodeRole Role;
  NodeStatus Status;
  int CargaLimite = 0;
  std::string Version;
  int64_t Term = 0;
  TimePoint JoinedAt{};  // the epoch stands for "never recorded"
  TimePoint LastSeen{};

  // "%s:%d" of IP and Port.
  std::string Addr() const;
};

// NodeMetrics is one node's load snapshot.
struct NodeMetrics {
  std::string NodeID;
  double CPUPct = 0;
  double RAMPct = 0;
  int64_t UsuariosOnline = 0;
  int64_t CargaLimite = 0;
  int64_t ConexoesHoje = 0;
  int64_t QuedasHoje = 0;
  int64_t CriadosHoje = 0;
  int64_t EditadosHoje = 0;
  int64_t DeletadosHoje = 0;
  int64_t CriadosTotal = 0;
  int64_t EditadosTotal = 0;
  int64_t DeletadosTotal = 0;
  TimePoint RecordedAt{};

  // UsuariosOnline / CargaLimite; 1.0 when the limit is 0 or less.
  double LoadScore() const;
};

// ClusterStatus is the cluster summary the panel shows.
struct ClusterStatus {
  int TotalNodes = 0;
  int OnlineNodes = 0;
  int OfflineNodes = 0;
  int64_t TotalCapacity = 0;
  int64_t TotalOnline = 0;
  double LoadPct = 0;
  std::string Leader;
  bool Overloaded = false;
};

// SyncEvent is one replicated account change.
struct SyncEvent {
  std::string ID;
  std::string Type;      // "criado", "editado", "deletado", "inativado"
  std::string Entity;    // "usuario", "cliente", "revenda", "representante"
  std::string EntityID;  // usuarios.id
  std::optional<nlohmann::json> Payload;  // an object, or absent
  std::string OriginNode;
  TimePoint Timestamp{};
};

// EventHandler applies one received event; the start-up supplies it.
using EventHandler = std::function<utils::Status(utils::Deadline, std::stop_token, const SyncEvent&)>;

// JSON forms (keys as the peers send them).
nlohmann::json ToJSON(const NodeInfo& n);
utils::Result<NodeInfo> NodeInfoFromJSON(const nlohmann::json& j);
nlohmann::json ToJSON(const NodeMetrics& m);
utils::Result<NodeMetrics> NodeMetricsFromJSON(const nlohmann::json& j);
nlohmann::json ToJSON(const ClusterStatus& s);
nlohmann::json ToJSON(const SyncEvent& e);
utils::Result<SyncEvent> SyncEventFromJSON(const nlohmann::json& j);

// Manager is the running cluster as start-up and the web layer hold it. When
// no cluster runs there is no Manager at all (a null pointer), never an empty
// one, so the cluster routes can tell.
class Manager {
 public:
  virtual ~Manager() = default;

  // AddNode pre-registers a node (status offline); only a registered node id
  // may join.
  virtual utils::Status AddNode(utils::Deadline deadline, const NodeInfo& n) = 0;
  // Every row of cluster_metrics; empty when the query fails.
  virtual std::vector<NodeMetrics> AllMetrics() = 0;
  // The least loaded online node; nothing when none is known.
  virtual utils::Result<std::optional<NodeInfo>> BestNode() = 0;
  virtual bool IsLeader() const = 0;
  virtual bool IsOverloaded() = 0;
  virtual std::string LeaderID() const = 0;
  virtual NodeMetrics LocalMetrics() = 0;
  virtual NodeInfo LocalNode() = 0;
  // A copy of every node-table entry, placeholders and offline entries included.
  virtual std::vector<NodeInfo> Nodes() const = 0;
  // Records an event locally (origin this node) and queues it for the peers.
  virtual utils::Status PublishEvent(const SyncEvent& e) = 0;
  virtual NodeRole Role() const = 0;
  // Start brings the cluster's servers and loops up in tasks of their own and
  // returns; they run until `stop` is requested or Stop is called.
  virtual utils::Status Start(std::stop_token stop) = 0;
  virtual ClusterStatus Status() = 0;
  // Stop ends the loops and servers, waits for them and marks this node
  // offline. Safe to call once after a successful Start.
  virtual utils::Status Stop() = 0;
};

// StartOutcome is what the process's cluster start left behind: the running
// manager, or none; and when a start was tried and failed, the failure's
// text, kept so that the panel can say why no cluster runs (empty when no
// role asked for a cluster, or when it runs).
struct StartOutcome {
  std::shared_ptr<Manager> manager;
  std::string failure;
};

}  // namespace cluster

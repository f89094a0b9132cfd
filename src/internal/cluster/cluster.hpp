#pragma once
// What the rest of the system sees of the cluster: its settings record and
// the manager interface. The cluster itself (membership, election,
// heartbeats, synchronisation) is built behind this interface.
#include <stop_token>
#include <string>
#include <vector>

#include "internal/utils/result.hpp"

namespace cluster {

// NodeRole is this server's role word. Only "master" and "node" start a
// cluster; any other text (empty included) means no cluster.
using NodeRole = std::string;

inline constexpr char kRoleMaster[] = "master";
inline constexpr char kRoleNode[] = "node";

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
};

// Manager is the running cluster as start-up and the web layer hold it. When
// no cluster runs there is no Manager at all (a null pointer), never an empty
// one, so the cluster routes can tell.
class Manager {
 public:
  virtual ~Manager() = default;

  // Start brings the cluster's servers and loops up in tasks of their own and
  // returns; they run until `stop` is requested or Stop is called.
  virtual utils::Status Start(std::stop_token stop) = 0;

  // Stop ends the loops and servers, waits for them and marks this node
  // offline. Safe to call once after a successful Start.
  virtual utils::Status Stop() = 0;
};

}  // namespace cluster

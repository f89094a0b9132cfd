#pragma once
// The fourteen cluster_* rows of the settings table (configuracoes): their
// labels, defaults and types, reading and writing them, the check the
// terminal editor applies to a typed value, and their translation into the
// cluster's settings record.
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "database/pool.hpp"
#include "internal/cluster/cluster.hpp"
#include "internal/utils/deadline.hpp"
#include "internal/utils/result.hpp"

namespace build {

struct ClusterKey {
  std::string key;
  std::string label;   // as the editor shows it (inner blanks line the labels up)
  std::string value;   // default when the table holds no value or an empty one
  std::string type;    // the row's tipo ("string", "int", "bool")
};

// The optional pin of the master's CA (hex SHA-256 of its DER form) that a
// node's join checks; read with the fourteen keys, not one of the editor's rows.
inline constexpr char kMasterCAPinKey[] = "cluster_master_ca_sha256";

// The keys in the order they are read and shown (the editor numbers them 1..14).
const std::vector<ClusterKey>& ClusterKeys();
// The key's entry, or nullptr for a key that is not a cluster setting.
const ClusterKey* FindClusterKey(const std::string& key);

// ParseDecimal parses an optionally signed decimal integer (the whole text).
std::optional<long long> ParseDecimal(const std::string& text);

// loadConfigKeys reads the rows of `keys` in one query. Rows that cannot be
// read are skipped; a failed query gives an empty map (never an error).
std::map<std::string, std::string> loadConfigKeys(database::Pool& pool, utils::Deadline deadline,
                                                  const std::vector<std::string>& keys);

// saveConfigKey inserts the row with its type word ("string" for a key
// outside the table) or, when the key exists, changes only its valor and
// atualizado_em. The database's error is returned unchanged.
utils::Status saveConfigKey(database::Pool& pool, utils::Deadline deadline, const std::string& key,
                            const std::string& value);

// validateClusterField checks a value typed by the operator for a key.
utils::Status validateClusterField(const std::string& key, const std::string& value);

// EffectiveValue: the stored value when present and not empty, else the default.
std::string EffectiveValue(const std::map<std::string, std::string>& stored, const ClusterKey& k);

// ClusterConfigFromValues translates stored values (missing or empty ones
// take their defaults) into the cluster record; only the port and the load
// limit are repaired (9443, 20).
cluster::Config ClusterConfigFromValues(const std::map<std::string, std::string>& stored);

// clusterConfigFromDB reads the fourteen keys with one query and translates
// them; a failed read gives the defaults.
cluster::Config clusterConfigFromDB(database::Pool& pool, utils::Deadline deadline);

// StartCluster reads the cluster settings once (no deadline of its own),
// logs them and, for the roles "master" and "node", starts the cluster under
// `stop`. Returns the running manager, or none when no cluster runs; a start
// that failed is logged and its text returned with no manager (the panel's
// cluster routes tell it).
cluster::StartOutcome StartCluster(database::Pool& pool, std::stop_token stop);

}  // namespace build

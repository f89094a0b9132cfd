/*
 * Carries the cluster settings between database rows, a map of stored text and the record that
 * starts a cluster manager. One static table of keys drives this: it names the rows to query,
 * supplies defaults and gives the type word used on saving. At start-up StartCluster has the rows
 * loaded and translated, then starts a manager if the role asks for one. Checking a typed value is
 * a separate step that saving does not perform, so a caller must validate before it saves.
 */
#include "cmd/build/cluster_settings.hpp"

#include "internal/cluster/join_guard.hpp"
#include "internal/cluster/manager.hpp"
#include "internal/cluster/model.hpp"
#include "internal/utils/paths.hpp"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <optional>

#include "cmd/build/cli.hpp"
#include "internal/utils/format.hpp"
#include "internal/utils/log.hpp"

namespace build {

namespace {

// The most bytes of a start failure's text that the panel is given.
constexpr size_t kStartFailureMax = 1000;

// Text that is not a number, values below 1 and values above INT_MAX all give the fallback: "abc",
// "0" and "3000000000" do so, while "25" gives 25.
int IntOr(const std::string& s, int fallback) {
  auto v = ParseDecimal(s);
  if (!v || *v < 1 || *v > INT_MAX) return fallback;
  return static_cast<int>(*v);
}

std::string HostName() {
  // The buffer starts zeroed and gethostname is told of one byte less, so the name ends in a zero
  // byte even if it was cut.
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0 || buf[0] == '\0') return "node-default";
  return buf;
}

}  // namespace

std::optional<long long> ParseDecimal(const std::string& s) {
  // Skips one leading sign. An empty text or a sign alone leaves no digits and is refused on the
  // next line.
  size_t i = (!s.empty() && (s[0] == '+' || s[0] == '-')) ? 1 : 0;
  if (i == s.size()) return std::nullopt;
  // strtoll alone would accept leading blanks and stop quietly at the first other character; this
  // check refuses " 5" and "5x".
  for (size_t j = i; j < s.size(); ++j) {
    if (s[j] < '0' || s[j] > '9') return std::nullopt;
  }
  // strtoll sets errno on overflow but never clears it, so an old ERANGE would make a good number
  // look too large.
  errno = 0;
  long long v = std::strtoll(s.c_str(), nullptr, 10);
  if (errno == ERANGE) return std::nullopt;
  return v;
}

const std::vector<ClusterKey>& ClusterKeys() {
  // Built once and never changed, so the pointers FindClusterKey returns stay valid while the
  // program runs.
  static const std::vector<ClusterKey> keys = {
      {"cluster_role", "Papel do node         (master/node)", "", "string"},
      {"cluster_node_id", "ID do node            (hostname)", "", "string"},
      {"cluster_ip", "IP anunciado          (ex: 192.168.1.10)", "", "string"},
      {"cluster_port", "Porta interna         (padrão: 9443)", "9443", "int"},
      {"cluster_master_addr", "Endereço do master    (só nodes, ex: 10.0.0.1:9443)", "", "string"},
      {"cluster_peer_ips", "IPs dos peers         (só master, só IPs sem porta)", "", "string"},
      {"cluster_carga_limite", "Limite de conexões    (padrão: 20)", "20", "int"},
      {"cluster_cert_dir", "Diretório de certs    (padrão: /etc/lumo/cluster/certs)", "/etc/lumo/cluster/certs",
       "string"},
      {"cluster_sync_on_join", "Sincronizar usuários  ao entrar (true/false)", "false", "bool"},
      {"cluster_nome", "Nome do cluster", "", "string"},
      {"cluster_secret", "Secret Token do cluster", "", "string"},
      {"cluster_bind_addr", "Bind Address", "0.0.0.0", "string"},
      {"cluster_sync_auto", "Sincronização Auto", "true", "bool"},
      {"cluster_tls", "TLS intra-cluster", "false", "bool"},
  };
  return keys;
}

const ClusterKey* FindClusterKey(const std::string& key) {
  for (const auto& k : ClusterKeys()) {
    if (k.key == key) return &k;
  }
  return nullptr;
}

std::map<std::string, std::string> loadConfigKeys(database::Pool& pool, utils::Deadline deadline,
                                                  const std::vector<std::string>& keys) {
  std::map<std::string, std::string> out;
  // All keys travel as one array parameter, so the number of keys does not change the query.
  auto rows = pool.Run(deadline, [&](pqxx::nontransaction& tx) {
    return tx.exec_params("SELECT chave, valor FROM public.configuracoes WHERE chave = ANY($1)",
                          cluster::ArrayLiteral(keys));
  });
  if (!rows.ok()) return out;
  for (const auto& row : *rows) {
    // A row with a null value is left out of the map, so its key later takes the default like a
    // missing one.
    if (row[0].is_null() || row[1].is_null()) continue;
    out[row[0].as<std::string>()] = row[1].as<std::string>();
  }
  return out;
}

utils::Status saveConfigKey(database::Pool& pool, utils::Deadline deadline, const std::string& key,
                            const std::string& value) {
  // A key outside the table, such as kMasterCAPinKey, has no entry here and is stored as "string".
  const ClusterKey* k = FindClusterKey(key);
  std::string type = k != nullptr ? k->type : "string";
  return pool.Run(deadline, [&](pqxx::nontransaction& tx) {
    tx.exec_params(
        "INSERT INTO public.configuracoes (chave, valor, tipo, atualizado_em) "
        "VALUES ($1, $2, $3::tipo_config, now()) "
        "ON CONFLICT (chave) DO UPDATE SET valor = EXCLUDED.valor, atualizado_em = now()",
        key, value, type);
  });
}

// Keys without a branch here, such as cluster_nome, accept any text. The empty Status at the end
// means success.
utils::Status validateClusterField(const std::string& key, const std::string& value) {
  if (key == "cluster_port") {
    auto v = ParseDecimal(value);
    if (!v || *v < 1 || *v > 65535) return utils::Error("porta inválida: deve ser um número entre 1 e 65535");
  } else if (key == "cluster_role") {
    if (value != "master" && value != "node") return utils::Error("papel inválido: use 'master' ou 'node'");
  } else if (key == "cluster_peer_ips") {
    for (const auto& item : utils::Split(value, ',')) {
      std::string ip = utils::TrimSpace(item);
      if (ip.find(':') != std::string::npos) {
        return utils::Error(utils::Format(
            "PeerIPs deve conter apenas IPs (sem porta): %s contém ':' — a porta é definida pelo campo "
            "Porta interna",
            utils::Quote(ip).c_str()));
      }
    }
  } else if (key == "cluster_master_addr") {
    if (value.find(':') == std::string::npos) {
      return utils::Error("endereço do master deve ter formato 'ip:porta' (ex: 192.168.1.10:9443)");
    }
  } else if (key == "cluster_carga_limite") {
    auto v = ParseDecimal(value);
    if (!v || *v <= 0) return utils::Error("carga_limite inválido: deve ser um número positivo");
  } else if (key == "cluster_sync_on_join" || key == "cluster_sync_auto" || key == "cluster_tls") {
    if (value != "true" && value != "false") return utils::Error("valor inválido: use 'true' ou 'false'");
  } else if (key == "cluster_secret") {
    // The cluster module owns the rule for secrets; its verdict is passed on as it is.
    return cluster::ValidarSecret(value);
  }
  return {};
}

std::string EffectiveValue(const std::map<std::string, std::string>& stored, const ClusterKey& k) {
  auto it = stored.find(k.key);
  return it != stored.end() && !it->second.empty() ? it->second : k.value;
}

cluster::Config ClusterConfigFromValues(const std::map<std::string, std::string>& stored) {
  // The lookup result is dereferenced unchecked, so every name given to get must be in
  // ClusterKeys. Renaming or removing a key there means changing it here too.
  auto get = [&](const char* key) { return EffectiveValue(stored, *FindClusterKey(key)); };
  cluster::Config c;
  c.NodeID = get("cluster_node_id");
  // The table's default for the node id is empty, so an unset id becomes the machine's host name.
  if (c.NodeID.empty()) c.NodeID = HostName();
  c.IP = get("cluster_ip");
  c.Port = IntOr(get("cluster_port"), 9443);
  c.Version = Version();
  c.Role = get("cluster_role");
  c.Nome = get("cluster_nome");
  c.Secret = get("cluster_secret");
  c.BindAddr = get("cluster_bind_addr");
  // Only the exact word "true" turns a flag on; "TRUE" or "1" counts as off.
  c.SyncAuto = get("cluster_sync_auto") == "true";
  c.TLS = get("cluster_tls") == "true";
  for (const auto& item : utils::Split(get("cluster_peer_ips"), ',')) {
    std::string ip = utils::TrimSpace(item);
    if (!ip.empty()) c.PeerIPs.push_back(ip);
  }
  c.MasterAddr = get("cluster_master_addr");
  c.CargaLimite = IntOr(get("cluster_carga_limite"), 20);
  // An unset directory follows LUMO_ETC_DIR (its default is /etc/lumo, so the
  // documented /etc/lumo/cluster/certs).
  auto dir = stored.find("cluster_cert_dir");
  c.CertDir = dir != stored.end() && !dir->second.empty() ? dir->second : utils::EtcPath("cluster/certs");
  // The pin has no entry in ClusterKeys, so it is taken from the map directly; get would find no
  // default for it.
  if (auto pin = stored.find(kMasterCAPinKey); pin != stored.end()) c.MasterCASHA256 = utils::TrimSpace(pin->second);
  c.SyncUsuariosOnJoin = get("cluster_sync_on_join") == "true";
  return c;
}

cluster::Config clusterConfigFromDB(database::Pool& pool, utils::Deadline deadline) {
  std::vector<std::string> keys;
  for (const auto& k : ClusterKeys()) keys.push_back(k.key);
  keys.push_back(kMasterCAPinKey);
  return ClusterConfigFromValues(loadConfigKeys(pool, deadline, keys));
}

cluster::StartOutcome StartCluster(database::Pool& pool, std::stop_token stop) {
  cluster::Config cc = clusterConfigFromDB(pool, utils::Deadline::Never());
  // The secret is deliberately not among the logged fields.
  utils::Logf("[cluster] role=%s node=%s ip=%s port=%d carga=%d", cc.Role.c_str(), cc.NodeID.c_str(),
              cc.IP.c_str(), cc.Port, cc.CargaLimite);
  // An unset role, which is the default, ends here with neither a manager nor an error text, and
  // the server goes on without a cluster.
  if (cc.Role != cluster::kRoleMaster && cc.Role != cluster::kRoleNode) {
    utils::Log("[cluster] não inicializado (role vazio)");
    return {};
  }
  // shared_from_this requires that a shared_ptr already owns the pool, as in RunServer; a pool on
  // the stack would make it throw.
  auto m = cluster::StartFromSettings(pool.shared_from_this(), cc, stop);
  if (!m.ok()) {
    utils::Logf("[cluster] falha ao iniciar: %s", m.error().message.c_str());
    // A peer's answer may be part of the text: the panel gets a bounded copy.
    return {nullptr, utils::CutForLog(m.error().message, kStartFailureMax)};
  }
  return {*m, ""};
}

}  // namespace build

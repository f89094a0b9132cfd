/*
 * Implements the data side of the cluster: timer scaling, the locked node table, time texts, and
 * the conversion of nodes, metrics, status and events to and from JSON. Each reader builds a
 * default object, lets Reader fill in the fields that are present, and returns either the whole
 * object or the first error, not a half-read one. Zero times pass through FormatRFC3339 and
 * ParseRFC3339 as a fixed text, so "never recorded" survives the trip between nodes. The key names
 * in a ToJSON and its matching FromJSON have to change together.
 */
#include "internal/cluster/model.hpp"

#include <arpa/inet.h>

#include <cmath>
#include <cstdlib>
#include <ctime>

#include "internal/utils/format.hpp"
#include "internal/utils/rfc3339.hpp"

namespace cluster {

using json = nlohmann::json;

std::string NodeInfo::Addr() const { return utils::Format("%s:%d", IP.c_str(), Port); }

double NodeMetrics::LoadScore() const {
  // A node without a positive limit counts as full, which also avoids dividing by zero.
  if (CargaLimite <= 0) return 1.0;
  return static_cast<double>(UsuariosOnline) / static_cast<double>(CargaLimite);
}

// A divisor that is zero, negative or NaN leaves the timings unchanged; the negated comparison is
// what catches NaN.
Timings Timings::Scaled(double d) const {
  if (!(d > 0) || d == 1) return *this;
  // Rounds to the nearest millisecond but not below 1, since a zero period would make a loop run
  // without pause. Example: with 400, 5000 ms becomes 13 and 150 ms becomes 1.
  auto s = [d](Ms v) { return Ms(std::max<long long>(1, static_cast<long long>(std::llround(v.count() / d)))); };
  // Starts from the defaults, so a new field of Timings must be copied here as well, or scaling
  // would silently reset it.
  Timings t;
  t.node_heartbeat = s(node_heartbeat);
  t.leader_heartbeat = s(leader_heartbeat);
  t.follower_silence = s(follower_silence);
  t.follower_jitter = s(follower_jitter);
  t.sweep_period = s(sweep_period);
  t.sweep_cutoff = s(sweep_cutoff);
  t.refresh_period = s(refresh_period);
  t.cleanup_period = s(cleanup_period);
  t.metrics_sample = s(metrics_sample);
  t.metrics_persist = s(metrics_persist);
  t.metrics_daily = s(metrics_daily);
  t.retry_period = s(retry_period);
  t.client_timeout = s(client_timeout);
  t.join_timeout = s(join_timeout);
  // A count, not a duration, so it is copied without scaling.
  t.join_max_failures = join_max_failures;
  t.join_failure_window = s(join_failure_window);
  t.join_lockout = s(join_lockout);
  t.user_copy_budget = s(user_copy_budget);
  t.user_copy_retry = s(user_copy_retry);
  t.stop_update = s(stop_update);
  t.server_header = s(server_header);
  t.server_write = s(server_write);
  t.server_idle = s(server_idle);
  return t;
}

double TimeScaleFromEnv() {
  const char* v = std::getenv("LUMO_CLUSTER_TIME_SCALE");
  if (!v || !*v) return 1;
  char* end = nullptr;
  double d = std::strtod(v, &end);
  // The whole text must be a number: "50" is taken, while "50x", "0", "-2" and "inf" fall back to
  // 1.
  if (*end != '\0' || !(d > 0) || !std::isfinite(d)) return 1;
  return d;
}

void NodeTable::Put(const std::string& key, const NodeInfo& n) {
  std::unique_lock lock(mu_);
  map_[key] = n;
}

std::optional<NodeInfo> NodeTable::Find(const std::string& key) const {
  std::shared_lock lock(mu_);
  auto it = map_.find(key);
  if (it == map_.end()) return std::nullopt;
  return it->second;
}

// Copies under the shared lock, so callers can walk the list without holding it; the order is that
// of the map keys.
std::vector<NodeInfo> NodeTable::All() const {
  std::shared_lock lock(mu_);
  std::vector<NodeInfo> out;
  out.reserve(map_.size());
  for (const auto& [k, v] : map_) out.push_back(v);
  return out;
}

std::string FormatRFC3339(TimePoint t) {
  // The epoch stands for "no time set" and gets its own text, which ParseRFC3339 turns back into
  // the epoch. FormatRFC3339Seconds has no such case.
  if (t == TimePoint{}) return "0001-01-01T00:00:00Z";
  return utils::FormatRFC3339(t, utils::kRFC3339UTCNano);
}

std::string FormatRFC3339Seconds(TimePoint t) {
  return utils::FormatRFC3339(t, utils::kRFC3339UTC);
}

std::optional<TimePoint> ParseRFC3339(const std::string& s) {
  // The zero time of the program that first wrote these events.
  if (s == "0001-01-01T00:00:00Z") return TimePoint{};
  return utils::ParseRFC3339(s);
}

// Keeps the fraction down to the clock's tick: 1.5 becomes one and a half seconds after the epoch.
TimePoint FromEpochSeconds(double secs) {
  return TimePoint{} + std::chrono::duration_cast<SysClock::duration>(std::chrono::duration<double>(secs));
}

double ToEpochSeconds(TimePoint t) { return std::chrono::duration<double>(t.time_since_epoch()).count(); }

// Parses the text without any name lookup, so host names and texts with a port give false. The
// buffer has the 16 bytes an IPv6 address needs.
bool IsIPLiteral(const std::string& s) {
  unsigned char buf[16];
  return inet_pton(AF_INET, s.c_str(), buf) == 1 || inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

double ClampPct(double v) {
  if (!(v > 0)) return 0;  // negatives and NaN
  return v > 100 ? 100 : v;
}

// --- JSON -------------------------------------------------------------------

namespace {

// Reads typed fields out of one JSON object and remembers the first failure; later calls then do
// nothing, so callers check err once at the end. It holds a reference, so the JSON value must
// outlive it.
struct Reader {
  const json& j;
  std::string err;

  template <class T>
  void Get(const char* key, T& out) {
    auto it = j.find(key);
    // A missing or null key is no error and leaves the default in out, so a sender may omit
    // fields; unknown keys are not looked at.
    if (it == j.end() || it->is_null() || !err.empty()) return;
    if constexpr (std::is_same_v<T, std::string>) {
      if (!it->is_string()) return Fail(key);
      out = it->template get<std::string>();
    } else if constexpr (std::is_same_v<T, bool>) {
      if (!it->is_boolean()) return Fail(key);
      out = it->template get<bool>();
    } else if constexpr (std::is_floating_point_v<T>) {
      // Whole numbers are accepted here too, so a percentage sent as 40 reads as 40.0.
      if (!it->is_number()) return Fail(key);
      out = it->template get<double>();
    } else {
      // A number written with a fraction, even 5.0, is refused for an integer field.
      if (!it->is_number_integer()) return Fail(key);
      out = it->template get<T>();
    }
  }
  void Time(const char* key, TimePoint& out) {
    std::string s;
    Get(key, s);
    // Stops on an earlier error and also on an absent or empty text, which leaves the time as it
    // was.
    if (s.empty() || !err.empty()) return;
    auto t = ParseRFC3339(s);
    if (!t) return Fail(key);
    out = *t;
  }
  void Fail(const char* key) { err = utils::Format("json: campo %s inválido", key); }
};

}  // namespace

json ToJSON(const NodeInfo& n) {
  return json{{"id", n.ID},
              {"ip", n.IP},
              {"port", n.Port},
              {"role", n.Role},
              {"status", n.Status},
              {"carga_limite", n.CargaLimite},
              {"version", n.Version},
              {"term", n.Term},
              {"joined_at", FormatRFC3339(n.JoinedAt)},
              {"last_seen", FormatRFC3339(n.LastSeen)}};
}

utils::Result<NodeInfo> NodeInfoFromJSON(const json& j) {
  if (!j.is_object()) return utils::Error("json: NodeInfo não é objeto");
  NodeInfo n;
  Reader r{j, {}};
  r.Get("id", n.ID);
  r.Get("ip", n.IP);
  r.Get("port", n.Port);
  r.Get("role", n.Role);
  r.Get("status", n.Status);
  r.Get("carga_limite", n.CargaLimite);
  r.Get("version", n.Version);
  r.Get("term", n.Term);
  r.Time("joined_at", n.JoinedAt);
  r.Time("last_seen", n.LastSeen);
  // Checked after all fields, so the error names the first bad key in the reading order above, not
  // in the order of the text.
  if (!r.err.empty()) return utils::Error(r.err);
  return n;
}

json ToJSON(const NodeMetrics& m) {
  return json{{"node_id", m.NodeID},
              {"cpu_pct", m.CPUPct},
              {"ram_pct", m.RAMPct},
              {"usuarios_online", m.UsuariosOnline},
              {"carga_limite", m.CargaLimite},
              {"conexoes_hoje", m.ConexoesHoje},
              {"quedas_hoje", m.QuedasHoje},
              {"criados_hoje", m.CriadosHoje},
              {"editados_hoje", m.EditadosHoje},
              {"deletados_hoje", m.DeletadosHoje},
              {"criados_total", m.CriadosTotal},
              {"editados_total", m.EditadosTotal},
              {"deletados_total", m.DeletadosTotal},
              {"recorded_at", FormatRFC3339(m.RecordedAt)}};
}

utils::Result<NodeMetrics> NodeMetricsFromJSON(const json& j) {
  if (!j.is_object()) return utils::Error("json: NodeMetrics não é objeto");
  NodeMetrics m;
  Reader r{j, {}};
  r.Get("node_id", m.NodeID);
  r.Get("cpu_pct", m.CPUPct);
  r.Get("ram_pct", m.RAMPct);
  r.Get("usuarios_online", m.UsuariosOnline);
  r.Get("carga_limite", m.CargaLimite);
  r.Get("conexoes_hoje", m.ConexoesHoje);
  r.Get("quedas_hoje", m.QuedasHoje);
  r.Get("criados_hoje", m.CriadosHoje);
  r.Get("editados_hoje", m.EditadosHoje);
  r.Get("deletados_hoje", m.DeletadosHoje);
  r.Get("criados_total", m.CriadosTotal);
  r.Get("editados_total", m.EditadosTotal);
  r.Get("deletados_total", m.DeletadosTotal);
  r.Time("recorded_at", m.RecordedAt);
  if (!r.err.empty()) return utils::Error(r.err);
  return m;
}

json ToJSON(const ClusterStatus& s) {
  return json{{"total_nodes", s.TotalNodes},       {"online_nodes", s.OnlineNodes},
              {"offline_nodes", s.OfflineNodes},   {"total_capacity", s.TotalCapacity},
              {"total_online", s.TotalOnline},     {"load_pct", s.LoadPct},
              {"leader_id", s.Leader},             {"overloaded", s.Overloaded}};
}

json ToJSON(const SyncEvent& e) {
  json j{{"id", e.ID},
         {"type", e.Type},
         {"entity", e.Entity},
         {"entity_id", e.EntityID},
         {"origin_node", e.OriginNode},
         {"timestamp", FormatRFC3339(e.Timestamp)}};
  // A missing payload is written as an explicit null, which SyncEventFromJSON reads back as no
  // payload.
  j["payload"] = e.Payload ? *e.Payload : json(nullptr);
  return j;
}

utils::Result<SyncEvent> SyncEventFromJSON(const json& j) {
  if (!j.is_object()) return utils::Error("json: SyncEvent não é objeto");
  SyncEvent e;
  Reader r{j, {}};
  r.Get("id", e.ID);
  r.Get("type", e.Type);
  r.Get("entity", e.Entity);
  r.Get("entity_id", e.EntityID);
  r.Get("origin_node", e.OriginNode);
  r.Time("timestamp", e.Timestamp);
  if (!r.err.empty()) return utils::Error(r.err);
  auto it = j.find("payload");
  if (it != j.end() && !it->is_null()) {
    // An array, text or number as payload rejects the whole event; an empty object is kept and
    // stays distinct from no payload.
    if (!it->is_object()) return utils::Error("json: campo payload inválido");
    e.Payload = *it;
  }
  return e;
}

}  // namespace cluster

namespace cluster {

// Quotes each item, so commas, braces, empty texts and the word NULL stay plain data inside the
// array. No items give {}.
std::string ArrayLiteral(const std::vector<std::string>& items) {
  std::string out = "{";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ',';
    out += '"';
    for (char c : items[i]) {
      // Only the quote and the backslash need escaping within quotes. Example: the items a"b and c
      // become {"a\"b","c"}.
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
  }
  return out + "}";
}

}  // namespace cluster

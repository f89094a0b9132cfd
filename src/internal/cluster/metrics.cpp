/*
 * Samples this node's processor, memory and session load and turns it into a snapshot that other
 * code reads and the database keeps. Two threads share the work: one runs Collect and ResetDaily,
 * the other Persist, and they exchange data through current_, guarded by mu_. Increments land in
 * atomic counters and reach readers and the database with the next Collect, since Persist saves
 * the snapshot and not the counters. Start loads the saved totals before it creates the threads,
 * so counting goes on from the stored values; Stop ends and joins both.
 */
#include "internal/cluster/metrics.hpp"

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sstream>

#include "internal/utils/log.hpp"

namespace cluster {

namespace {

std::vector<std::string> Fields(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> out;
  std::string f;
  while (in >> f) out.push_back(f);
  return out;
}

// Accepts plain decimal digits only, so an empty, signed or overflowing text gives 0, the same as
// a true zero.
uint64_t ParseU64(const std::string& s) {
  if (s.empty()) return 0;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return 0;
    uint64_t d = static_cast<uint64_t>(c - '0');
    // Tested before multiplying, because an unsigned v * 10 + d that does not fit would wrap
    // silently to a small number.
    if (v > (UINT64_MAX - d) / 10) return 0;
    v = v * 10 + d;
  }
  return v;
}

std::optional<std::string> Slurp(const std::string& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

// The predicate is constantly false, so wait_for returns false on time-out and on stop alike, and
// the token check tells them apart. Nothing notifies this local condition variable; a stop request
// on the token cuts the wait short. A zero wait still reports a stop.
bool SleepFor(std::stop_token st, Ms d) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  return !cv.wait_for(lock, st, d, [] { return false; }) && !st.stop_requested();
}

utils::Result<CPUStat> ParseCPUStat(const std::string& text) {
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    // The trailing space in the prefix keeps out the per-processor lines such as "cpu0".
    if (line.rfind("cpu ", 0) != 0) continue;
    auto f = Fields(line);
    // Nine fields are the label plus the eight counters; columns after those are ignored.
    if (f.size() < 9) return utils::Error("cpu line não encontrada");
    CPUStat s;
    uint64_t* dst[] = {&s.user, &s.nice, &s.system, &s.idle, &s.iowait, &s.irq, &s.softirq, &s.steal};
    for (int i = 0; i < 8; ++i) *dst[i] = ParseU64(f[static_cast<size_t>(i) + 1]);
    return s;
  }
  return utils::Error("cpu line não encontrada");
}

double CPUPercent(const CPUStat& before, const CPUStat& now) {
  // Counters that went backward (a wrapped or reset source) give no reading
  // instead of a huge unsigned difference.
  if (now.Total() <= before.Total() || now.Busy() < before.Busy()) return 0;
  // Example: the total goes from 1000 to 1200 and busy from 300 to 350, so 50 / 200 gives 25
  // percent.
  double total = static_cast<double>(now.Total() - before.Total());
  double busy = static_cast<double>(now.Busy() - before.Busy());
  return ClampPct(busy / total * 100);
}

double MemPercent(const std::string& text) {
  std::istringstream in(text);
  std::string line;
  uint64_t total = 0, avail = 0;
  bool seen_total = false, seen_avail = false;
  while (std::getline(in, line) && !(seen_total && seen_avail)) {
    auto f = Fields(line);
    if (f.size() < 2) continue;
    std::string key = f[0];
    if (!key.empty() && key.back() == ':') key.pop_back();
    if (key == "MemTotal") {
      total = ParseU64(f[1]);
      seen_total = true;
    } else if (key == "MemAvailable") {
      avail = ParseU64(f[1]);
      seen_avail = true;
    }
  }
  if (total == 0) return 0;
  // Subtracted as doubles, so an available figure above the total goes negative and is clamped to
  // 0 instead of wrapping. Example: 8000 total and 2000 available give 75.
  return ClampPct((static_cast<double>(total) - static_cast<double>(avail)) / static_cast<double>(total) * 100);
}

// 85 sessions on a limit of 100 already count as overloaded, and so does a limit of 0 or less, for
// which LoadScore returns 1.
bool Overloaded(const NodeMetrics& m) { return m.LoadScore() >= 0.85; }

ClusterStatus Summarize(const std::vector<NodeInfo>& nodes, const std::vector<NodeMetrics>& metrics,
                        const std::string& leader, bool overloaded) {
  ClusterStatus s;
  s.Leader = leader;
  s.Overloaded = overloaded;
  for (const auto& n : nodes) {
    if (n.Status == kStatusOffline) {
      s.OfflineNodes++;
    } else {
      s.OnlineNodes++;
    }
    // Joins metrics to nodes by id and takes the first match, so a duplicate row is not added
    // twice. Offline nodes with a metrics row still add to capacity and sessions; nodes without
    // one count only as nodes.
    for (const auto& m : metrics) {
      if (m.NodeID == n.ID) {
        s.TotalCapacity += m.CargaLimite;
        s.TotalOnline += m.UsuariosOnline;
        break;
      }
    }
  }
  s.TotalNodes = static_cast<int>(nodes.size());
  // Guards the division when no node has metrics. Example: 30 of 100 and 10 of 100 give 40 / 200,
  // a load of 20 percent.
  if (s.TotalCapacity > 0)
    s.LoadPct = static_cast<double>(s.TotalOnline) / static_cast<double>(s.TotalCapacity) * 100;
  return s;
}

MetricsCollector::MetricsCollector(std::shared_ptr<database::Pool> db, std::string node_id, int carga_limite,
                                   Timings t, std::string proc_dir)
    : db_(std::move(db)), node_id_(std::move(node_id)), t_(t), proc_dir_(std::move(proc_dir)) {
  // Set here so that Get has the id and the limit before the first sample; Collect carries the
  // limit over from one snapshot to the next.
  current_.NodeID = node_id_;
  current_.CargaLimite = carga_limite;
}

MetricsCollector::~MetricsCollector() { Stop(); }

NodeMetrics MetricsCollector::Get() const {
  std::shared_lock lock(mu_);
  return current_;
}

void MetricsCollector::LoadTotals() {
  auto r = db_->Run(utils::Deadline::In(std::chrono::seconds(5)), [&](pqxx::nontransaction& tx) {
    auto rows = tx.exec_params(
        "SELECT COALESCE(criados_total,0), COALESCE(editados_total,0), COALESCE(deletados_total,0) "
        "FROM cluster_metrics WHERE node_id = $1",
        node_id_);
    if (rows.empty()) return;
    criados_total_ = rows[0][0].as<int64_t>();
    editados_total_ = rows[0][1].as<int64_t>();
    deletados_total_ = rows[0][2].as<int64_t>();
  });
  (void)r;
}

double MetricsCollector::CPUNow() {
  auto text = Slurp(proc_dir_ + "/stat");
  if (!text) return 0;
  auto now = ParseCPUStat(*text);
  if (!now.ok()) return 0;
  // The baseline moves only after a good reading, so the sample after a failed one covers the
  // longer interval.
  CPUStat before = last_cpu_;
  last_cpu_ = *now;
  return CPUPercent(before, *now);
}

void MetricsCollector::Collect() {
  double cpu = CPUNow();
  auto mem_text = Slurp(proc_dir_ + "/meminfo");
  double ram = mem_text ? MemPercent(*mem_text) : 0;
  auto count = db_->Run(utils::Deadline::In(std::chrono::seconds(5)), [](pqxx::nontransaction& tx) {
    return tx.exec("SELECT count(*) FROM sessoes WHERE ativa = true")[0][0].as<int64_t>();
  });
  // The database count replaces the live counter, including what IncrUsuariosOnline added since
  // the last sample; a failed query counts as 0.
  usuarios_online_ = count.ok() ? *count : 0;
  NodeMetrics m;
  m.NodeID = node_id_;
  m.CPUPct = cpu;
  m.RAMPct = ram;
  m.UsuariosOnline = usuarios_online_;
  {
    // This shared lock must end with its block, since mu_ is not recursive and the same thread
    // takes it exclusively below.
    std::shared_lock lock(mu_);
    m.CargaLimite = current_.CargaLimite;
  }
  m.ConexoesHoje = conexoes_hoje_;
  m.QuedasHoje = quedas_hoje_;
  m.CriadosHoje = criados_hoje_;
  m.EditadosHoje = editados_hoje_;
  m.DeletadosHoje = deletados_hoje_;
  m.CriadosTotal = criados_total_;
  m.EditadosTotal = editados_total_;
  m.DeletadosTotal = deletados_total_;
  m.RecordedAt = SysClock::now();
  // Locked only for the swap, after the file reads and the query, so a slow database does not hold
  // up Get.
  std::unique_lock lock(mu_);
  current_ = m;
}

// The totals stay, and the snapshot shows the old daily figures until the next Collect.
void MetricsCollector::ResetDaily() {
  conexoes_hoje_ = 0;
  quedas_hoje_ = 0;
  criados_hoje_ = 0;
  editados_hoje_ = 0;
  deletados_hoje_ = 0;
}

void MetricsCollector::Persist() {
  NodeMetrics m = Get();
  double cpu = ClampPct(m.CPUPct), ram = ClampPct(m.RAMPct);
  // One deadline covers both statements below, so they share the five seconds.
  auto d = utils::Deadline::In(std::chrono::seconds(5));
  auto st = db_->Run(d, [&](pqxx::nontransaction& tx) {
    tx.exec_params(
        "INSERT INTO cluster_metrics (node_id, cpu_pct, ram_pct, usuarios_online, carga_limite, conexoes_hoje, "
        "quedas_hoje, criados_hoje, editados_hoje, deletados_hoje, criados_total, editados_total, deletados_total, "
        "recorded_at) VALUES ($1,round($2::numeric,2),round($3::numeric,2),$4,$5,$6,$7,$8,$9,$10,$11,$12,$13,now()) "
        "ON CONFLICT (node_id) DO UPDATE SET cpu_pct=EXCLUDED.cpu_pct, ram_pct=EXCLUDED.ram_pct, "
        "usuarios_online=EXCLUDED.usuarios_online, carga_limite=EXCLUDED.carga_limite, "
        "conexoes_hoje=EXCLUDED.conexoes_hoje, quedas_hoje=EXCLUDED.quedas_hoje, criados_hoje=EXCLUDED.criados_hoje, "
        "editados_hoje=EXCLUDED.editados_hoje, deletados_hoje=EXCLUDED.deletados_hoje, "
        "criados_total=EXCLUDED.criados_total, editados_total=EXCLUDED.editados_total, "
        "deletados_total=EXCLUDED.deletados_total, recorded_at=now()",
        m.NodeID, cpu, ram, m.UsuariosOnline, m.CargaLimite, m.ConexoesHoje, m.QuedasHoje, m.CriadosHoje,
        m.EditadosHoje, m.DeletadosHoje, m.CriadosTotal, m.EditadosTotal, m.DeletadosTotal);
  });
  if (!st.ok()) utils::Logf("[cluster/metrics] persistir snapshot: %s", st.error().message.c_str());
  // Also renews last_seen, so each save marks the node as recently seen. It changes nothing when
  // the node has no row yet.
  auto st2 = db_->Run(d, [&](pqxx::nontransaction& tx) {
    tx.exec_params(
        "UPDATE cluster_nodes SET cpu_pct = round($2::numeric,2), ram_pct = round($3::numeric,2), "
        "usuarios_online = $4, last_seen = now() WHERE node_id = $1",
        m.NodeID, cpu, ram, m.UsuariosOnline);
  });
  (void)st2;
}

void MetricsCollector::CollectLoop(std::stop_token st) {
  // Takes a baseline first; against an all-zero one the first sample would show the average since
  // boot, not the current load.
  if (auto text = Slurp(proc_dir_ + "/stat")) {
    auto s = ParseCPUStat(*text);
    last_cpu_ = s.ok() ? *s : CPUStat{};
  }
  auto start = std::chrono::steady_clock::now();
  auto next_sample = start + t_.metrics_sample;
  auto next_reset = start + t_.metrics_daily;
  for (;;) {
    auto next = std::min(next_sample, next_reset);
    auto wait = std::chrono::duration_cast<Ms>(next - std::chrono::steady_clock::now());
    // A due time already past gives a negative wait, raised to 0 so that overdue work runs at
    // once.
    if (!SleepFor(st, std::max(wait, Ms(0)))) return;
    auto now = std::chrono::steady_clock::now();
    // Missed periods are skipped, not made up. Example with a 10 s period: if a slow step lasts
    // until 25 s, one sample runs then and the next is due at 30 s.
    if (now >= next_sample) {
      Collect();
      while (next_sample <= now) next_sample += t_.metrics_sample;
    }
    // The day counts from the start of the loop, not from midnight. Sampling goes first when both
    // are due, so the snapshot still gets the last counts before they are cleared.
    if (now >= next_reset) {
      ResetDaily();
      while (next_reset <= now) next_reset += t_.metrics_daily;
    }
  }
}

void MetricsCollector::PersistLoop(std::stop_token st) {
  while (SleepFor(st, t_.metrics_persist)) Persist();
}

void MetricsCollector::Start(std::stop_token stop) {
  LoadTotals();
  loops_.emplace_back([this, stop](std::stop_token own) {
    // Merges the caller's stop and the thread's own into one token, because SleepFor watches a
    // single one. The callbacks are declared after the source they use, so they are destroyed
    // before it.
    std::stop_source both;
    std::stop_callback a(stop, [&] { both.request_stop(); });
    std::stop_callback b(own, [&] { both.request_stop(); });
    CollectLoop(both.get_token());
  });
  loops_.emplace_back([this, stop](std::stop_token own) {
    std::stop_source both;
    std::stop_callback a(stop, [&] { both.request_stop(); });
    std::stop_callback b(own, [&] { both.request_stop(); });
    PersistLoop(both.get_token());
  });
}

void MetricsCollector::Stop() {
  // Both threads are asked to stop before either is joined, so their waits overlap; a step already
  // running finishes first. Clearing the list makes a second call, such as the destructor's, do
  // nothing.
  for (auto& t : loops_) t.request_stop();
  for (auto& t : loops_) {
    if (t.joinable()) t.join();
  }
  loops_.clear();
}

}  // namespace cluster

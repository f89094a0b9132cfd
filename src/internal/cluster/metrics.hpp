#pragma once
// This server's load: processor and memory use (read from /proc), live tunnel
// sessions and the daily/total counters, sampled into a snapshot and saved to
// cluster_metrics and the own cluster_nodes row; the overload test and the
// cluster summary built over the node table.
#include <atomic>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "database/pool.hpp"
#include "internal/cluster/model.hpp"

namespace cluster {

struct CPUStat {
  uint64_t user = 0, nice = 0, system = 0, idle = 0, iowait = 0, irq = 0, softirq = 0, steal = 0;
  uint64_t Total() const { return user + nice + system + idle + iowait + irq + softirq + steal; }
  uint64_t Busy() const { return Total() - idle - iowait; }
};

// ParseCPUStat reads the aggregate "cpu " line of /proc/stat text. Error:
// "cpu line não encontrada".
utils::Result<CPUStat> ParseCPUStat(const std::string& text);
// CPUPercent: busy share of the interval between two samples, 0..100; 0
// when the total did not move forward (equal or backward counters).
double CPUPercent(const CPUStat& before, const CPUStat& now);
// MemPercent over /proc/meminfo text: (MemTotal - MemAvailable) / MemTotal
// in percent; 0 without MemTotal; a missing MemAvailable counts as 0.
double MemPercent(const std::string& text);

// True when the snapshot's load score is at least 0.85.
bool Overloaded(const NodeMetrics& m);
// The cluster summary over the node table and the saved metrics rows.
ClusterStatus Summarize(const std::vector<NodeInfo>& nodes, const std::vector<NodeMetrics>& metrics,
                        const std::string& leader, bool overloaded);

class MetricsCollector {
 public:
  MetricsCollector(std::shared_ptr<database::Pool> db, std::string node_id, int carga_limite, Timings t,
                   std::string proc_dir = "/proc");
  ~MetricsCollector();

  // Loads the totals, then starts the sampling and saving loops.
  void Start(std::stop_token stop);
  // Ends both loops and waits for them.
  void Stop();
  NodeMetrics Get() const;

  // One sample now (the sampling loop's step).
  void Collect();
  // Saves the current snapshot (the saving loop's step).
  void Persist();
  void ResetDaily();

  void IncrConexoes() { conexoes_hoje_++; }
  void IncrQuedas() { quedas_hoje_++; }
  void IncrCriados() { criados_hoje_++; criados_total_++; }
  void IncrEditados() { editados_hoje_++; editados_total_++; }
  void IncrDeletados() { deletados_hoje_++; deletados_total_++; }
  void IncrUsuariosOnline(int64_t n) { usuarios_online_ += n; }

 private:
  void LoadTotals();
  void CollectLoop(std::stop_token st);
  void PersistLoop(std::stop_token st);
  double CPUNow();

  std::shared_ptr<database::Pool> db_;
  std::string node_id_;
  Timings t_;
  std::string proc_dir_;
  mutable std::shared_mutex mu_;
  NodeMetrics current_;
  std::atomic<int64_t> usuarios_online_{0}, conexoes_hoje_{0}, quedas_hoje_{0}, criados_hoje_{0},
      editados_hoje_{0}, deletados_hoje_{0}, criados_total_{0}, editados_total_{0}, deletados_total_{0};
  CPUStat last_cpu_;
  std::vector<std::jthread> loops_;
};

// SleepFor waits d or until stop; false when stopped.
bool SleepFor(std::stop_token st, Ms d);

}  // namespace cluster

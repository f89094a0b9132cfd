#pragma once
// Shared pieces of the cluster package: its timers, the node table and the
// time texts of its JSON.
#include <chrono>
#include <condition_variable>
#include <thread>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "internal/cluster/cluster.hpp"

namespace cluster {

using Ms = std::chrono::milliseconds;

// Timings holds every period and time-out of a running cluster. The defaults
// are the production values; Scaled divides each one (LUMO_CLUSTER_TIME_SCALE)
// so that multi-process tests run in seconds.
struct Timings {
  Ms node_heartbeat{5000};      // node -> leader heartbeats
  Ms leader_heartbeat{5000};    // leader -> everyone election heartbeats
  Ms follower_silence{8000};    // silence that starts an election
  Ms follower_jitter{150};      // random part of the watch timer (exclusive)
  Ms sweep_period{10000};       // master's stale sweep
  Ms sweep_cutoff{15000};       // last_seen older than this is offline
  Ms refresh_period{10000};     // node table from the database
  Ms cleanup_period{3600000};   // fn_cluster_cleanup
  Ms metrics_sample{10000};
  Ms metrics_persist{30000};
  Ms metrics_daily{86400000};
  Ms retry_period{15000};       // re-send of unconfirmed events
  Ms client_timeout{10000};     // every intra-cluster call
  Ms join_timeout{15000};
  // Join secrets: an address with join_max_failures wrong ones within
  // join_failure_window is refused for join_lockout.
  int join_max_failures = 5;
  Ms join_failure_window{60000};
  Ms join_lockout{300000};
  Ms user_copy_budget{120000};
  Ms user_copy_retry{1000};     // user copy: wait for the node to listen
  Ms stop_update{5000};         // Stop's row update
  // Internal servers.
  Ms server_header{10000};
  Ms server_write{10000};
  Ms server_idle{60000};

  Timings Scaled(double divisor) const;
};

// TimeScaleFromEnv reads LUMO_CLUSTER_TIME_SCALE (a positive number, default 1).
double TimeScaleFromEnv();

// NodeTable is the concurrent map of the node table: entries are replaced as
// a whole and never removed; readers get copies.
class NodeTable {
 public:
  void Put(const std::string& key, const NodeInfo& n);
  std::optional<NodeInfo> Find(const std::string& key) const;
  std::vector<NodeInfo> All() const;
  // Replaces the entry under key through fn when it exists (one lock).
  template <class F>
  bool Update(const std::string& key, F&& fn) {
    std::unique_lock lock(mu_);
    auto it = map_.find(key);
    if (it == map_.end()) return false;
    fn(it->second);
    return true;
  }

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, NodeInfo> map_;
};

// RFC 3339 texts: UTC with fractional seconds when not whole ("Z" ending);
// the epoch prints as "0001-01-01T00:00:00Z" (never recorded).
std::string FormatRFC3339(TimePoint t);
// To the second, UTC, "Z" ending.
std::string FormatRFC3339Seconds(TimePoint t);
std::optional<TimePoint> ParseRFC3339(const std::string& s);
// Seconds since the Unix epoch (as PostgreSQL's extract(epoch ...) gives them).
TimePoint FromEpochSeconds(double secs);
double ToEpochSeconds(TimePoint t);

// IsIPLiteral: an IPv4 or IPv6 address text.
bool IsIPLiteral(const std::string& s);

// Clamp a percentage into 0..100 (NaN gives 0).
double ClampPct(double v);

}  // namespace cluster

namespace cluster {

// TaskGroup runs background tasks on threads of their own and lets an owner
// wait for every one of them.
class TaskGroup {
 public:
  TaskGroup() = default;
  ~TaskGroup() { Wait(); }
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  template <class F>
  void Spawn(F&& fn) {
    {
      std::lock_guard lock(mu_);
      ++running_;
    }
    std::thread([this, fn = std::forward<F>(fn)]() mutable {
      fn();
      std::lock_guard lock(mu_);
      if (--running_ == 0) cv_.notify_all();
    }).detach();
  }
  void Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return running_ == 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int running_ = 0;
};

// ArrayLiteral renders texts as a PostgreSQL array literal ({"a","b"}).
std::string ArrayLiteral(const std::vector<std::string>& items);

}  // namespace cluster

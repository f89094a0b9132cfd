#pragma once
// The dashboard view's background refresh: at most one run in flight, none
// started within `min_gap` of the previous start, each on a thread owned here
// and joined when the refresher goes away (the stop token asks a run to end).
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

#include "database/pool.hpp"
#include "internal/utils/result.hpp"

namespace admin {

class Refresher {
 public:
  using Run = std::function<utils::Status(std::stop_token)>;
  Refresher(Run run, std::chrono::steady_clock::duration min_gap);
  ~Refresher();  // asks a running refresh to stop and joins it
  Refresher(const Refresher&) = delete;
  Refresher& operator=(const Refresher&) = delete;

  // Trigger starts a refresh unless one runs or the last began within the
  // gap; returns whether it started one. Never blocks on a run.
  bool Trigger();

 private:
  Run run_;
  std::chrono::steady_clock::duration gap_;
  std::mutex mu_;
  bool running_ = false;
  bool started_once_ = false;
  std::chrono::steady_clock::time_point last_start_;
  std::jthread thread_;
};

// RefreshMetricasDashboard runs "SELECT refresh_metricas_dashboard()" on a
// connection of its own (not from the request pool) under `timeout`; a stop
// request cancels the statement.
utils::Status RefreshMetricasDashboard(const database::Config& cfg, std::chrono::seconds timeout,
                                       std::stop_token stop);

}  // namespace admin

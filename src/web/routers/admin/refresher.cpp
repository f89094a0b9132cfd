/*
 * Runs a refresh job on a background thread and provides the database call such a job can make.
 * Trigger claims the single slot under mu_ by setting running_ and the start time, then starts a
 * thread that calls run_ and clears running_ under the same mutex. Failures are only logged, as no
 * caller waits for them.
 */
#include "web/routers/admin/refresher.hpp"

#include <pqxx/pqxx>

#include "internal/utils/format.hpp"
#include "internal/utils/log.hpp"

namespace admin {

Refresher::Refresher(Run run, std::chrono::steady_clock::duration min_gap)
    : run_(std::move(run)), gap_(min_gap) {}

Refresher::~Refresher() {
  // The thread is moved out under the lock but joined after its release: a run's last step takes
  // mu_, so joining while holding it would deadlock.
  std::jthread t;
  {
    std::lock_guard lock(mu_);
    t = std::move(thread_);
  }
  // jthread's destructor requests stop and joins.
}

bool Refresher::Trigger() {
  std::lock_guard lock(mu_);
  auto now = std::chrono::steady_clock::now();
  if (running_) return false;
  // started_once_ is needed because a default last_start_ is the clock's epoch, which may lie
  // within the gap. Time counts from the start: with a 30 s gap, a run begun at 0 blocks calls
  // until 30.
  if (started_once_ && now - last_start_ < gap_) return false;
  running_ = true;
  started_once_ = true;
  last_start_ = now;
  // The previous run has finished (running_ was false): joining it is quick.
  if (thread_.joinable()) thread_.join();
  thread_ = std::jthread([this](std::stop_token stop) {
    utils::Status st = run_(stop);
    if (!st.ok()) utils::Logf("[admin] refresh_metricas_dashboard: %s", st.error().message.c_str());
    std::lock_guard lock(mu_);
    running_ = false;
  });
  return true;
}

utils::Status RefreshMetricasDashboard(const database::Config& cfg, std::chrono::seconds timeout,
                                       std::stop_token stop) {
  try {
    // DSN always carries a query part (sslmode).
    std::string conninfo =
        database::DSN(cfg) + utils::Format("&connect_timeout=%lld", static_cast<long long>(timeout.count()));
    pqxx::connection conn(conninfo);
    std::stop_callback cancel(stop, [&conn] {
      try {
        conn.cancel_query();
      } catch (...) {
      }
    });
    // A stop that came before the query had nothing to cancel, so it is caught here.
    if (stop.stop_requested()) return utils::Error("refresh cancelado");
    pqxx::nontransaction t(conn);
    // PostgreSQL reads a plain number as milliseconds: 30 s becomes 30000.
    t.exec("SET statement_timeout = " + std::to_string(timeout.count() * 1000));
    t.exec("SELECT refresh_metricas_dashboard()");
    return {};
  } catch (const std::exception& e) {
    auto err = database::ToError(e);
    if (!cfg.password.empty()) {
      for (size_t p; (p = err.message.find(cfg.password)) != std::string::npos;) err.message.replace(p, cfg.password.size(), "***");
    }
    return err;
  }
}

}  // namespace admin

#include "database/watchdog.hpp"

#include <libpq-fe.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>

namespace database {

namespace {
// Cancels in flight at once; beyond this the socket shut-down alone ends
// the wait (a cancel can take as long as a TCP connect to an unreachable
// server).
constexpr int kMaxCancelsInFlight = 16;
}  // namespace

namespace detail {

Dial::handle Dial::do_startconnect(handle orig) {
  raw = pqxx::connect_direct::do_startconnect(orig);
  return raw;
}

Dial::handle Dial::do_completeconnect(handle orig) {
  raw = pqxx::connect_direct::do_completeconnect(orig);
  return raw;
}

}  // namespace detail

Link::Link(const std::string& options) : detail::DialHolder(options), pqxx::connection_base(dial) {
  init();
  // A link that broke must fail, not come back silently without its session
  // settings (time zone, time-outs) or under a watchdog that no longer
  // knows its socket.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  inhibit_reactivation(true);
#pragma GCC diagnostic pop
  if (dial.raw != nullptr) cancel_ = std::shared_ptr<pg_cancel>(PQgetCancel(dial.raw), PQfreeCancel);
}

Link::~Link() { close(); }

Watchdog::Watchdog(Options opts) : opts_(opts) {
  thread_ = std::jthread([this](std::stop_token st) { Loop(st); });
}

Watchdog::~Watchdog() {
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
}

std::shared_ptr<Watchdog::Lease> Watchdog::Arm(Link& link, utils::Deadline deadline) {
  if (deadline.IsNever()) return nullptr;
  auto lease = std::make_shared<Lease>();
  lease->at_ = deadline.At();
  lease->cancel_ = link.Canceller();
  lease->fd_ = link.sock();
  {
    std::lock_guard lock(mu_);
    leases_.push_back(lease);
    ++changes_;
  }
  cv_.notify_one();
  return lease;
}

void Watchdog::Disarm(const std::shared_ptr<Lease>& lease) {
  if (!lease) return;
  std::lock_guard lock(mu_);
  auto it = std::find(leases_.begin(), leases_.end(), lease);
  if (it != leases_.end()) leases_.erase(it);
  ++changes_;
}

void Watchdog::Loop(std::stop_token stop) {
  std::unique_lock lock(mu_);
  while (!stop.stop_requested()) {
    auto next = Step(Clock::now());
    auto seen = changes_;
    auto changed = [&] { return changes_ != seen; };
    if (next == Clock::time_point::max()) {
      cv_.wait(lock, stop, changed);
    } else {
      cv_.wait_until(lock, stop, next, changed);
    }
  }
}

Watchdog::Clock::time_point Watchdog::Step(Clock::time_point now) {
  auto next = Clock::time_point::max();
  for (auto& l : leases_) {
    if (l->stage_ == 0) {
      if (now < l->at_) {
        next = std::min(next, l->at_);
        continue;
      }
      l->fired_.store(true);
      l->stage_ = 1;
      if (l->cancel_) SendCancel(l->cancel_);
    }
    if (l->stage_ == 1) {
      auto cut_at = l->at_ + (l->committing_.load() ? opts_.commit_grace : opts_.cut_after);
      if (now < cut_at) {
        next = std::min(next, cut_at);
        continue;
      }
      // The link is still borrowed (Disarm takes this mutex first), so the
      // descriptor is still its socket.
      if (l->fd_ >= 0) ::shutdown(l->fd_, SHUT_RDWR);
      l->stage_ = 2;
    }
  }
  return next;
}

void Watchdog::SendCancel(const std::shared_ptr<pg_cancel>& cancel) {
  if (cancels_->fetch_add(1) >= kMaxCancelsInFlight) {
    cancels_->fetch_sub(1);
    return;
  }
  // The thread owns what it uses (the cancel handle and the counter), so it
  // may outlive the link, the pool and this watchdog.
  std::thread([cancel, counter = cancels_] {
    std::array<char, 256> err{};
    (void)PQcancel(cancel.get(), err.data(), static_cast<int>(err.size()));
    counter->fetch_sub(1);
  }).detach();
}

}  // namespace database

#pragma once
// The pool's connections and the timer that ends their work when the
// borrower's time is up.
//
// Link is one PostgreSQL connection with what another thread needs to stop
// its work: the cancel handle (made on the connection's own thread when it
// opens, as libpq requires) and its socket. It never reconnects by itself: a
// broken link stays broken and the pool replaces it.
//
// Watchdog keeps the deadline of every borrowed link. When a deadline passes
// it asks the server to cancel the running statement (PQcancel, sent from a
// short-lived thread because it opens a connection of its own and may wait
// on the network). A link still borrowed `cut_after` later has its socket
// shut down, so the borrower stops waiting whatever the network or the server
// does; a commit in flight gets `commit_grace` instead, so that a commit the
// server is finishing is not turned into an unknown outcome. A link whose
// deadline fired is never reused: a late cancel must not reach the next
// borrower's statement.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <pqxx/pqxx>

#include "internal/utils/deadline.hpp"

extern "C" {
struct pg_cancel;
}

namespace database {

namespace detail {
// A direct connection that remembers libpq's handle once connected.
class Dial : public pqxx::connect_direct {
 public:
  explicit Dial(const std::string& opts) : pqxx::connect_direct(opts) {}
  handle do_startconnect(handle orig) override;
  handle do_completeconnect(handle orig) override;
  handle raw = nullptr;
};
// Constructed before the connection base that refers to it.
struct DialHolder {
  explicit DialHolder(const std::string& opts) : dial(opts) {}
  Dial dial;
};
}  // namespace detail

class Link : private detail::DialHolder, public pqxx::connection_base {
 public:
  // Connects (throws like pqxx::connection) with reactivation off.
  explicit Link(const std::string& options);
  ~Link();
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  // The cancel handle; shared because a cancel in flight may outlive the link.
  const std::shared_ptr<pg_cancel>& Canceller() const { return cancel_; }

 private:
  std::shared_ptr<pg_cancel> cancel_;
};

class Watchdog {
 public:
  using Clock = std::chrono::steady_clock;

  struct Options {
    std::chrono::milliseconds cut_after{250};
    std::chrono::milliseconds commit_grace{10000};
  };

  // One borrowed link's deadline, shared by the borrower and the watchdog.
  class Lease {
   public:
    // The deadline passed while the link was borrowed (a cancel went out).
    bool Fired() const { return fired_.load(); }
    // Marks a commit in flight (see the file comment).
    void SetCommitting(bool on) { committing_.store(on); }

   private:
    friend class Watchdog;
    Clock::time_point at_;
    std::shared_ptr<pg_cancel> cancel_;
    int fd_ = -1;
    int stage_ = 0;  // 0 armed, 1 cancel sent, 2 socket shut down (under the watchdog's mutex)
    std::atomic<bool> fired_{false};
    std::atomic<bool> committing_{false};
  };

  explicit Watchdog(Options opts);
  Watchdog() : Watchdog(Options{}) {}
  ~Watchdog();
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  // Arm starts watching a borrowed link; none for a deadline that never ends.
  std::shared_ptr<Lease> Arm(Link& link, utils::Deadline deadline);
  // Disarm stops watching; call it before the link is released or closed.
  void Disarm(const std::shared_ptr<Lease>& lease);

 private:
  void Loop(std::stop_token stop);
  // Acts on the leases that are due; returns when the next one is.
  Clock::time_point Step(Clock::time_point now);
  void SendCancel(const std::shared_ptr<pg_cancel>& cancel);

  Options opts_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::vector<std::shared_ptr<Lease>> leases_;
  unsigned long changes_ = 0;
  // Cancels in flight, bounded: each is a thread and a connection attempt.
  std::shared_ptr<std::atomic<int>> cancels_ = std::make_shared<std::atomic<int>>(0);
  std::jthread thread_;
};

}  // namespace database

#pragma once
// The worker pool runs blocking work (queries, Argon2id, outgoing HTTPS, SMTP)
// off the I/O threads. Tasks run in submission order.
//
// A pool keeps `threads` workers free to run tasks. A task that waits (for a
// row lock, an account's write permit, a hashing permit, a database
// connection) says so with a WaitScope; while it waits the pool does not
// count its thread as one of those workers, and starts another thread when
// queued work would otherwise have to wait behind it. So waiting requests
// never hold a worker that anything else needs. The extra threads are
// bounded by `spare` (beyond it, tasks queue as in a fixed pool) and end
// once they have been idle for a short while with the pool back at strength.
//
// A pool made with a per-key cap also shares its threads fairly between keys
// (client addresses): a task posted under a key waits while `per_key` tasks
// of that key run, and a task marked `flagged` (its address has a record of
// failed logins) runs only when no unflagged task can. Unkeyed tasks are
// never capped. The login lanes use this, with no spare threads, so that one
// address, or many failing ones, cannot hold every thread, and so that their
// queue (not a permit's wait) decides who hashes next.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace utils {

// Whose task it is, for a pool with a per-key cap. An empty key is never capped.
struct FairKey {
  std::string key;
  bool flagged = false;
};

class WorkerPool {
 public:
  // Extra threads a pool may start for tasks that wait, by default.
  static constexpr size_t kDefaultSpare = 128;

  // per_key 0: no cap, plain submission order.
  explicit WorkerPool(size_t threads, size_t spare = kDefaultSpare, int per_key = 0);
  ~WorkerPool();  // finishes queued tasks, then joins
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  void Post(std::function<void()> task);
  void Post(FairKey who, std::function<void()> task);
  // The number of workers kept free to run tasks.
  size_t Size() const { return target_; }
  // Tasks waiting for a thread.
  size_t Queued() const;
  // Threads alive now, and of them those inside a WaitScope (for tests).
  size_t Threads() const;
  size_t Waiting() const;

  // The process-wide pool, sized for blocking work (at least 8 threads).
  static WorkerPool& Shared();

  // Marks the calling thread as waiting for the scope's life. Outside a
  // pool's worker, and inside another scope of the same thread, it does
  // nothing. Create and destroy it on the same thread.
  class WaitScope {
   public:
    WaitScope();
    ~WaitScope();
    WaitScope(const WaitScope&) = delete;
    WaitScope& operator=(const WaitScope&) = delete;

   private:
    WorkerPool* pool_ = nullptr;
  };

 private:
  struct Job {
    FairKey who;
    std::function<void()> task;
  };
  using ThreadList = std::list<std::thread>;
  void Run(ThreadList::iterator self);
  // Holding mu_: takes the next job that may run now, if any.
  bool TakeRunnableLocked(Job& out);
  bool TakeFromLocked(std::deque<Job>& q, Job& out);
  // Holding mu_: a keyed job of `key` ended.
  void FinishedLocked(const std::string& key);
  size_t QueuedLocked() const { return queue_.size() + flagged_queue_.size(); }
  // Starts a thread when queued tasks outnumber idle threads and fewer than
  // target_ threads are free to run them (holding mu_).
  void GrowIfShortLocked();
  // More threads outside waits than target_ (holding mu_).
  bool SurplusLocked() const { return live_ - waiting_ > target_; }
  void EnterWait();
  void LeaveWait();

  const size_t target_;
  const size_t cap_;
  const int per_key_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::condition_variable done_cv_;
  std::deque<Job> queue_;                         // unflagged, in submission order
  std::deque<Job> flagged_queue_;                 // flagged, in submission order
  std::unordered_map<std::string, int> running_;  // keyed tasks running, per key
  bool stopping_ = false;
  size_t live_ = 0;
  size_t idle_ = 0;
  size_t waiting_ = 0;
  ThreadList threads_;
  std::vector<std::thread> finished_;  // ended threads not yet joined
};

// The settings of the login lanes (tunnel and panel), read once from the
// environment: LUMO_LOGIN_PER_ADDRESS, password checks of one client address
// running at once (default 2); LUMO_LOGIN_QUEUE_MAX, tunnel logins waiting for
// a check (default 1024; past it a login is told the server is busy).
struct LoginLaneSettings {
  int per_address = 2;
  size_t queue_max = 1024;
};
const LoginLaneSettings& LoginLanes();

// Who asks for a hash. Tunnel logins and the panels each own a share of the
// hashing permits, so a flood of logins on one side never keeps the other
// from its own share.
enum class HashSide { kPanel = 0, kTunnel = 1 };

// Every Argon2id run costs 64 MiB: at most about half the cores hash at once
// (each run uses two), that total split between the two sides (at least one
// permit each). A side borrows the permits the other leaves idle and the
// owner gets them back first: an owner waits at most for the next permit
// given back (one hash), never behind the borrowers' queue (see
// utils::LendingPermits). Hold a HashPermit for the duration of one hash.
class HashPermit {
 public:
  explicit HashPermit(HashSide side);
  // Waits at most until `until`; held() tells whether the permit came.
  HashPermit(HashSide side, std::chrono::steady_clock::time_point until);
  ~HashPermit();
  HashPermit(const HashPermit&) = delete;
  HashPermit& operator=(const HashPermit&) = delete;
  bool held() const { return held_; }

  // The permits a side owns (its guaranteed share).
  static size_t Capacity(HashSide side);
  // All permits: the most one side may hold while the other's are idle.
  static size_t Total();
  // Permits a side holds now, and its callers waiting for one (for tests).
  static size_t Held(HashSide side);
  static size_t Waiting(HashSide side);

 private:
  HashSide side_;
  bool held_ = true;
};

}  // namespace utils

#pragma once
// The worker pool runs blocking work (queries, Argon2id, outgoing HTTPS, SMTP)
// off the I/O threads. Tasks run in submission order on a fixed set of threads.
//
// A pool made with a per-key cap also shares its threads fairly between keys
// (client addresses): a task posted under a key waits while `per_key` tasks
// of that key run, and a task marked `flagged` (its address has a record of
// failed logins) runs only when no unflagged task can. Unkeyed tasks are
// never capped. The login lanes use this so that one address, or many
// failing ones, cannot hold every thread.
#include <chrono>
#include <string>
#include <unordered_map>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace utils {

// Whose task it is, for a pool with a per-key cap. An empty key is never capped.
struct FairKey {
  std::string key;
  bool flagged = false;
};

class WorkerPool {
 public:
  // per_key 0: no cap, plain submission order.
  explicit WorkerPool(size_t threads, int per_key = 0);
  ~WorkerPool();  // finishes queued tasks, then joins
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  void Post(std::function<void()> task);
  void Post(FairKey who, std::function<void()> task);
  size_t Size() const { return threads_.size(); }
  // Tasks waiting for a thread.
  size_t Queued() const;

  // The process-wide pool, sized for blocking work (at least 8 threads).
  static WorkerPool& Shared();

 private:
  struct Job {
    FairKey who;
    std::function<void()> task;
  };
  void Run();
  // Under mu_: takes the next job that may run now, if any.
  bool TakeRunnable(Job& out);
  bool TakeFrom(std::deque<Job>& q, Job& out);
  void Finished(const std::string& key);

  const int per_key_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Job> queue_;          // unflagged, in submission order
  std::deque<Job> flagged_queue_;  // flagged, in submission order
  std::unordered_map<std::string, int> running_;  // keyed tasks running, per key
  bool stopping_ = false;
  std::vector<std::thread> threads_;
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

// Who asks for a hash. Tunnel logins and the panels draw on separate
// permits, so a flood of logins on one side never delays the other.
enum class HashSide { kPanel, kTunnel };

// Every Argon2id run costs tens of MiB: at most about half the cores hash at
// once, that share split between the two sides (at least one permit each).
// Hold a HashPermit for the duration of one hash.
class HashPermit {
 public:
  explicit HashPermit(HashSide side);
  // Waits at most until `until`; held() tells whether the permit came.
  HashPermit(HashSide side, std::chrono::steady_clock::time_point until);
  ~HashPermit();
  HashPermit(const HashPermit&) = delete;
  HashPermit& operator=(const HashPermit&) = delete;
  bool held() const { return held_; }

  // How many permits the side has.
  static size_t Capacity(HashSide side);

 private:
  HashSide side_;
  bool held_ = true;
};

}  // namespace utils

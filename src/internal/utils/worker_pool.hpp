#pragma once
// The worker pool runs blocking work (queries, Argon2id, outgoing HTTPS, SMTP)
// off the I/O threads. Tasks run in submission order on a fixed set of threads.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace utils {

class WorkerPool {
 public:
  explicit WorkerPool(size_t threads);
  ~WorkerPool();  // finishes queued tasks, then joins
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  void Post(std::function<void()> task);
  size_t Size() const { return threads_.size(); }

  // The process-wide pool, sized for blocking work (at least 8 threads).
  static WorkerPool& Shared();

 private:
  void Run();
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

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

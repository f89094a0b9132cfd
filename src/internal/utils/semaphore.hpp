#pragma once
// A counting semaphore on a mutex and a condition variable.
//
// std::counting_semaphore in the libstdc++ we build with can lose a wake-up
// under contention (release skips the notify while another thread's failed
// compare-exchange is about to sleep), leaving a waiter asleep beside a free
// permit. This one pays a lock per call and never loses a release.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace utils {

class Semaphore {
 public:
  explicit Semaphore(std::ptrdiff_t initial) : count_(initial) {}
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  void acquire() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return count_ > 0; });
    --count_;
  }

  // False when the deadline came first; nothing is taken then.
  bool try_acquire_until(std::chrono::steady_clock::time_point until) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_until(lock, until, [this] { return count_ > 0; })) return false;
    --count_;
    return true;
  }

  void release() {
    {
      std::lock_guard lock(mu_);
      ++count_;
    }
    cv_.notify_one();
  }

  std::ptrdiff_t available() const {
    std::lock_guard lock(mu_);
    return count_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::ptrdiff_t count_;
};

}  // namespace utils

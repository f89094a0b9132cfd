#include "internal/utils/worker_pool.hpp"

#include <algorithm>

#include "internal/utils/guard.hpp"
#include "internal/utils/no_destructor.hpp"
#include "internal/utils/semaphore.hpp"

namespace utils {

WorkerPool::WorkerPool(size_t threads) {
  threads = std::max<size_t>(threads, 1);
  threads_.reserve(threads);
  for (size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { Run(); });
}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  for (auto& t : threads_) t.join();
}

void WorkerPool::Post(std::function<void()> task) {
  {
    std::lock_guard lock(mu_);
    queue_.push_back(std::move(task));
  }
  cv_.notify_one();
}

void WorkerPool::Run() {
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return;
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    // A task that throws loses its own work only; the worker goes on.
    try {
      task();
    } catch (...) {
      LogException("worker", std::current_exception());
    }
  }
}

WorkerPool& WorkerPool::Shared() {
  // Never destroyed: detached work may still post during process exit.
  static NoDestructor<WorkerPool> pool(std::max<size_t>(std::thread::hardware_concurrency() * 2, 8));
  return pool.get();
}

namespace {

// Half the cores (at least two) hash at once: the tunnel gets half of that
// share, the panels the rest.
std::ptrdiff_t SideCapacity(HashSide side) {
  const std::ptrdiff_t total = std::max(2u, std::thread::hardware_concurrency() / 2);
  const std::ptrdiff_t tunnel = std::max<std::ptrdiff_t>(1, total / 2);
  return side == HashSide::kTunnel ? tunnel : std::max<std::ptrdiff_t>(1, total - tunnel);
}

Semaphore& HashSemaphore(HashSide side) {
  static Semaphore panel(SideCapacity(HashSide::kPanel));
  static Semaphore tunnel(SideCapacity(HashSide::kTunnel));
  return side == HashSide::kTunnel ? tunnel : panel;
}

}  // namespace

HashPermit::HashPermit(HashSide side) : side_(side) { HashSemaphore(side_).acquire(); }
HashPermit::HashPermit(HashSide side, std::chrono::steady_clock::time_point until)
    : side_(side), held_(HashSemaphore(side_).try_acquire_until(until)) {}
HashPermit::~HashPermit() {
  if (held_) HashSemaphore(side_).release();
}

size_t HashPermit::Capacity(HashSide side) { return static_cast<size_t>(SideCapacity(side)); }

}  // namespace utils

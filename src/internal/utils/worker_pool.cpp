#include "internal/utils/worker_pool.hpp"

#include <algorithm>
#include <cstdlib>

#include "internal/utils/guard.hpp"
#include "internal/utils/no_destructor.hpp"
#include "internal/utils/semaphore.hpp"

namespace utils {

WorkerPool::WorkerPool(size_t threads, int per_key) : per_key_(std::max(per_key, 0)) {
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

void WorkerPool::Post(std::function<void()> task) { Post(FairKey{}, std::move(task)); }

void WorkerPool::Post(FairKey who, std::function<void()> task) {
  {
    std::lock_guard lock(mu_);
    auto& q = who.flagged ? flagged_queue_ : queue_;
    q.push_back(Job{std::move(who), std::move(task)});
  }
  cv_.notify_one();
}

size_t WorkerPool::Queued() const {
  std::lock_guard lock(mu_);
  return queue_.size() + flagged_queue_.size();
}

bool WorkerPool::TakeFrom(std::deque<Job>& q, Job& out) {
  for (auto it = q.begin(); it != q.end(); ++it) {
    const std::string& key = it->who.key;
    if (per_key_ > 0 && !key.empty() && !stopping_) {
      auto r = running_.find(key);
      if (r != running_.end() && r->second >= per_key_) continue;
    }
    out = std::move(*it);
    q.erase(it);
    if (per_key_ > 0 && !out.who.key.empty()) ++running_[out.who.key];
    return true;
  }
  return false;
}

bool WorkerPool::TakeRunnable(Job& out) { return TakeFrom(queue_, out) || TakeFrom(flagged_queue_, out); }

void WorkerPool::Finished(const std::string& key) {
  if (per_key_ == 0 || key.empty()) return;
  {
    std::lock_guard lock(mu_);
    auto r = running_.find(key);
    if (r != running_.end() && --r->second <= 0) running_.erase(r);
  }
  // A task of this key may have been waiting behind the cap.
  cv_.notify_all();
}

void WorkerPool::Run() {
  for (;;) {
    Job job;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return TakeRunnable(job) || (stopping_ && queue_.empty() && flagged_queue_.empty()); });
      if (!job.task) return;
    }
    // A task that throws loses its own work only; the worker goes on.
    try {
      job.task();
    } catch (...) {
      LogException("worker", std::current_exception());
    }
    Finished(job.who.key);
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

size_t EnvNumber(const char* name, size_t fallback, size_t lo, size_t hi) {
  const char* v = std::getenv(name);
  if (!v || !*v) return fallback;
  char* end = nullptr;
  unsigned long long n = std::strtoull(v, &end, 10);
  if (*end != '\0' || n < lo || n > hi) return fallback;
  return static_cast<size_t>(n);
}

}  // namespace

const LoginLaneSettings& LoginLanes() {
  static const LoginLaneSettings s = [] {
    LoginLaneSettings out;
    out.per_address = static_cast<int>(EnvNumber("LUMO_LOGIN_PER_ADDRESS", 2, 1, 64));
    out.queue_max = EnvNumber("LUMO_LOGIN_QUEUE_MAX", 1024, 16, 1 << 20);
    return out;
  }();
  return s;
}

HashPermit::HashPermit(HashSide side) : side_(side) { HashSemaphore(side_).acquire(); }
HashPermit::HashPermit(HashSide side, std::chrono::steady_clock::time_point until)
    : side_(side), held_(HashSemaphore(side_).try_acquire_until(until)) {}
HashPermit::~HashPermit() {
  if (held_) HashSemaphore(side_).release();
}

size_t HashPermit::Capacity(HashSide side) { return static_cast<size_t>(SideCapacity(side)); }

}  // namespace utils

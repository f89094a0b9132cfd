#include "internal/utils/worker_pool.hpp"

#include <algorithm>

#include "internal/utils/guard.hpp"
#include "internal/utils/no_destructor.hpp"
#include "internal/utils/semaphore.hpp"
#include "internal/utils/trouble.hpp"

namespace utils {

namespace {

// How long an extra thread stays idle before it ends.
constexpr auto kSpareLinger = std::chrono::seconds(2);

// The pool whose worker the calling thread is, and how deep it is in
// wait scopes.
thread_local WorkerPool* current_pool = nullptr;
thread_local int wait_depth = 0;

}  // namespace

WorkerPool::WorkerPool(size_t threads, size_t spare)
    : target_(std::max<size_t>(threads, 1)), cap_(target_ + spare) {
  std::lock_guard lock(mu_);
  for (size_t i = 0; i < target_; ++i) {
    auto it = threads_.emplace(threads_.end());
    ++live_;
    *it = std::thread([this, it] { Run(it); });
  }
}

WorkerPool::~WorkerPool() {
  std::unique_lock lock(mu_);
  stopping_ = true;
  cv_.notify_all();
  done_cv_.wait(lock, [this] { return live_ == 0; });
  std::vector<std::thread> ended = std::move(finished_);
  lock.unlock();
  for (auto& t : ended) t.join();
}

void WorkerPool::Post(std::function<void()> task) {
  {
    std::lock_guard lock(mu_);
    queue_.push_back(std::move(task));
    GrowIfShortLocked();
  }
  cv_.notify_one();
}

size_t WorkerPool::Threads() const {
  std::lock_guard lock(mu_);
  return live_;
}

size_t WorkerPool::Waiting() const {
  std::lock_guard lock(mu_);
  return waiting_;
}

void WorkerPool::GrowIfShortLocked() {
  if (stopping_ || queue_.size() <= idle_ || live_ - waiting_ >= target_ || live_ >= cap_) return;
  // Ended threads are joined here, by whoever starts the next one.
  for (auto& t : finished_) t.join();
  finished_.clear();
  auto it = threads_.emplace(threads_.end());
  ++live_;
  // The new thread takes mu_ before it looks at `it`: the handle is in
  // place by then.
  *it = std::thread([this, it] { Run(it); });
}

void WorkerPool::EnterWait() {
  std::lock_guard lock(mu_);
  ++waiting_;
  GrowIfShortLocked();
}

void WorkerPool::LeaveWait() {
  std::lock_guard lock(mu_);
  --waiting_;
}

void WorkerPool::Run(ThreadList::iterator self) {
  current_pool = this;
  std::unique_lock lock(mu_);
  for (;;) {
    ++idle_;
    bool leave = false;
    while (queue_.empty() && !stopping_ && !leave) {
      if (SurplusLocked()) {
        leave = !cv_.wait_for(lock, kSpareLinger, [this] { return !queue_.empty() || stopping_; }) &&
                SurplusLocked();
      } else {
        cv_.wait(lock);
      }
    }
    --idle_;
    if (leave || queue_.empty()) break;  // surplus, or stopping with nothing left
    std::function<void()> task = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    // A task that throws loses its own work only; the worker goes on.
    try {
      task();
    } catch (...) {
      LogException("worker", std::current_exception());
    }
    task = nullptr;
    lock.lock();
  }
  --live_;
  finished_.push_back(std::move(*self));
  threads_.erase(self);
  done_cv_.notify_all();
}

WorkerPool::WaitScope::WaitScope() {
  if (current_pool == nullptr || wait_depth++ > 0) return;
  pool_ = current_pool;
  pool_->EnterWait();
}

WorkerPool::WaitScope::~WaitScope() {
  if (current_pool == nullptr) return;
  --wait_depth;
  if (pool_ != nullptr) pool_->LeaveWait();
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

// The wait for a permit is a wait: the worker is not counted meanwhile.
HashPermit::HashPermit(HashSide side) : side_(side) {
  WorkerPool::WaitScope waiting;
  HashSemaphore(side_).acquire();
}
HashPermit::HashPermit(HashSide side, std::chrono::steady_clock::time_point until) : side_(side) {
  WorkerPool::WaitScope waiting;
  held_ = HashSemaphore(side_).try_acquire_until(until);
  if (!held_) NoteTrouble(Trouble::kTimeout);
}
HashPermit::~HashPermit() {
  if (held_) HashSemaphore(side_).release();
}

size_t HashPermit::Capacity(HashSide side) { return static_cast<size_t>(SideCapacity(side)); }

}  // namespace utils

#include "internal/utils/worker_pool.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>

#include "internal/utils/guard.hpp"
#include "internal/utils/no_destructor.hpp"
#include "internal/utils/lending_permits.hpp"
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

WorkerPool::WorkerPool(size_t threads, size_t spare, int per_key)
    : target_(std::max<size_t>(threads, 1)), cap_(target_ + spare), per_key_(std::max(per_key, 0)) {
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

void WorkerPool::Post(std::function<void()> task) { Post(FairKey{}, std::move(task)); }

void WorkerPool::Post(FairKey who, std::function<void()> task) {
  {
    std::lock_guard lock(mu_);
    auto& q = who.flagged ? flagged_queue_ : queue_;
    q.push_back(Job{std::move(who), std::move(task)});
    GrowIfShortLocked();
  }
  cv_.notify_one();
}

size_t WorkerPool::Queued() const {
  std::lock_guard lock(mu_);
  return QueuedLocked();
}

size_t WorkerPool::Threads() const {
  std::lock_guard lock(mu_);
  return live_;
}

size_t WorkerPool::Waiting() const {
  std::lock_guard lock(mu_);
  return waiting_;
}

bool WorkerPool::TakeFromLocked(std::deque<Job>& q, Job& out) {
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

bool WorkerPool::TakeRunnableLocked(Job& out) {
  return TakeFromLocked(queue_, out) || TakeFromLocked(flagged_queue_, out);
}

void WorkerPool::FinishedLocked(const std::string& key) {
  if (per_key_ == 0 || key.empty()) return;
  auto r = running_.find(key);
  if (r != running_.end() && --r->second <= 0) running_.erase(r);
  // A task of this key may have been waiting behind the cap.
  cv_.notify_all();
}

void WorkerPool::GrowIfShortLocked() {
  if (stopping_ || QueuedLocked() <= idle_ || live_ - waiting_ >= target_ || live_ >= cap_) return;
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
    Job job;
    bool got = false;
    bool leave = false;
    for (;;) {
      got = TakeRunnableLocked(job);
      if (got || leave) break;
      if (stopping_ && QueuedLocked() == 0) break;
      if (SurplusLocked()) {
        leave = cv_.wait_for(lock, kSpareLinger) == std::cv_status::timeout && SurplusLocked();
      } else {
        cv_.wait(lock);
      }
    }
    --idle_;
    if (!got) break;  // surplus, or stopping with nothing left
    lock.unlock();
    // A task that throws loses its own work only; the worker goes on.
    try {
      job.task();
    } catch (...) {
      LogException("worker", std::current_exception());
    }
    job.task = nullptr;
    lock.lock();
    FinishedLocked(job.who.key);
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

// Half the cores (at least two) hash at once: each side owns half of that
// total (at least one permit each) and borrows what the other leaves idle.
// Each hash runs on two lanes, so the total keeps every core busy, and its
// 64 MiB each bound the hashing memory whoever holds the permits.
std::array<int, 2> SideShares() {
  const int total = static_cast<int>(std::max(2u, std::thread::hardware_concurrency() / 2));
  const int tunnel = std::max(1, total / 2);
  std::array<int, 2> shares{};
  shares[static_cast<int>(HashSide::kTunnel)] = tunnel;
  shares[static_cast<int>(HashSide::kPanel)] = std::max(1, total - tunnel);
  return shares;
}

LendingPermits& HashPermits() {
  static NoDestructor<LendingPermits> permits(SideShares());
  return permits.get();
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

// The wait for a permit is a wait: the worker is not counted meanwhile.
HashPermit::HashPermit(HashSide side) : side_(side) {
  WorkerPool::WaitScope waiting;
  HashPermits().Acquire(static_cast<int>(side_));
}
HashPermit::HashPermit(HashSide side, std::chrono::steady_clock::time_point until) : side_(side) {
  WorkerPool::WaitScope waiting;
  held_ = HashPermits().Acquire(static_cast<int>(side_), until);
  if (!held_) NoteTrouble(Trouble::kTimeout);
}
HashPermit::~HashPermit() {
  if (held_) HashPermits().Release(static_cast<int>(side_));
}

size_t HashPermit::Capacity(HashSide side) { return static_cast<size_t>(HashPermits().Share(static_cast<int>(side))); }
size_t HashPermit::Total() { return static_cast<size_t>(HashPermits().Total()); }
size_t HashPermit::Held(HashSide side) { return static_cast<size_t>(HashPermits().Held(static_cast<int>(side))); }
size_t HashPermit::Waiting(HashSide side) {
  return static_cast<size_t>(HashPermits().Waiting(static_cast<int>(side)));
}

}  // namespace utils

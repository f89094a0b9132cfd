/*
 * Counts holders and waiters per key in one map under one mutex, with one condition variable for
 * every key. Acquire hands out a Permit whose destructor calls Release, so the KeyedPermits object
 * must outlive its permits.
 */
#include "internal/utils/keyed_permits.hpp"

#include <algorithm>

#include "internal/utils/worker_pool.hpp"

namespace utils {

KeyedPermits::KeyedPermits(int per_key, int queue_per_key)
    : per_key_(std::max(per_key, 1)), queue_per_key_(std::max(queue_per_key, 0)) {}

KeyedPermits::Permit::~Permit() {
  if (owner_ != nullptr) owner_->Release(key_);
}

std::optional<KeyedPermits::Permit> KeyedPermits::Acquire(const std::string& key, Deadline deadline) {
  std::unique_lock lock(mu_);
  Entry& e = keys_[key];
  if (e.holding < per_key_) {
    ++e.holding;
    return Permit(this, key);
  }
  // Reached only with holding at per_key_, which is at least 1, so refusing here leaves no empty
  // entry behind.
  if (e.waiting >= queue_per_key_) return std::nullopt;
  ++e.waiting;
  // The entry stays in the map while this caller waits (waiting > 0), so the
  // reference stays valid across the waits.
  auto free = [&] { return e.holding < per_key_; };
  WorkerPool::WaitScope waiting;
  bool got = deadline.IsNever() ? (cv_.wait(lock, free), true) : cv_.wait_until(lock, deadline.At(), free);
  --e.waiting;
  if (!got) {
    // The last one out removes the entry, here as in Release.
    if (e.holding == 0 && e.waiting == 0) keys_.erase(key);
    return std::nullopt;
  }
  ++e.holding;
  return Permit(this, key);
}

void KeyedPermits::Release(const std::string& key) {
  {
    std::lock_guard lock(mu_);
    auto it = keys_.find(key);
    if (it == keys_.end()) return;
    --it->second.holding;
    if (it->second.holding == 0 && it->second.waiting == 0) keys_.erase(it);
  }
  // Waiters of all keys share cv_, so waking just one could pick a key that is still full and
  // leave the right waiter asleep.
  cv_.notify_all();
}

int KeyedPermits::Waiting(const std::string& key) const {
  std::lock_guard lock(mu_);
  auto it = keys_.find(key);
  return it == keys_.end() ? 0 : it->second.waiting;
}

size_t KeyedPermits::Keys() const {
  std::lock_guard lock(mu_);
  return keys_.size();
}

}  // namespace utils

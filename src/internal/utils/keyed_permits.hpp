#pragma once
// KeyedPermits bounds how much of a shared resource one key (an account) may
// hold: at most `per_key` holders at once, and at most `queue_per_key` more
// waiting for their turn. Entries exist only while a key has holders or
// waiters, so the table never holds more keys than there are callers.
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "internal/utils/deadline.hpp"

namespace utils {

class KeyedPermits {
 public:
  KeyedPermits(int per_key, int queue_per_key);
  KeyedPermits(const KeyedPermits&) = delete;
  KeyedPermits& operator=(const KeyedPermits&) = delete;

  // One permit; given back when destroyed.
  class Permit {
   public:
    Permit(Permit&& o) noexcept : owner_(o.owner_), key_(std::move(o.key_)) { o.owner_ = nullptr; }
    Permit& operator=(Permit&&) = delete;
    ~Permit();
    const std::string& key() const { return key_; }

   private:
    friend class KeyedPermits;
    Permit(KeyedPermits* owner, std::string key) : owner_(owner), key_(std::move(key)) {}
    KeyedPermits* owner_;
    std::string key_;
  };

  // Acquire waits for a permit of the key until the deadline; none when the
  // deadline passed first or, at once, when the key's queue is already full.
  std::optional<Permit> Acquire(const std::string& key, Deadline deadline);

  // Keys with holders or waiters, and the waiters of one key (for tests).
  size_t Keys() const;
  int Waiting(const std::string& key) const;

 private:
  struct Entry {
    int holding = 0;
    int waiting = 0;
  };
  void Release(const std::string& key);

  const int per_key_;
  const int queue_per_key_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::unordered_map<std::string, Entry> keys_;
};

}  // namespace utils

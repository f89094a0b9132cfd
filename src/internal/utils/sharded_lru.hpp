#pragma once
// A bounded map from text keys to shared entries for per-address (or
// per-account) state kept by many threads at once: the rate limiter's
// windows and lockouts, the counts of repeated log lines.
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <vector>

namespace utils {

// A map from text keys to entries, split into shards by the key's hash,
// each behind its own reader-writer lock: requests of different addresses
// rarely meet on a lock, and no request takes a process-wide one. Each
// shard holds at most its share of the cap; a new key in a full shard
// evicts the shard's least recently used entry.
template <class V>
class ShardedLru {
 public:
  explicit ShardedLru(size_t max_keys)
      : shards_(std::clamp<size_t>(max_keys / 256, 1, kMaxShards)),
        per_shard_(std::max<size_t>(1, max_keys / shards_.size())) {}

  std::shared_ptr<V> Find(const std::string& key) const {
    const Shard& sh = ShardFor(key);
    std::shared_lock lock(sh.mu);
    auto it = sh.map.find(key);
    if (it == sh.map.end()) return nullptr;
    it->second.used.store(Tick(), std::memory_order_relaxed);
    return it->second.value;
  }
  // The entry for the key, created empty when absent (atomically: two
  // callers of a new key share one entry).
  std::shared_ptr<V> GetOrCreate(const std::string& key) {
    Shard& sh = ShardFor(key);
    std::unique_lock lock(sh.mu);
    auto it = sh.map.find(key);
    if (it == sh.map.end()) {
      if (sh.map.size() >= per_shard_) EvictOldest(sh);
      it = sh.map.try_emplace(key).first;
      it->second.value = std::make_shared<V>();
      size_.fetch_add(1, std::memory_order_relaxed);
    }
    it->second.used.store(Tick(), std::memory_order_relaxed);
    return it->second.value;
  }
  // Removes the entries for which drop(entry), or drop(key, entry), is true
  // (called under the shard's lock).
  template <class Drop>
  void EraseIf(Drop&& drop) {
    for (Shard& sh : shards_) {
      std::unique_lock lock(sh.mu);
      for (auto it = sh.map.begin(); it != sh.map.end();) {
        bool dropped;
        if constexpr (std::is_invocable_v<Drop&, const std::string&, V&>) {
          dropped = drop(it->first, *it->second.value);
        } else {
          dropped = drop(*it->second.value);
        }
        if (dropped) {
          it = sh.map.erase(it);
          size_.fetch_sub(1, std::memory_order_relaxed);
        } else {
          ++it;
        }
      }
    }
  }
  size_t Size() const { return size_.load(std::memory_order_relaxed); }
  size_t Capacity() const { return per_shard_ * shards_.size(); }

 private:
  struct Slot {
    std::shared_ptr<V> value;
    mutable std::atomic<uint64_t> used{0};  // tick of the last use
  };
  struct Shard {
    mutable std::shared_mutex mu;
    std::unordered_map<std::string, Slot> map;
  };
  static constexpr size_t kMaxShards = 64;
  static constexpr size_t kEvictSample = 16;

  uint64_t Tick() const { return clock_.fetch_add(1, std::memory_order_relaxed); }
  // Under the shard's exclusive lock. A shard of at most kEvictSample
  // entries loses its least recently used one; a larger shard the least
  // recently used of kEvictSample entries read from a bucket picked by
  // the clock. A full scan of a large shard on every new key would make a
  // flood of new addresses (every request of a proxy's many clients)
  // spend its time here, under the shard's lock.
  void EvictOldest(Shard& sh) {
    using It = typename std::unordered_map<std::string, Slot>::iterator;
    It oldest = sh.map.end();
    auto consider = [&](It it) {
      if (oldest == sh.map.end() ||
          it->second.used.load(std::memory_order_relaxed) < oldest->second.used.load(std::memory_order_relaxed)) {
        oldest = it;
      }
    };
    if (sh.map.size() <= kEvictSample) {
      for (auto it = sh.map.begin(); it != sh.map.end(); ++it) consider(it);
    } else {
      const size_t buckets = sh.map.bucket_count();
      size_t seen = 0;
      for (size_t b = Tick() % buckets, n = 0; seen < kEvictSample && n < buckets; b = (b + 1) % buckets, ++n) {
        for (auto local = sh.map.begin(b); local != sh.map.end(b) && seen < kEvictSample; ++local, ++seen) {
          consider(sh.map.find(local->first));
        }
      }
    }
    if (oldest == sh.map.end()) return;
    sh.map.erase(oldest);
    size_.fetch_sub(1, std::memory_order_relaxed);
  }
  Shard& ShardFor(const std::string& key) { return shards_[std::hash<std::string>{}(key) % shards_.size()]; }
  const Shard& ShardFor(const std::string& key) const {
    return shards_[std::hash<std::string>{}(key) % shards_.size()];
  }

  std::vector<Shard> shards_;
  size_t per_shard_;
  std::atomic<size_t> size_{0};
  mutable std::atomic<uint64_t> clock_{1};
};

}  // namespace utils

#pragma once
// The SSH login lockout per client IP: 10 counted failures lock the IP for
// 15 minutes; a success clears it. 32 shards, each a reader-writer lock over
// a map of per-IP states with their own locks (order: shard, then state).
#include <chrono>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>

namespace proxy {

struct SSHIPState {
  std::mutex mu;
  int failures = 0;
  std::chrono::system_clock::time_point lockedUntil{};  // zero: not locked
};

class LoginLockout {
 public:
  explicit LoginLockout(int threshold = 10, std::chrono::minutes lock = std::chrono::minutes(15));

  std::shared_ptr<SSHIPState> GetState(const std::string& ip);
  bool CheckAllowed(const std::string& ip);
  void RecordFailure(const std::string& ip);
  void RecordSuccess(const std::string& ip);
  // Drops the states with no failures and no running lock.
  void Cleanup();
  std::size_t Size() const;

 private:
  struct Shard {
    mutable std::shared_mutex mu;
    std::unordered_map<std::string, std::shared_ptr<SSHIPState>> map;
  };
  Shard& ShardFor(const std::string& ip);
  int threshold_;
  std::chrono::minutes lock_;
  Shard shards_[32];
};

// The process's lockout table; the first call also starts its clean-up
// task (every 30 minutes).
LoginLockout& GetLockout();

// "15m0s"-style duration text.
std::string DurationText(std::chrono::seconds d);

}  // namespace proxy

#pragma once
// The SSH login lockout per client IP: 10 counted failures lock the IP for
// 15 minutes; a success clears it. 32 shards, each a reader-writer lock over
// a map of per-IP states with their own locks (order: shard, then state).
//
// An attempt is taken when it starts, before its password is hashed: while
// the failures already counted plus the attempts still running reach the
// threshold, a new attempt of that address must wait, so parallel attempts
// from one address never run more checks than the threshold.
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>

namespace proxy {

struct SSHIPState {
  std::mutex mu;
  int failures = 0;
  int in_flight = 0;  // attempts taken and not yet settled
  std::chrono::system_clock::time_point lockedUntil{};  // zero: not locked
};

class LoginLockout {
 public:
  explicit LoginLockout(int threshold = 10, std::chrono::minutes lock = std::chrono::minutes(15));

  // One attempt of an address, taken by Begin. Settle it with Fail or
  // Succeed; one dropped unsettled (its check could not run) counts nothing.
  class Attempt {
   public:
    Attempt(Attempt&& o) noexcept : owner_(o.owner_), ip_(std::move(o.ip_)), st_(std::move(o.st_)) { o.owner_ = nullptr; }
    Attempt& operator=(Attempt&&) = delete;
    ~Attempt();
    void Fail();
    void Succeed();
    const std::string& ip() const { return ip_; }

   private:
    friend class LoginLockout;
    Attempt(LoginLockout* owner, std::string ip, std::shared_ptr<SSHIPState> st)
        : owner_(owner), ip_(std::move(ip)), st_(std::move(st)) {}
    LoginLockout* owner_;
    std::string ip_;
    std::shared_ptr<SSHIPState> st_;
  };

  enum class Start {
    kGo,      // the attempt is taken
    kLocked,  // the address is locked
    kWait,    // the attempts running may still lock it: try again shortly
  };
  struct Begun {
    Start start = Start::kLocked;
    bool flagged = false;  // the address has counted failures
    std::optional<Attempt> attempt;
  };
  Begun Begin(const std::string& ip);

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
  // Under st.mu: one more failure, locking at the threshold.
  void CountFailure(SSHIPState& st, const std::string& ip);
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

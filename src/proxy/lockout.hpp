#pragma once
// The SSH login lockout per client IP: 10 counted failures lock the IP for
// 15 minutes; a success clears it. 32 shards, each a reader-writer lock over
// a map of per-IP states with their own locks (order: shard, then state).
//
// It counts guesses, not repeats. Many customers share one address (carrier
// NAT), and an app with a stale saved password retries the same pair every
// few seconds: a failure whose login and password were already counted for
// the address is not counted again, and a correct password refused because
// the account is expired, inactive or removed counts once per login. The
// address keeps keyed digests of what it counted (HMAC-SHA256 under a key
// drawn at start, cut to 64 bits; never a password), at most twice the
// threshold of them, the oldest forgotten first.
//
// An attempt is taken when it starts, before its password is hashed: while
// the failures already counted plus the attempts still running reach the
// threshold, a new attempt of that address must wait, so parallel attempts
// from one address never run more checks than the threshold. Only a pair
// already counted goes without a place (its failure can never count again);
// one that may still count holds a place until settled, also when a
// parallel attempt of the same pair is running.
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace proxy {

// A keyed digest of what a failure counted: a login and password pair, or
// a login whose account was refused.
using FailureDigest = std::uint64_t;

struct SSHIPState {
  std::mutex mu;
  int failures = 0;
  int in_flight = 0;  // attempts taken with a place and not yet settled
  std::chrono::system_clock::time_point lockedUntil{};  // zero: not locked
  std::vector<FailureDigest> counted;  // oldest first, at most twice the threshold
};

class LoginLockout {
 public:
  explicit LoginLockout(int threshold = 10, std::chrono::minutes lock = std::chrono::minutes(15));

  // One attempt of an address, taken by Begin. Settle it with Fail,
  // FailAccount or Succeed; one dropped unsettled (its check could not run)
  // counts nothing.
  class Attempt {
   public:
    Attempt(Attempt&& o) noexcept
        : owner_(o.owner_), ip_(std::move(o.ip_)), st_(std::move(o.st_)), pair_(o.pair_), account_(o.account_),
          holds_place_(o.holds_place_) {
      o.owner_ = nullptr;
    }
    Attempt& operator=(Attempt&&) = delete;
    ~Attempt();
    // The login and password were refused: counts unless the pair was
    // already counted.
    void Fail();
    // The password was right but the account may not log in (expired,
    // inactive, removed): counts unless the login was already counted so.
    void FailAccount();
    void Succeed();
    const std::string& ip() const { return ip_; }

   private:
    friend class LoginLockout;
    Attempt(LoginLockout* owner, std::string ip, std::shared_ptr<SSHIPState> st, FailureDigest pair,
            FailureDigest account, bool holds_place)
        : owner_(owner), ip_(std::move(ip)), st_(std::move(st)), pair_(pair), account_(account),
          holds_place_(holds_place) {}
    void Settle(bool account);
    LoginLockout* owner_;
    std::string ip_;
    std::shared_ptr<SSHIPState> st_;
    FailureDigest pair_, account_;
    bool holds_place_;  // counted in in_flight (a pair not yet counted)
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
  Begun Begin(const std::string& ip, const std::string& user, const std::string& password);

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
  // Under st.mu: counts the failure unless its digest was counted before
  // (remembering `also` beside it).
  void CountOnce(SSHIPState& st, const std::string& ip, FailureDigest digest, std::optional<FailureDigest> also);
  FailureDigest Digest(char kind, const std::string& user, const std::string& password) const;
  int threshold_;
  std::chrono::minutes lock_;
  unsigned char key_[32];
  Shard shards_[32];
};

// The process's lockout table; the first call also starts its clean-up
// task (every 30 minutes).
LoginLockout& GetLockout();

// "15m0s"-style duration text.
std::string DurationText(std::chrono::seconds d);

}  // namespace proxy

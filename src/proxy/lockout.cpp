/*
 * Keeps failed-login counts per client IP and decides whether a new attempt may start. Begin looks
 * up the address's state, refuses or delays the attempt, or hands out an Attempt that may hold a
 * place in in_flight. Settling or dropping that Attempt gives the place back, and a failure passes
 * through CountOnce to CountFailure, which sets the lock. Everything in a state is read and
 * changed under its own mutex, while the shard locks guard just the maps.
 */
#include "proxy/lockout.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <thread>

#include "internal/utils/log.hpp"
#include "internal/utils/no_destructor.hpp"

namespace proxy {

namespace {
// FNV-1a, used just to pick a shard. The unsigned char matters: bytes from 0x80 up would otherwise
// be sign-extended before the XOR.
uint32_t Fnv1a(const std::string& s) {
  uint32_t h = 2166136261u;
  for (unsigned char c : s) {
    h ^= c;
    h *= 16777619u;
  }
  return h;
}
}  // namespace

LoginLockout::LoginLockout(int threshold, std::chrono::minutes lock) : threshold_(threshold), lock_(lock) {
  for (auto& sh : shards_) sh.map.reserve(16);
  if (RAND_bytes(key_, sizeof key_) != 1) {
    std::random_device rd;
    for (auto& b : key_) b = static_cast<unsigned char>(rd());
  }
}

FailureDigest LoginLockout::Digest(char kind, const std::string& user, const std::string& password) const {
  // kind, the login's length, the login, the password: no two inputs meet.
  std::string data;
  data.reserve(1 + 4 + user.size() + password.size());  // one buffer to wipe
  data += kind;
  // Without the length, login "ab" with password "c" and login "a" with password "bc" would both
  // hash as "abc".
  const std::uint32_t n = static_cast<std::uint32_t>(user.size());
  data.append(reinterpret_cast<const char*>(&n), sizeof n);
  data += user;
  data += password;
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key_, sizeof key_, reinterpret_cast<const unsigned char*>(data.data()), data.size(), mac, &len);
  // The reserve above keeps the data from being reallocated while it grows, so no earlier buffer
  // holding the password is left behind unwiped.
  OPENSSL_cleanse(data.data(), data.size());
  FailureDigest d = 0;
  std::memcpy(&d, mac, sizeof d);
  return d;
}

// The mask 31 fits exactly 32 shards; change both together, and keep the count a power of two.
LoginLockout::Shard& LoginLockout::ShardFor(const std::string& ip) { return shards_[Fnv1a(ip) & 31]; }

std::shared_ptr<SSHIPState> LoginLockout::GetState(const std::string& ip) {
  Shard& sh = ShardFor(ip);
  {
    std::shared_lock lock(sh.mu);
    auto it = sh.map.find(ip);
    if (it != sh.map.end()) return it->second;
  }
  std::unique_lock lock(sh.mu);
  // Looked up again because another thread may have inserted the state between the two locks. The
  // shared_ptr keeps it valid for the caller even if Cleanup erases the entry.
  auto& slot = sh.map[ip];
  if (!slot) slot = std::make_shared<SSHIPState>();
  return slot;
}

bool LoginLockout::CheckAllowed(const std::string& ip) {
  auto st = GetState(ip);
  std::lock_guard lock(st->mu);
  return std::chrono::system_clock::now() > st->lockedUntil;
}

void LoginLockout::CountFailure(SSHIPState& st, const std::string& ip) {
  if (++st.failures >= threshold_) {
    st.lockedUntil = std::chrono::system_clock::now() + lock_;
    // The count restarts at zero, so once the lock runs out the address again has the full
    // threshold.
    st.failures = 0;
    utils::Logf("[SSH] Lockout aplicado para IP %s por %s", ip.c_str(),
                DurationText(std::chrono::duration_cast<std::chrono::seconds>(lock_)).c_str());
  }
}

void LoginLockout::CountOnce(SSHIPState& st, const std::string& ip, FailureDigest digest,
                             std::optional<FailureDigest> also) {
  auto seen = [&](FailureDigest d) { return std::find(st.counted.begin(), st.counted.end(), d) != st.counted.end(); };
  auto remember = [&](FailureDigest d) {
    if (seen(d)) return;
    // With the default threshold of 10, the 21st digest pushes out the oldest. A digest seen again
    // keeps its position.
    if (st.counted.size() >= static_cast<std::size_t>(2 * threshold_)) st.counted.erase(st.counted.begin());
    st.counted.push_back(d);
  };
  // Must be read before remember, which would make every digest look like a repeat.
  const bool repeat = seen(digest);
  remember(digest);
  // For a refused account this is the pair's digest, so the next Begin with the same password
  // finds it and takes no place.
  if (also) remember(*also);
  if (!repeat) CountFailure(st, ip);
}

void LoginLockout::RecordFailure(const std::string& ip) {
  auto st = GetState(ip);
  std::lock_guard lock(st->mu);
  CountFailure(*st, ip);
}

void LoginLockout::RecordSuccess(const std::string& ip) {
  auto st = GetState(ip);
  std::lock_guard lock(st->mu);
  st->failures = 0;
  st->lockedUntil = {};
}

LoginLockout::Begun LoginLockout::Begin(const std::string& ip, const std::string& user, const std::string& password) {
  const FailureDigest pair = Digest('P', user, password);
  const FailureDigest account = Digest('A', user, "");
  auto st = GetState(ip);
  std::lock_guard lock(st->mu);
  Begun out;
  // Begun starts out as kLocked, so returning it untouched reports the lock.
  if (std::chrono::system_clock::now() <= st->lockedUntil) return out;
  out.flagged = st->failures > 0;
  // A pair already counted can never count again: it needs no place. Any
  // other may count (also one whose twin is running now: that one may end
  // uncounted), so it holds a place.
  const bool repeat = std::find(st->counted.begin(), st->counted.end(), pair) != st->counted.end();
  if (!repeat) {
    // With a threshold of 10, 7 failures and 2 running attempts let one more in; 7 and 3 make it
    // wait, since those three could still lock the address.
    if (st->failures + st->in_flight >= threshold_) {
      out.start = Start::kWait;
      return out;
    }
    ++st->in_flight;
  }
  out.start = Start::kGo;
  // The temporary is moved into the optional, which clears its owner_; its destructor then does
  // not give back the place just taken.
  out.attempt.emplace(Attempt(this, ip, st, pair, account, !repeat));
  return out;
}

LoginLockout::Attempt::~Attempt() {
  if (!owner_) return;
  std::lock_guard lock(st_->mu);
  if (holds_place_) --st_->in_flight;
}

// Clearing owner_ at the end makes a second settling, and the destructor, do nothing, so the place
// is returned once. CountOnce runs under the lock taken here and must not lock the state again.
void LoginLockout::Attempt::Settle(bool account) {
  if (!owner_) return;
  std::lock_guard lock(st_->mu);
  // An attempt without a place was a repeat when it began: it counts nothing,
  // even if its digest has been forgotten since.
  if (holds_place_) {
    --st_->in_flight;
    if (account) {
      owner_->CountOnce(*st_, ip_, account_, pair_);
    } else {
      owner_->CountOnce(*st_, ip_, pair_, std::nullopt);
    }
  }
  owner_ = nullptr;
}

void LoginLockout::Attempt::Fail() { Settle(false); }

void LoginLockout::Attempt::FailAccount() { Settle(true); }

// Leaves counted alone: a wrong pair remembered from before still does not count after a success.
void LoginLockout::Attempt::Succeed() {
  if (!owner_) return;
  std::lock_guard lock(st_->mu);
  if (holds_place_) --st_->in_flight;
  st_->failures = 0;
  st_->lockedUntil = {};
  owner_ = nullptr;
}

void LoginLockout::Cleanup() {
  auto now = std::chrono::system_clock::now();
  for (auto& sh : shards_) {
    std::unique_lock lock(sh.mu);
    for (auto it = sh.map.begin(); it != sh.map.end();) {
      // Declared outside the inner block so that the state's mutex is released before erase, which
      // may destroy the state along with it.
      bool drop;
      {
        std::lock_guard sl(it->second->mu);
        drop = it->second->failures == 0 && it->second->in_flight == 0 && it->second->lockedUntil < now;
      }
      it = drop ? sh.map.erase(it) : std::next(it);
    }
  }
}

// Shards are locked one after another, so under concurrent changes the sum is not a snapshot of
// one moment.
std::size_t LoginLockout::Size() const {
  std::size_t n = 0;
  for (const auto& sh : shards_) {
    std::shared_lock lock(sh.mu);
    n += sh.map.size();
  }
  return n;
}

LoginLockout& GetLockout() {
  // Never destroyed, because the detached clean-up thread keeps using it until the process ends.
  static utils::NoDestructor<LoginLockout> table;
  static std::once_flag cleanup_started;
  std::call_once(cleanup_started, [] {
    std::thread([] {
      for (;;) {
        std::this_thread::sleep_for(std::chrono::minutes(30));
        table->Cleanup();
      }
    }).detach();
  });
  return table.get();
}

// Larger units appear once reached, and smaller ones then stay even at zero: 45 gives "45s", 900
// gives "15m0s", 3600 gives "1h0m0s".
std::string DurationText(std::chrono::seconds d) {
  long long s = d.count();
  std::string out;
  if (s >= 3600) out += std::to_string(s / 3600) + "h";
  if (s >= 60) out += std::to_string((s % 3600) / 60) + "m";
  out += std::to_string(s % 60) + "s";
  return out;
}

}  // namespace proxy

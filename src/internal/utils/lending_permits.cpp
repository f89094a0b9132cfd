#include "internal/utils/lending_permits.hpp"

#include <algorithm>

namespace utils {

LendingPermits::LendingPermits(std::array<int, 2> shares)
    : shares_{std::max(shares[0], 1), std::max(shares[1], 1)} {}

int LendingPermits::OwedLocked(size_t side) const {
  return std::max(0, std::min(waiting_[side], shares_[side] - held_[side]));
}

// A permit is free for `side` unless every free one is owed to the other
// side's waiters below their share. A side below its own share always finds
// one when the other side holds no more than its share, since then the free
// permits cover both sides' unused shares.
bool LendingPermits::MayTakeLocked(size_t side) const {
  const int free = Total() - held_[0] - held_[1];
  return free > OwedLocked(1 - side);
}

bool LendingPermits::Acquire(int side, Clock::time_point until) {
  const size_t s = Index(side);
  std::unique_lock lock(mu_);
  ++waiting_[s];
  bool got = true;
  if (until == Clock::time_point::max()) {
    cv_.wait(lock, [&] { return MayTakeLocked(s); });
  } else {
    got = cv_.wait_until(lock, until, [&] { return MayTakeLocked(s); });
  }
  --waiting_[s];
  if (got) {
    ++held_[s];
    return true;
  }
  // A waiter that leaves below its share may have held back the other side.
  lock.unlock();
  cv_.notify_all();
  return false;
}

void LendingPermits::Release(int side) {
  {
    std::lock_guard lock(mu_);
    --held_[Index(side)];
  }
  // Which waiter may take it depends on its side: wake them all (there are
  // at most a few dozen, the threads of the login lanes and pools).
  cv_.notify_all();
}

int LendingPermits::Held(int side) const {
  std::lock_guard lock(mu_);
  return held_[Index(side)];
}

int LendingPermits::Waiting(int side) const {
  std::lock_guard lock(mu_);
  return waiting_[Index(side)];
}

}  // namespace utils

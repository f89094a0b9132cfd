#pragma once
// LendingPermits: a fixed number of permits shared by two sides, each with a
// guaranteed share. A side may hold more than its share (it borrows) while
// permits are free and the other side is not waiting for one of its own
// share; a permit that comes free goes first to a side waiting below its
// share. So an owner whose share is out on loan waits for the next permit
// given back, never behind the borrowers' further requests, and the holders
// together never exceed the total.
//
// Thread-safe; on a mutex and a condition variable like utils::Semaphore.
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace utils {

class LendingPermits {
 public:
  using Clock = std::chrono::steady_clock;

  // shares[i] permits are side i's own; the total is their sum. A share
  // below 1 counts as 1.
  explicit LendingPermits(std::array<int, 2> shares);
  LendingPermits(const LendingPermits&) = delete;
  LendingPermits& operator=(const LendingPermits&) = delete;

  // Acquire waits for a permit of `side` (0 or 1) until `until`
  // (Clock::time_point::max(): no limit); false when the time came first,
  // nothing taken then.
  bool Acquire(int side, Clock::time_point until = Clock::time_point::max());
  // Release gives back a permit that Acquire gave to `side`.
  void Release(int side);

  int Share(int side) const { return shares_[Index(side)]; }
  int Total() const { return shares_[0] + shares_[1]; }
  // Permits held by a side now, and its waiters (for tests).
  int Held(int side) const;
  int Waiting(int side) const;

 private:
  static size_t Index(int side) { return side == 0 ? 0 : 1; }
  // Holding mu_: permits of `side`'s share that its waiters are owed.
  int OwedLocked(size_t side) const;
  bool MayTakeLocked(size_t side) const;

  const std::array<int, 2> shares_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::array<int, 2> held_{0, 0};
  std::array<int, 2> waiting_{0, 0};
};

}  // namespace utils

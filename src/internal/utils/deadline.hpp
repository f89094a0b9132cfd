#pragma once
// Deadlines take the place of request contexts: a point in time after which a
// call gives up. Cancellation travels separately as a std::stop_token.
#include <chrono>

namespace utils {

class Deadline {
 public:
  using Clock = std::chrono::steady_clock;

  // Never: no deadline at all.
  static Deadline Never() { return Deadline(Clock::time_point::max()); }
  static Deadline In(Clock::duration d) { return Deadline(Clock::now() + d); }
  static Deadline At(Clock::time_point t) { return Deadline(t); }

  bool IsNever() const { return at_ == Clock::time_point::max(); }
  bool Expired() const { return !IsNever() && Clock::now() >= at_; }
  Clock::time_point At() const { return at_; }

  // Remaining time, zero once expired; Clock::duration::max() for Never.
  Clock::duration Remaining() const {
    if (IsNever()) return Clock::duration::max();
    auto left = at_ - Clock::now();
    return left > Clock::duration::zero() ? left : Clock::duration::zero();
  }

  // The earlier of this deadline and one d from now.
  Deadline Within(Clock::duration d) const {
    auto other = Clock::now() + d;
    return Deadline(other < at_ ? other : at_);
  }

 private:
  explicit Deadline(Clock::time_point at) : at_(at) {}
  Clock::time_point at_;
};

}  // namespace utils

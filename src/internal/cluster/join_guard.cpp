/*
 * Measures join secrets in characters and keeps a tally of wrong ones per client address. Failed
 * records an address and may start its lockout, and Blocked tells how much of that lockout is
 * left. The map and the recency list change together under one mutex.
 */
#include "internal/cluster/join_guard.hpp"

#include "internal/utils/format.hpp"

namespace cluster {

namespace {

std::size_t CodePoints(const std::string& s) {
  std::size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

}  // namespace

utils::Status ValidarSecret(const std::string& secret) {
  if (CodePoints(secret) < kSecretMinimo)
    return utils::Error::Invalid(utils::Format("o secret token deve ter no mínimo %zu caracteres", kSecretMinimo));
  return utils::Status::Ok();
}

// Splicing relinks the list node without copying it, so the iterator kept in the entry stays
// valid.
void JoinThrottle::Touch(Entry& e) { ages_.splice(ages_.begin(), ages_, e.age); }

JoinThrottle::Clock::duration JoinThrottle::Blocked(const std::string& addr, Clock::time_point now) {
  std::lock_guard lock(mu_);
  auto it = by_addr_.find(addr);
  if (it == by_addr_.end() || it->second.until <= now) return Clock::duration::zero();
  return it->second.until - now;
}

bool JoinThrottle::Failed(const std::string& addr, Clock::time_point now) {
  std::lock_guard lock(mu_);
  auto it = by_addr_.find(addr);
  if (it == by_addr_.end()) {
    if (by_addr_.size() >= limits_.max_addresses && !ages_.empty()) {
      by_addr_.erase(ages_.back());
      ages_.pop_back();
    }
    ages_.push_front(addr);
    Entry fresh;
    fresh.first = now;
    fresh.age = ages_.begin();
    it = by_addr_.emplace(addr, fresh).first;
  }
  Entry& e = it->second;
  Touch(e);
  if (now - e.first >= limits_.window) {
    e.failures = 0;
    e.first = now;
  }
  if (++e.failures < limits_.max_failures) return false;
  // The address is refused (and not counted) until the lockout ends; then
  // its count starts again.
  e.until = now + limits_.lockout;
  e.failures = 0;
  // The next window opens when the lockout ends. A failure arriving earlier gives a negative
  // difference above, so it counts without a reset.
  e.first = e.until;
  return true;
}

}  // namespace cluster

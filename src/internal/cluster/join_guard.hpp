#pragma once
// The guards of the cluster join: the shared secret's minimum length (the
// one rule every place that sets cluster_secret applies) and the per-address
// throttle of wrong secrets.
#include <chrono>
#include <cstddef>
#include <list>
#include <mutex>
#include <string>
#include <unordered_map>

#include "internal/utils/result.hpp"

namespace cluster {

// Shortest cluster_secret accepted when it is set, in characters.
inline constexpr std::size_t kSecretMinimo = 12;

// ValidarSecret: an error with the text shown to the operator when the
// secret is shorter than kSecretMinimo characters (UTF-8 code points).
utils::Status ValidarSecret(const std::string& secret);

// JoinThrottle counts wrong join secrets per client address. An address
// that sent `max_failures` wrong secrets within `window` is refused for
// `lockout` from its last wrong secret without its secret being looked at.
// At most `max_addresses` addresses are remembered; past that the one heard
// from longest ago is forgotten. Thread-safe.
class JoinThrottle {
 public:
  using Clock = std::chrono::steady_clock;
  struct Limits {
    int max_failures = 5;
    Clock::duration window = std::chrono::minutes(1);
    Clock::duration lockout = std::chrono::minutes(5);
    std::size_t max_addresses = 4096;
  };

  explicit JoinThrottle(Limits limits) : limits_(limits) {}

  // How long the address stays refused; zero when it may try now.
  Clock::duration Blocked(const std::string& addr, Clock::time_point now = Clock::now());
  // Counts a wrong secret; true when this one put the address under lockout.
  bool Failed(const std::string& addr, Clock::time_point now = Clock::now());

 private:
  struct Entry {
    int failures = 0;
    Clock::time_point first;  // start of the counting window
    Clock::time_point until;  // refused before this instant
    std::list<std::string>::iterator age;
  };
  void Touch(Entry& e);

  Limits limits_;
  std::mutex mu_;
  std::unordered_map<std::string, Entry> by_addr_;
  std::list<std::string> ages_;  // most recently heard first
};

}  // namespace cluster

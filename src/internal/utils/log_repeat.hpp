#pragma once
// Repeated log lines summed: a line of one kind about one address or account
// is written at most once per period; the others of that period are counted,
// and the count is written before the next line of the kind (or by a sweep,
// once the period is over) as "<summary> repeated=N not logged", for example
// "[ratelimit] blocked ip=10.0.0.9 repeated=3949 not logged". A storm of
// refusals, or of logins waiting out a database outage, writes a few lines
// per address, whatever the number of requests.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "internal/utils/sharded_lru.hpp"

namespace utils {

class RepeatedLines {
 public:
  using Clock = std::chrono::steady_clock;

  struct Options {
    // One line of a kind per key per this period.
    Clock::duration every = std::chrono::seconds(10);
    // Most keys followed at once; at the cap a new key evicts the least
    // recently used one (its count is then lost).
    size_t max_keys = 16384;
    // How often a call to Log also sweeps: writes the counts of the periods
    // that are over and forgets their keys. Zero: only Sweep() does.
    Clock::duration sweep_every = std::chrono::minutes(1);
    std::function<Clock::time_point()> now = [] { return Clock::now(); };
  };

  explicit RepeatedLines(Options opts);
  RepeatedLines(const RepeatedLines&) = delete;
  RepeatedLines& operator=(const RepeatedLines&) = delete;

  // Writes the line that `line` writes, unless a line of the same `summary`
  // was written within the period: then it only counts it. `summary` names
  // the kind and the key ("[SSH] Auth rejeitada (erro do servidor)
  // IP=10.0.0.9"); it is the key of the count and the start of the count
  // line, so its outside parts are cut (CutForLog) by the caller.
  void Log(std::string_view summary, const std::function<void()>& line);

  // Writes the counts of the keys whose period is over and forgets them.
  void Sweep();

  size_t Size() const { return entries_.Size(); }

 private:
  struct Entry {
    std::mutex mu;
    Clock::time_point logged{};  // epoch: never
    int unlogged = 0;
  };
  void SweepIfDue(Clock::time_point now);

  Options opts_;
  ShardedLru<Entry> entries_;
  std::atomic<int64_t> next_sweep_;  // Clock ticks
};

// The process's repeated-line counts (10-second periods), for the log lines
// of components that keep no counts of their own. Like the logger itself it
// lives for the whole process.
RepeatedLines& LogRepeats();

// The count line for `summary`: "<summary> repeated=N not logged".
std::string RepeatedLine(std::string_view summary, int count);

}  // namespace utils

/*
 * Decides for each summary whether a line is written or only counted, using an entry with its own
 * mutex in a shared LRU table. Log first runs a sweep if one is due, then settles the entry's
 * state under its lock and writes after letting go. Sweep reports and drops the entries whose
 * period has passed.
 */
#include "internal/utils/log_repeat.hpp"

#include <utility>
#include <vector>

#include "internal/utils/log.hpp"
#include "internal/utils/no_destructor.hpp"

namespace utils {

// The initializers read opts_, not opts, which has been moved from; opts_ is declared first and so
// is ready.
RepeatedLines::RepeatedLines(Options opts)
    : opts_(std::move(opts)),
      entries_(opts_.max_keys),
      next_sweep_((opts_.now() + opts_.sweep_every).time_since_epoch().count()) {}

std::string RepeatedLine(std::string_view summary, int count) {
  std::string out(summary);
  out += " repeated=" + std::to_string(count) + " not logged";
  return out;
}

void RepeatedLines::Log(std::string_view summary, const std::function<void()>& line) {
  const auto now = opts_.now();
  SweepIfDue(now);
  const std::string key(summary);
  auto entry = entries_.Find(key);
  if (!entry) entry = entries_.GetOrCreate(key);
  int unlogged = 0;
  {
    std::lock_guard lock(entry->mu);
    // The period runs from the last written line, and counted lines do not extend it. With 10
    // seconds and a line written at 0, those at 3 and 7 are counted; one at 12 first writes
    // "repeated=2 not logged".
    if (entry->logged != Clock::time_point{} && now - entry->logged < opts_.every) {
      ++entry->unlogged;
      return;
    }
    entry->logged = now;
    unlogged = std::exchange(entry->unlogged, 0);
  }
  if (unlogged > 0) utils::Log(RepeatedLine(summary, unlogged));
  line();
}

void RepeatedLines::SweepIfDue(Clock::time_point now) {
  if (opts_.sweep_every <= Clock::duration::zero()) return;
  int64_t due = next_sweep_.load(std::memory_order_relaxed);
  if (now.time_since_epoch().count() < due) return;
  // One caller sweeps; the others go on.
  const int64_t next = (now + opts_.sweep_every).time_since_epoch().count();
  // If another caller has already moved the due time, the exchange fails and this one skips the
  // sweep.
  if (!next_sweep_.compare_exchange_strong(due, next, std::memory_order_relaxed)) return;
  Sweep();
}

void RepeatedLines::Sweep() {
  const auto now = opts_.now();
  std::vector<std::string> counts;
  entries_.EraseIf([&](const std::string& summary, Entry& e) {
    std::lock_guard lock(e.mu);
    if (now - e.logged < opts_.every) return false;
    if (e.unlogged > 0) counts.push_back(RepeatedLine(summary, e.unlogged));
    return true;
  });
  // Written after the map's locks are let go.
  for (const auto& line : counts) utils::Log(line);
}

RepeatedLines& LogRepeats() {
  static NoDestructor<RepeatedLines> repeats(RepeatedLines::Options{});
  return repeats.get();
}

}  // namespace utils

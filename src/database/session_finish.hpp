#pragma once
// Tunnel sessions whose `sessoes` row could not be finished (the database
// was away when the tunnel ended) wait here, and a thread of their own
// writes them as soon as the database answers again, instead of leaving the
// rows active (an account shown online, a connection counted) until the
// next start cleans them up.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

#include "internal/utils/result.hpp"

namespace database {

class SessionFinishRetry {
 public:
  struct Finish {
    std::string id;
    int64_t bytes_down = 0;
    int64_t bytes_up = 0;
  };
  // Writes one finish; called from the retry thread only.
  using Writer = std::function<utils::Status(const Finish&)>;

  struct Options {
    std::chrono::steady_clock::duration retry_every = std::chrono::seconds(5);
    // Finishes kept at most; when full the oldest goes (its row is then left
    // to the start-up cleanup), so an outage never grows memory without bound.
    size_t capacity = 10000;
  };

  explicit SessionFinishRetry(Writer writer) : SessionFinishRetry(std::move(writer), Options{}) {}
  SessionFinishRetry(Writer writer, Options opts);
  // Stops the retry thread; finishes still waiting are dropped.
  ~SessionFinishRetry();
  SessionFinishRetry(const SessionFinishRetry&) = delete;
  SessionFinishRetry& operator=(const SessionFinishRetry&) = delete;

  // Queues a finish that failed; it is tried again every `retry_every`, the
  // oldest first, until one fails (the database still away) or all are written.
  void Add(Finish f);

  // Finishes still waiting.
  size_t Pending() const;

 private:
  void Run(std::stop_token stop);
  // Writes the waiting finishes in order until one fails; returns how many were written.
  size_t Flush(const std::stop_token& stop);

  const Writer writer_;
  const Options opts_;
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<Finish> queue_;
  std::jthread thread_;  // last: started once everything above exists
};

}  // namespace database

/*
 * Holds failed session finishes in a bounded queue that a background thread drains through the
 * supplied writer. Add only queues; Run wakes at each interval and calls Flush, which stops at the
 * first failure and leaves that entry in front for the next round. One mutex guards the queue.
 */
#include "database/session_finish.hpp"

#include "internal/utils/log.hpp"

namespace database {

SessionFinishRetry::SessionFinishRetry(Writer writer, Options opts)
    : writer_(std::move(writer)), opts_(opts), thread_([this](std::stop_token stop) { Run(stop); }) {}

SessionFinishRetry::~SessionFinishRetry() {
  thread_.request_stop();
  // The stop request is seen only between writes, so this join waits for a writer call in
  // progress.
  if (thread_.joinable()) thread_.join();
}

void SessionFinishRetry::Add(Finish f) {
  std::lock_guard lock(mu_);
  if (opts_.capacity == 0) return;
  if (queue_.size() >= opts_.capacity) {
    utils::Logf("[db] fila de sessões a finalizar cheia: sessão %s fica para a limpeza do próximo início",
                queue_.front().id.c_str());
    queue_.pop_front();
  }
  queue_.push_back(std::move(f));
}

size_t SessionFinishRetry::Pending() const {
  std::lock_guard lock(mu_);
  return queue_.size();
}

size_t SessionFinishRetry::Flush(const std::stop_token& stop) {
  size_t written = 0;
  while (!stop.stop_requested()) {
    Finish next;
    {
      std::lock_guard lock(mu_);
      if (queue_.empty()) return written;
      // Copied so that the writer runs without the mutex and Add never waits on the database.
      next = queue_.front();
    }
    if (!writer_(next).ok()) return written;
    std::lock_guard lock(mu_);
    // Only this thread takes from the front; Add may have dropped the
    // entry meanwhile (queue full), in which case the front is another one.
    if (!queue_.empty() && queue_.front().id == next.id) queue_.pop_front();
    ++written;
  }
  return written;
}

void SessionFinishRetry::Run(std::stop_token stop) {
  while (!stop.stop_requested()) {
    {
      std::unique_lock lock(mu_);
      // The predicate is always false, so only the timeout or a stop request ends the wait.
      cv_.wait_for(lock, stop, opts_.retry_every, [] { return false; });
      if (stop.stop_requested()) return;
      if (queue_.empty()) continue;
    }
    if (size_t n = Flush(stop); n > 0) {
      utils::Logf("[db] %zu sessão(ões) finalizada(s) após o retorno do banco", n);
    }
  }
}

}  // namespace database

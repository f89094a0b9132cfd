/*
 * Turns SIGINT, SIGTERM or a direct Stop call into one stop request that wakes the waiters.
 */
#include "internal/utils/stop.hpp"

#include <signal.h>

#include <ctime>

namespace utils {

StopContext::~StopContext() { ReleaseSignals(); }

void StopContext::WatchSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  watcher_ = std::jthread([this, set](std::stop_token st) {
    timespec tick{0, 100 * 1000 * 1000};
    while (!st.stop_requested()) {
      // Needs both signals blocked; the 100 ms limit lets the loop notice ReleaseSignals.
      int sig = sigtimedwait(&set, nullptr, &tick);
      if (sig == SIGINT || sig == SIGTERM) Stop();
    }
  });
}

void StopContext::ReleaseSignals() {
  if (watcher_.joinable()) {
    watcher_.request_stop();
    watcher_.join();
  }
}

void StopContext::Stop() {
  {
    // Under the lock, the request cannot slip between a waiter's check and its sleep.
    std::lock_guard lock(mu_);
    source_.request_stop();
  }
  cv_.notify_all();
}

void StopContext::Wait() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return source_.stop_requested(); });
}

}  // namespace utils

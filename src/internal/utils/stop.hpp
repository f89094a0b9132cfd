#pragma once
// StopContext: the process's stop signal. It ends on SIGINT or SIGTERM (once
// WatchSignals runs) or when Stop is called, from any thread, any number of times.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <thread>

namespace utils {

class StopContext {
 public:
  StopContext() = default;
  ~StopContext();
  StopContext(const StopContext&) = delete;
  StopContext& operator=(const StopContext&) = delete;

  // Blocks SIGINT and SIGTERM in the calling thread (call before starting
  // other threads, so they inherit the mask) and waits for them on a
  // dedicated thread. ReleaseSignals stops watching.
  void WatchSignals();
  void ReleaseSignals();

  void Stop();
  bool Stopped() const { return source_.stop_requested(); }
  std::stop_token Token() const { return source_.get_token(); }
  std::stop_source& Source() { return source_; }

  // Wait blocks until the context ends.
  void Wait();

 private:
  std::stop_source source_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::jthread watcher_;
};

}  // namespace utils

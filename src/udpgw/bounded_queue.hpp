#pragma once
// A bounded multi-producer, multi-consumer queue with close.
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>

namespace udpgw {

template <class T>
class BoundedQueue {
 public:
  explicit BoundedQueue(size_t capacity) : cap_(capacity) {}

  // False (item untouched) when the queue is full or closed.
  bool TryPush(T& item) {
    std::lock_guard lock(mu_);
    if (closed_ || q_.size() >= cap_) return false;
    q_.push_back(std::move(item));
    notEmpty_.notify_one();
    return true;
  }
  // Waits for room; false when the queue was closed.
  bool Push(T& item) {
    std::unique_lock lock(mu_);
    notFull_.wait(lock, [&] { return closed_ || q_.size() < cap_; });
    if (closed_) return false;
    q_.push_back(std::move(item));
    notEmpty_.notify_one();
    return true;
  }
  // Waits for an item; nullopt once the queue is closed and empty.
  std::optional<T> Pop() {
    std::unique_lock lock(mu_);
    notEmpty_.wait(lock, [&] { return closed_ || !q_.empty(); });
    if (q_.empty()) return std::nullopt;
    T item = std::move(q_.front());
    q_.pop_front();
    notFull_.notify_one();
    return item;
  }
  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    notEmpty_.notify_all();
    notFull_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable notEmpty_;
  std::condition_variable notFull_;
  std::deque<T> q_;
  size_t cap_;
  bool closed_ = false;
};

}  // namespace udpgw

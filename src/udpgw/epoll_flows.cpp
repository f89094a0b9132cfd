/*
 * Implements the serve/close handshake on one mutex, a condition variable and an eventfd, plus two
 * small socket helpers. A run is bracketed by Begin and End. A stop sets the flag, makes the
 * eventfd readable for epoll loops and wakes the condition waiters.
 */
#include "udpgw/epoll_flows.hpp"

#include <sys/socket.h>
#include <unistd.h>

namespace udpgw {

std::string BoundAddress(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof(ss);
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return {};
  auto addr = UDPAddr::FromSockaddr(reinterpret_cast<sockaddr*>(&ss), len);
  return addr ? addr->String() : std::string();
}

void SendPayload(int fd, std::span<const uint8_t> payload) {
  (void)::send(fd, payload.data(), payload.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
}

bool serveLifecycle::Begin() {
  std::lock_guard lock(mu_);
  if (closed_ || serving_) return false;
  serving_ = true;
  failed_ = false;
  stopping_.store(false, std::memory_order_release);
  uint64_t drained;
  // One read returns the whole counter and resets it to 0, so the next fails with EAGAIN and ends
  // the loop. Left undrained, an earlier stop would wake the new run at once.
  while (::read(stopFd_.get(), &drained, sizeof drained) > 0) {
  }
  return true;
}

// Holding mu_ keeps the flag from changing between a waiter's check and its sleep, which would
// lose the wakeup.
void serveLifecycle::SignalStop() {
  stopping_.store(true, std::memory_order_release);
  uint64_t one = 1;
  (void)!::write(stopFd_.get(), &one, sizeof one);
  cv_.notify_all();
}

void serveLifecycle::End() {
  std::lock_guard lock(mu_);
  serving_ = false;
  cv_.notify_all();
}

void serveLifecycle::CloseAndWait() {
  std::unique_lock lock(mu_);
  closed_ = true;
  SignalStop();
  // Waiting releases mu_, which End needs to clear serving_.
  cv_.wait(lock, [&] { return !serving_; });
}

void serveLifecycle::Fail(utils::Error err) {
  std::lock_guard lock(mu_);
  if (!failed_) {
    failed_ = true;
    failure_ = std::move(err);
  }
  SignalStop();
}

void serveLifecycle::WaitStop() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return stopping_.load(std::memory_order_acquire); });
}

bool serveLifecycle::WaitStopFor(std::chrono::nanoseconds d) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, d, [&] { return stopping_.load(std::memory_order_acquire); });
}

utils::Status serveLifecycle::Failure() {
  std::lock_guard lock(mu_);
  if (failed_) return failure_;
  return utils::Status::Ok();
}

}  // namespace udpgw

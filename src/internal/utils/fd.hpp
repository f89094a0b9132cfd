#pragma once
// UniqueFd owns one file descriptor and closes it once: when destroyed, reset
// or assigned over. Release hands the descriptor back without closing it.
// Also the process's open-files limit (one place raises it).
#include <unistd.h>

namespace utils {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { Reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.Release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) Reset(other.Release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int Release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void Reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

// Raises the open-files soft limit to the hard limit, once per process (later
// calls change nothing), and returns the soft limit then in force. Every
// tunnel holds its client socket (plus a socketpair when bridged) and its
// targets, so the server runs at the hard limit.
long RaiseOpenFilesLimit();

// The open-files soft limit in force now (-1 when unlimited or unknown).
long OpenFilesLimit();

}  // namespace utils

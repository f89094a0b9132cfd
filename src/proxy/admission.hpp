#pragma once
// Admission of tunnel connections that have not logged in yet. Every tunnel
// listener (the proxy ports, raw SSH on them, the TLS front end) asks one
// shared PreLoginGate right after accept: a connection is admitted only while
// its address holds fewer than `per_address` unfinished logins, and while
// the total stays within the "start:rate:full" rule (below `start` every
// connection is admitted; from `start` on a new one is refused with a
// probability that starts at `rate` percent and rises linearly to 100% at
// `full`). The admission is a PreLoginPermit, given back exactly once: when
// the connection logs in (the SSH server releases it) or when it closes,
// whichever comes first. Logged-in sessions hold no permit.
//
// A flood from many addresses fills the total; so that a customer's new
// connection still gets in, one that would be refused for the total (at
// `full`, or by the early draw) takes the place of the oldest unfinished
// login instead, when that one was admitted at least kEvictAfter ago: the
// old connection's socket is shut down (its own reader fails and its own
// close path gives its permit back, which then gives nothing). Refusals for
// an address over its own cap never evict.
//
// Descriptors: the caps are fitted to the process's open-files limit minus a
// reserve kept for the panel, CheckUser and logged-in tunnels, and an
// accepted descriptor whose number reaches into that reserve is closed at
// once (the kernel hands out the lowest free number, so a high number means
// at least that many descriptors are open).
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include <boost/system/error_code.hpp>

#include "internal/utils/fd.hpp"

namespace proxy {

struct PreLoginLimits {
  int per_address = 64;   // unfinished logins of one source address
  int start = 1000;       // total from which new ones may be refused
  int rate = 30;          // refusal probability at `start`, in percent
  int full = 4000;        // total at which every new one is refused
  int fd_reserve = 1024;  // descriptors tunnel accepts never take
};

// The settings from the environment: LUMO_PRELOGIN_PER_ADDR (a count),
// LUMO_PRELOGIN_STARTUPS ("start:rate:full") and LUMO_FD_RESERVE (a count).
// A missing or malformed value keeps its default (a malformed one is logged).
PreLoginLimits PreLoginLimitsFromEnv();

// The limits as they apply under `open_files` descriptors: the reserve is at
// most a quarter of the limit; unfinished logins may take at most half of
// what is left, counting four descriptors each (the client's socket, a
// bridge's socketpair, the SSH session's wake-up eventfd and the gate's own
// duplicate of the socket), so logged-in tunnels keep the other half.
// `full` shrinks to fit, `start` keeps its proportion to `full`, and no cap
// is below 1.
PreLoginLimits FitToDescriptors(PreLoginLimits limits, long open_files);

// Why a connection was refused.
enum class Refusal { kNone, kPerAddress, kFull, kEarly, kDescriptors };

// The admission rule alone: `address_held` and `total_held` are the
// unfinished logins before this one, `draw` a uniform number in [0, 100).
Refusal Decide(int address_held, int total_held, const PreLoginLimits& limits, int draw);

class PreLoginGate;

// One admitted connection's place. Move-only; Release (or destruction) gives
// it back once, later calls do nothing. An empty permit holds nothing.
class PreLoginPermit {
 public:
  PreLoginPermit() = default;
  PreLoginPermit(PreLoginPermit&& o) noexcept;
  PreLoginPermit& operator=(PreLoginPermit&& o) noexcept;
  PreLoginPermit(const PreLoginPermit&) = delete;
  PreLoginPermit& operator=(const PreLoginPermit&) = delete;
  ~PreLoginPermit() { Release(); }

  void Release();
  bool Held() const { return gate_ != nullptr; }

 private:
  friend class PreLoginGate;
  PreLoginPermit(std::shared_ptr<PreLoginGate> gate, std::uint64_t id) : gate_(std::move(gate)), id_(id) {}
  std::shared_ptr<PreLoginGate> gate_;
  std::uint64_t id_ = 0;
};

// The accounting shared by every tunnel listener of the process. Thread-safe:
// one mutex around a map of the addresses that hold unfinished logins (an
// address leaves the map with its last permit) and the admitted connections
// in admission order.
class PreLoginGate : public std::enable_shared_from_this<PreLoginGate> {
  struct Private {};

 public:
  using Clock = std::chrono::steady_clock;
  // How long a connection may go without logging in before a newcomer may
  // take its place when the total is full. An honest client sends its
  // payload and logs in within a few round trips; after this long without a
  // login it is far more likely one of the flood (it still has up to the
  // login time when the total is not full).
  static constexpr std::chrono::seconds kEvictAfter{5};

  // `limits` as they apply (see FitToDescriptors); accepted descriptors
  // numbered `descriptor_ceiling` or above are refused.
  PreLoginGate(PreLoginLimits limits, long descriptor_ceiling, Private);
  static std::shared_ptr<PreLoginGate> Make(PreLoginLimits limits, long descriptor_ceiling);
  // The gate for this process: limits from the environment fitted to the
  // current open-files limit.
  static std::shared_ptr<PreLoginGate> FromEnvironment();

  // Admission of a freshly accepted connection: its socket and its source
  // address (without the port). An empty permit means refused: the caller
  // closes the connection at once. The gate keeps its own duplicate of the
  // socket while the permit is held, so that shutting an old connection
  // down never reaches a descriptor number its owner has closed and the
  // kernel has handed out again.
  PreLoginPermit Admit(int fd, const std::string& address);
  // The same with the draw and the time given (tests).
  PreLoginPermit Admit(int fd, const std::string& address, int draw, Clock::time_point now = Clock::now());

  const PreLoginLimits& Limits() const { return limits_; }
  long DescriptorCeiling() const { return ceiling_; }
  int Total() const;
  int HeldBy(const std::string& address) const;
  std::size_t Addresses() const;
  // Refusals since start, by reason.
  long Refused(Refusal why) const { return refused_[static_cast<int>(why)].load(); }
  // Connections shut down to make room for a newer one, since start.
  long Evicted() const { return evicted_.load(); }

 private:
  friend class PreLoginPermit;
  struct Admitted {
    std::string address;
    utils::UniqueFd socket;  // the gate's duplicate
    Clock::time_point since;
  };
  using Order = std::map<std::uint64_t, Admitted>;  // by admission: the oldest first

  void Give(std::uint64_t id);
  // Takes `it` out of the counts; the caller closes the returned node's
  // duplicate once the mutex is let go.
  Order::node_type Forget(Order::iterator it);
  // Shuts the oldest connection down if it is old enough; under mu_.
  bool EvictOldest(Clock::time_point now, Order::node_type& evicted);
  void NoteRefusal(Refusal why);
  void NoteEviction();
  void LogSummary(const char* last);

  const PreLoginLimits limits_;
  const long ceiling_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, int> by_address_;
  Order admitted_;
  std::uint64_t next_id_ = 1;
  std::atomic<long> refused_[5] = {};
  std::atomic<long> evicted_{0};
  // Refusals and evictions are summed into one log line at most every 10 s.
  std::atomic<Clock::rep> next_log_{0};
  std::atomic<long> unlogged_refused_{0};
  std::atomic<long> unlogged_evicted_{0};
};

// How long an accept loop pauses after `ec` before it accepts again: a short
// pause when the process or the system is out of descriptors or buffers
// (the pending connection stays queued, and retrying at once would only spin
// the CPU), none otherwise.
std::chrono::milliseconds AcceptPause(const boost::system::error_code& ec);

}  // namespace proxy

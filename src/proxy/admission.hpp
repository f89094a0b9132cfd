#pragma once
// Admission of tunnel connections that have not logged in yet. Every tunnel
// listener (the proxy ports, raw SSH on them, the TLS front end) asks one
// shared PreLoginGate right after accept. Below the total's `start` every
// connection is admitted; from `start` on (under pressure) a new one is
// refused with a probability that starts at `rate` percent and rises
// linearly to 100% at `full` (a newcomer of an address in good standing,
// below, drawn for such an early refusal takes a stalled connection's place
// or else comes in all the same), an address holding `per_address` unfinished
// logins gets no more, and an address whose connections keep ending without
// a login is refused in proportion to how badly it has done (below). With
// the total below `start` one address may hold as many as it likes, so a
// carrier address with hundreds of customers starting together is never
// refused for being one address. The admission is a PreLoginPermit, given
// back exactly once: when the connection logs in (the SSH server says so)
// or when it closes, whichever comes first. Logged-in sessions hold no
// permit.
//
// Progress. The permit carries how far its connection has got (accepted,
// payload header read, SSH version received, key exchange done, credentials
// sent) and when bytes last went either way. When a newcomer would be
// refused for the total (at `full`, or by the early draw), it takes the
// place of a connection that has stalled (its client silent for a while
// since it or the server last sent anything: kQuietAccepted when never
// heard from or when its address was not in good standing as it came,
// kQuietAfter otherwise; the server's own slowness never counts against the
// client): the one that has got least far, among equals one of an address
// not in good standing first, then the oldest. A connection that sent its
// credentials is never displaced (its check is the server's work), nor one
// still moving; one that finished its key exchange (a customer at the
// password prompt) only at `full` and when no stalled connection has done
// less. (A rule keeping it while anyone who has done less is waiting,
// stalled or not, would let a flood shield its own connections at the
// prompt behind a stream of fresh ones.) The displaced connection's socket
// is shut down (its own reader fails and its own close path gives its permit
// back, which then gives nothing).
//
// Who may displace. Only a newcomer of an address in good standing: no
// record, or at least as many logins as failures, or a few refusals and
// displacements but no connection given up lately. A connection is given
// up when its client closes it, or lets it time out, before sending
// credentials: what a flood that recycles its connections does every time,
// and an honest client only when its link drops. And never in place of a
// connection whose address has a better record (fewer failures beyond its
// logins) unless that address is not in good standing itself. So a flood's
// addresses stop displacing from their second visit, however early the
// attacker closes, a flood's address refused once waits for room beside its
// own first connections instead of taking their places, and a customer
// whose first try was refused or displaced still displaces a flood's
// connections on the next.
//
// Reputation. Each address keeps two decaying tallies: connections that
// ended without a login (closed, timed out or displaced before logging in;
// one refused at accept counts half) and logins. An address whose failures are most of its tally is
// penalised: under pressure its newcomers are refused with a probability
// that rises from 0 when half its connections fail to 100 when all do, so a
// flood's addresses are refused first while a carrier address whose
// customers log in (some apps giving up mid-handshake) keeps its customers.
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
#include <set>
#include <string>
#include <tuple>
#include <unordered_map>

#include <boost/system/error_code.hpp>

#include "internal/utils/fd.hpp"

namespace proxy {

struct PreLoginLimits {
  int per_address = 64;   // unfinished logins of one source address, under pressure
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
enum class Refusal { kNone, kPerAddress, kFull, kEarly, kDescriptors, kPenalised };

// How far an unfinished login has got, in order.
enum class Progress : int { kAccepted = 0, kHeader, kVersion, kKeyExchange, kCredentials };

// The admission rule alone: `address_held` and `total_held` are the
// unfinished logins before this one, `draw` a uniform number in [0, 100),
// `penalty` the address's refusal chance under pressure, in percent.
Refusal Decide(int address_held, int total_held, const PreLoginLimits& limits, int draw, int penalty = 0);

// An address's refusal chance under pressure, in percent, from its decayed
// tallies of connections that ended without a login and of logins: none
// below about three recent failures or while logins are at least half the
// tally, 100 when there are no logins at all.
int PenaltyChance(double failures, double logins);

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

  // Gives the place back; the connection ended without a login.
  void Release();
  // Gives the place back for a login: the address's tally of logins grows.
  void LoggedIn();
  // Gives the place back with no verdict on the connection (it goes on
  // outside the count): the address's tallies stay as they are.
  void Pass();
  bool Held() const { return gate_ != nullptr; }
  // The connection got as far as `p` (never backwards); the client is
  // sending.
  void Advance(Progress p);
  // The client or the server sent something (the connection is not
  // stalled: from the server's last word the client has its quiet time to
  // answer).
  void Touch();
  // When the connection was admitted (the zero time for an empty permit).
  std::chrono::steady_clock::time_point Since() const { return since_; }

 private:
  friend class PreLoginGate;
  PreLoginPermit(std::shared_ptr<PreLoginGate> gate, std::uint64_t id, std::chrono::steady_clock::time_point since)
      : gate_(std::move(gate)), id_(id), since_(since) {}
  enum class End { kFailed, kLoggedIn, kPassed };
  void Give(End how);
  std::shared_ptr<PreLoginGate> gate_;
  std::uint64_t id_ = 0;
  std::chrono::steady_clock::time_point since_{};
};

// The accounting shared by every tunnel listener of the process. Thread-safe:
// one mutex around a map of the addresses that hold unfinished logins (an
// address leaves the map with its last permit) and the admitted connections
// in admission order.
class PreLoginGate : public std::enable_shared_from_this<PreLoginGate> {
  struct Private {};

 public:
  using Clock = std::chrono::steady_clock;
  // How long a connection may be silent before a newcomer may take its
  // place when the total is full: right after accept (an honest client's
  // payload or version travels with its connection's last handshake
  // packet), and once it has sent something (an honest client answers
  // within a round trip, over 2 s on the slowest mobile links; a typist
  // at the password prompt has finished the key exchange and is displaced
  // only after every stalled connection that has done less).
  static constexpr std::chrono::milliseconds kQuietAccepted{1000};
  static constexpr std::chrono::milliseconds kQuietAfter{4000};
  // Half-lives of an address's tallies: failures fade within minutes, a
  // history of logins lasts longer.
  static constexpr std::chrono::seconds kFailureHalfLife{60};
  static constexpr std::chrono::seconds kLoginHalfLife{600};
  // Addresses remembered at most (the faded ones are dropped first).
  static constexpr std::size_t kMaxRemembered = 100'000;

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
  // The progress and activity of permit `id` at a given time (tests; the
  // permit's own calls use the clock).
  void Advance(std::uint64_t id, Progress p, Clock::time_point now);
  void Touch(std::uint64_t id, Clock::time_point now);
  // Tallies an address's ended connections directly (tests); `gave_up`: it
  // ended without a login before its credentials, by its client's doing.
  void NoteEnded(const std::string& address, bool logged_in, Clock::time_point now, bool gave_up = false);

  const PreLoginLimits& Limits() const { return limits_; }
  long DescriptorCeiling() const { return ceiling_; }
  int Total() const;
  int HeldBy(const std::string& address) const;
  std::size_t Addresses() const;
  // The address's refusal chance under pressure now, in percent.
  int Penalty(const std::string& address, Clock::time_point now = Clock::now()) const;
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
    Clock::time_point active;  // the client's last sign of life
    Progress progress = Progress::kAccepted;
    bool suspect = false;  // its address was penalised, or not in good standing, when it came
  };
  using Order = std::map<std::uint64_t, Admitted>;  // by admission: the oldest first
  // Who is displaced first: least progress, then suspect, then oldest.
  using Rank = std::tuple<int, bool, std::uint64_t>;
  static Rank RankOf(std::uint64_t id, const Admitted& a) {
    return {static_cast<int>(a.progress), !a.suspect, id};
  }
  // An address's decayed tallies. `gave_up` counts the failures that were
  // connections given up before their credentials (see above).
  struct Tally {
    double failures = 0;
    double logins = 0;
    double gave_up = 0;
    Clock::time_point at{};
  };
  // Whether an address's newcomers may take a stalled connection's place.
  static bool InGoodStanding(const Tally* record);
  // How bad a record is: its failures beyond its logins (0 for none).
  static double Badness(const Tally* record);

  // `tally`: the end counts in the address's record (a login or not).
  void Give(std::uint64_t id, bool tally, bool logged_in);
  // Takes `it` out of the counts; the caller closes the returned node's
  // duplicate once the mutex is let go.
  Order::node_type Forget(Order::iterator it);
  // Shuts the first stalled connection (by rank) down that has not got as
  // far as `spared` and whose address's record is no better than `badness`
  // (the newcomer's), unless it is suspect; under mu_.
  bool Displace(Clock::time_point now, double badness, Progress spared, Order::node_type& evicted);
  // Under mu_: the address's tally brought to `now` (null when unknown).
  Tally* TallyOf(const std::string& address, Clock::time_point now);
  void NoteEndedLocked(const std::string& address, bool logged_in, Clock::time_point now, double weight = 1,
                       bool gave_up = false);
  // Under mu_: drops the faded tallies now and then.
  void PruneLocked(Clock::time_point now);
  void NoteRefusal(Refusal why);
  void NoteEviction();
  void LogSummary(const char* last);

  const PreLoginLimits limits_;
  const long ceiling_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, int> by_address_;
  Order admitted_;
  std::set<Rank> ranked_;
  mutable std::unordered_map<std::string, Tally> tallies_;
  Clock::time_point next_prune_{};
  std::uint64_t next_id_ = 1;
  std::atomic<long> refused_[6] = {};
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

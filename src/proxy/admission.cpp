#include "proxy/admission.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <random>

#include <fcntl.h>
#include <sys/socket.h>

#include <boost/asio/error.hpp>

#include "internal/utils/fd.hpp"
#include "internal/utils/format.hpp"
#include "internal/utils/log.hpp"

namespace proxy {

namespace {

constexpr auto kLogEvery = std::chrono::seconds(10);
constexpr int kDescriptorsPerLogin = 5;
constexpr std::chrono::milliseconds kOutOfDescriptorsPause{100};
constexpr auto kPruneEvery = std::chrono::seconds(30);
// Connections looked at, at most, for one displacement.
constexpr int kDisplaceScan = 256;
// A tally below this (in both counts) is forgotten.
constexpr double kFaded = 0.05;
// What a refusal at accept weighs in its address's failures.
constexpr double kRefusalWeight = 0.5;
// Failures (without as many logins) from which an address's newcomers no
// longer displace anyone: four refusals, or two connections displaced
// (a customer refused or displaced on two tries still displaces on the
// third)...
constexpr double kDisplacerFailures = 2.0;
// ...or one connection given up within about the last 25 s (a flood that
// recycles its connections, on its next visit).
constexpr double kGaveUpMark = 0.75;
// How much less bad a record must be to count as better (half a refusal:
// two records that differ only by how long ago they were made are alike).
constexpr double kClearlyBetter = 0.25;

// `v` after `dt` at half-life `half`.
double Decayed(double v, PreLoginGate::Clock::duration dt, std::chrono::seconds half) {
  if (v == 0 || dt <= PreLoginGate::Clock::duration::zero()) return v;
  return v * std::exp2(-std::chrono::duration<double>(dt).count() / static_cast<double>(half.count()));
}

// A positive whole number (at most a million), else nothing.
bool ParseCount(const std::string& text, int& out) {
  if (text.empty() || text.size() > 7) return false;
  int v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  if (v < 1) return false;
  out = v;
  return true;
}

// "start:rate:full" with 1 <= start <= full and rate <= 100.
bool ParseStartups(const std::string& text, PreLoginLimits& l) {
  auto a = text.find(':');
  auto b = a == std::string::npos ? a : text.find(':', a + 1);
  if (b == std::string::npos) return false;
  int start = 0, rate = 0, full = 0;
  const std::string rate_text = text.substr(a + 1, b - a - 1);
  if (!ParseCount(text.substr(0, a), start) || !ParseCount(text.substr(b + 1), full)) return false;
  if (rate_text != "0" && !ParseCount(rate_text, rate)) return false;
  if (start > full || rate > 100) return false;
  l.start = start;
  l.rate = rate;
  l.full = full;
  return true;
}

// Reads one variable through `parse`; a malformed value is logged and the
// default stays.
template <class Parse>
void ReadSetting(const char* name, Parse&& parse) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return;
  if (!parse(std::string(v))) {
    utils::Logf("[PROXY] %s inválido: %s (usando o padrão)", name, utils::Quote(v).c_str());
  }
}

int Draw() {
  thread_local std::minstd_rand gen{std::random_device{}()};
  return static_cast<int>(gen() % 100);
}

const char* RefusalWord(Refusal why) {
  switch (why) {
    case Refusal::kPerAddress:
      return "por endereço";
    case Refusal::kFull:
      return "total";
    case Refusal::kEarly:
      return "antecipada";
    case Refusal::kDescriptors:
      return "descritores";
    case Refusal::kPenalised:
      return "endereço penalizado";
    default:
      return "";
  }
}

}  // namespace

PreLoginLimits PreLoginLimitsFromEnv() {
  PreLoginLimits l;
  ReadSetting("LUMO_PRELOGIN_PER_ADDR", [&](const std::string& t) { return ParseCount(t, l.per_address); });
  ReadSetting("LUMO_PRELOGIN_STARTUPS", [&](const std::string& t) { return ParseStartups(t, l); });
  ReadSetting("LUMO_FD_RESERVE", [&](const std::string& t) { return ParseCount(t, l.fd_reserve); });
  return l;
}

PreLoginLimits FitToDescriptors(PreLoginLimits l, long open_files) {
  if (open_files <= 0) return l;  // unlimited
  l.fd_reserve = static_cast<int>(std::min<long>(l.fd_reserve, open_files / 4));
  long fit = (open_files - l.fd_reserve) / 2 / kDescriptorsPerLogin;
  if (fit < l.full) {
    int full = static_cast<int>(std::max<long>(1, fit));
    l.start = std::max(1, static_cast<int>(static_cast<long long>(l.start) * full / l.full));
    l.full = full;
  }
  l.start = std::min(l.start, l.full);
  l.per_address = std::min(l.per_address, l.full);
  return l;
}

Refusal Decide(int address_held, int total_held, const PreLoginLimits& l, int draw, int penalty) {
  // Below `start` there is room for everyone, however many share an address.
  if (total_held < l.start) return Refusal::kNone;
  if (address_held >= l.per_address) return Refusal::kPerAddress;
  if (draw < penalty) return Refusal::kPenalised;
  if (total_held >= l.full) return Refusal::kFull;
  // From `rate` percent at `start` up to 100% at `full`.
  long long span = l.full - l.start;
  long long chance = l.rate + (100LL - l.rate) * (total_held - l.start) / (span > 0 ? span : 1);
  return draw < chance ? Refusal::kEarly : Refusal::kNone;
}

int PenaltyChance(double failures, double logins) {
  // About three recent failures (a little faded) make a record.
  if (failures < 2.5) return 0;
  const double share = failures / (failures + std::max(0.0, logins));
  return std::clamp(static_cast<int>(std::lround(200 * share - 100)), 0, 100);
}

PreLoginPermit::PreLoginPermit(PreLoginPermit&& o) noexcept
    : gate_(std::move(o.gate_)), id_(o.id_), since_(o.since_) {
  o.gate_ = nullptr;
}

PreLoginPermit& PreLoginPermit::operator=(PreLoginPermit&& o) noexcept {
  if (this != &o) {
    Release();
    gate_ = std::move(o.gate_);
    id_ = o.id_;
    since_ = o.since_;
    o.gate_ = nullptr;
  }
  return *this;
}

void PreLoginPermit::Release() { Give(End::kFailed); }

void PreLoginPermit::LoggedIn() { Give(End::kLoggedIn); }

void PreLoginPermit::Pass() { Give(End::kPassed); }

void PreLoginPermit::Give(End how) {
  if (!gate_) return;
  auto gate = std::move(gate_);
  gate_ = nullptr;
  gate->Give(id_, how != End::kPassed, how == End::kLoggedIn);
}

void PreLoginPermit::Advance(Progress p) {
  if (gate_) gate_->Advance(id_, p, PreLoginGate::Clock::now());
}

void PreLoginPermit::Touch() {
  if (gate_) gate_->Touch(id_, PreLoginGate::Clock::now());
}

PreLoginGate::PreLoginGate(PreLoginLimits limits, long descriptor_ceiling, Private)
    : limits_(limits), ceiling_(descriptor_ceiling) {}

std::shared_ptr<PreLoginGate> PreLoginGate::Make(PreLoginLimits limits, long descriptor_ceiling) {
  return std::make_shared<PreLoginGate>(limits, descriptor_ceiling, Private{});
}

std::shared_ptr<PreLoginGate> PreLoginGate::FromEnvironment() {
  const long open_files = utils::RaiseOpenFilesLimit();
  PreLoginLimits l = FitToDescriptors(PreLoginLimitsFromEnv(), open_files);
  const long ceiling = open_files > 0 ? open_files - l.fd_reserve : -1;
  utils::Logf("[PROXY] Conexões antes do login: %d por endereço, %d:%d:%d no total; %d descritores reservados de %ld",
              l.per_address, l.start, l.rate, l.full, l.fd_reserve, open_files);
  return Make(l, ceiling);
}

PreLoginPermit PreLoginGate::Admit(int fd, const std::string& address) {
  return Admit(fd, address, Draw(), Clock::now());
}

PreLoginPermit PreLoginGate::Admit(int fd, const std::string& address, int draw, Clock::time_point now) {
  Refusal why = Refusal::kNone;
  utils::UniqueFd socket;
  if (ceiling_ > 0 && fd >= ceiling_) {
    why = Refusal::kDescriptors;
  } else {
    socket.Reset(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
    if (!socket.valid()) why = Refusal::kDescriptors;
  }
  Order::node_type evicted;  // closed after the mutex is let go
  std::uint64_t id = 0;
  if (why == Refusal::kNone) {
    std::lock_guard lock(mu_);
    PruneLocked(now);
    auto it = by_address_.find(address);
    const Tally* record = TallyOf(address, now);
    const int penalty = record == nullptr ? 0 : PenaltyChance(record->failures, record->logins);
    why = Decide(it == by_address_.end() ? 0 : it->second, static_cast<int>(admitted_.size()), limits_, draw,
                 penalty);
    // Only an address in good standing takes a stalled connection's place
    // (a flood's addresses lose this within a try or two).
    const bool standing = InGoodStanding(record);
    if ((why == Refusal::kFull || why == Refusal::kEarly) && penalty == 0 && standing) {
      // Below `full` a customer at the password prompt keeps its place.
      const Progress spared = why == Refusal::kFull ? Progress::kCredentials : Progress::kKeyExchange;
      if (Displace(now, Badness(record), spared, evicted)) {
        why = Refusal::kNone;
        it = by_address_.find(address);  // the displaced one may have been its address's last
      } else if (why == Refusal::kEarly) {
        why = Refusal::kNone;  // early refusals are for addresses with a failing record
      }
    }
    // A refused connection ended without a login too, at half the weight:
    // a flood's addresses are known as such within a few tries.
    if (why != Refusal::kNone) NoteEndedLocked(address, false, now, kRefusalWeight);
    if (why == Refusal::kNone) {
      if (it == by_address_.end()) it = by_address_.emplace(address, 0).first;
      ++it->second;
      id = next_id_++;
      Admitted a{address, std::move(socket), now, now, Progress::kAccepted, penalty > 0 || !standing};
      ranked_.insert(RankOf(id, a));
      admitted_.emplace(id, std::move(a));
    }
  }
  if (!evicted.empty()) NoteEviction();
  if (why != Refusal::kNone) {
    NoteRefusal(why);
    return {};
  }
  return PreLoginPermit(shared_from_this(), id, now);
}

bool PreLoginGate::InGoodStanding(const Tally* record) {
  if (record == nullptr || record->logins >= record->failures) return true;
  return record->failures < kDisplacerFailures && record->gave_up < kGaveUpMark;
}

double PreLoginGate::Badness(const Tally* record) {
  return record == nullptr ? 0 : std::max(0.0, record->failures - record->logins);
}

bool PreLoginGate::Displace(Clock::time_point now, double badness, Progress spared, Order::node_type& evicted) {
  int looked = 0;
  for (auto r = ranked_.begin(); r != ranked_.end() && looked < kDisplaceScan; ++r, ++looked) {
    const auto [progress, trusted, id] = *r;
    (void)trusted;
    // Credentials sent (the check is the server's work) are never thrown
    // away; below `full`, neither is a customer at the password prompt.
    if (progress >= static_cast<int>(spared)) return false;
    auto it = admitted_.find(id);
    if (it == admitted_.end()) continue;
    // Never heard from since accept, or of an address not in good standing
    // (a flood's, from its second visit): the short limit.
    const bool short_limit = it->second.active == it->second.since || it->second.suspect;
    const auto quiet = short_limit ? kQuietAccepted : kQuietAfter;
    if (now - it->second.active < quiet) continue;  // still moving
    // Never the place of an address with a better record than the
    // newcomer's (a flood's address, refused once, waits for room beside
    // its own first connections instead of taking theirs).
    if (!it->second.suspect && Badness(TallyOf(it->second.address, now)) + kClearlyBetter < badness) continue;
    // Both directions: the owner's reads end and its close path runs.
    (void)::shutdown(it->second.socket.get(), SHUT_RDWR);
    NoteEndedLocked(it->second.address, false, now);
    evicted = Forget(it);
    return true;
  }
  return false;
}

void PreLoginGate::Advance(std::uint64_t id, Progress p, Clock::time_point now) {
  std::lock_guard lock(mu_);
  auto it = admitted_.find(id);
  if (it == admitted_.end()) return;
  it->second.active = now;
  if (p <= it->second.progress) return;
  ranked_.erase(RankOf(id, it->second));
  it->second.progress = p;
  ranked_.insert(RankOf(id, it->second));
}

void PreLoginGate::Touch(std::uint64_t id, Clock::time_point now) {
  std::lock_guard lock(mu_);
  auto it = admitted_.find(id);
  if (it != admitted_.end()) it->second.active = now;
}

PreLoginGate::Order::node_type PreLoginGate::Forget(Order::iterator it) {
  auto a = by_address_.find(it->second.address);
  if (a != by_address_.end() && --a->second <= 0) by_address_.erase(a);
  ranked_.erase(RankOf(it->first, it->second));
  return admitted_.extract(it);
}

void PreLoginGate::Give(std::uint64_t id, bool tally, bool logged_in) {
  Order::node_type gone;  // its duplicate closes after the mutex is let go
  std::lock_guard lock(mu_);
  auto it = admitted_.find(id);
  if (it == admitted_.end()) return;  // displaced before (and tallied then)
  // Ended by its own side before credentials: given up (a displaced one was
  // forgotten above, so it never comes here).
  const bool gave_up = !logged_in && it->second.progress < Progress::kCredentials;
  if (tally) NoteEndedLocked(it->second.address, logged_in, Clock::now(), 1, gave_up);
  gone = Forget(it);
}

PreLoginGate::Tally* PreLoginGate::TallyOf(const std::string& address, Clock::time_point now) {
  auto it = tallies_.find(address);
  if (it == tallies_.end()) return nullptr;
  Tally& t = it->second;
  if (now > t.at) {
    t.failures = Decayed(t.failures, now - t.at, kFailureHalfLife);
    t.gave_up = Decayed(t.gave_up, now - t.at, kFailureHalfLife);
    t.logins = Decayed(t.logins, now - t.at, kLoginHalfLife);
    t.at = now;
  }
  return &t;
}

void PreLoginGate::NoteEnded(const std::string& address, bool logged_in, Clock::time_point now, bool gave_up) {
  std::lock_guard lock(mu_);
  NoteEndedLocked(address, logged_in, now, 1, gave_up);
}

void PreLoginGate::NoteEndedLocked(const std::string& address, bool logged_in, Clock::time_point now,
                                   double weight, bool gave_up) {
  Tally* t = TallyOf(address, now);
  if (t == nullptr) {
    if (tallies_.size() >= kMaxRemembered) return;  // a flood of addresses: the known ones stay
    t = &tallies_.emplace(address, Tally{0, 0, 0, now}).first->second;
  }
  (logged_in ? t->logins : t->failures) += weight;
  if (gave_up && !logged_in) t->gave_up += weight;
}

void PreLoginGate::PruneLocked(Clock::time_point now) {
  if (now < next_prune_) return;
  next_prune_ = now + kPruneEvery;
  for (auto it = tallies_.begin(); it != tallies_.end();) {
    TallyOf(it->first, now);
    const Tally& t = it->second;
    it = t.failures < kFaded && t.logins < kFaded ? tallies_.erase(it) : std::next(it);
  }
}

int PreLoginGate::Penalty(const std::string& address, Clock::time_point now) const {
  std::lock_guard lock(mu_);
  auto it = tallies_.find(address);
  if (it == tallies_.end()) return 0;
  const Tally& t = it->second;
  const auto dt = now - t.at;
  return PenaltyChance(Decayed(t.failures, dt, kFailureHalfLife), Decayed(t.logins, dt, kLoginHalfLife));
}

void PreLoginGate::NoteRefusal(Refusal why) {
  ++refused_[static_cast<int>(why)];
  ++unlogged_refused_;
  LogSummary(RefusalWord(why));
}

void PreLoginGate::NoteEviction() {
  ++evicted_;
  ++unlogged_evicted_;
  LogSummary("encerrada para dar lugar");
}

void PreLoginGate::LogSummary(const char* last) {
  // One line per period at most, whatever the flood's rate.
  const auto now = Clock::now().time_since_epoch().count();
  auto next = next_log_.load();
  if (now < next) return;
  const auto later = now + std::chrono::duration_cast<Clock::duration>(kLogEvery).count();
  if (!next_log_.compare_exchange_strong(next, later)) return;
  const long refused = unlogged_refused_.exchange(0);
  const long evicted = unlogged_evicted_.exchange(0);
  utils::Logf("[PROXY] %ld conexão(ões) recusada(s) antes do login, %ld parada(s) encerrada(s) para dar lugar "
              "(última: %s); em espera: %d",
              refused, evicted, last, Total());
}

int PreLoginGate::Total() const {
  std::lock_guard lock(mu_);
  return static_cast<int>(admitted_.size());
}

int PreLoginGate::HeldBy(const std::string& address) const {
  std::lock_guard lock(mu_);
  auto it = by_address_.find(address);
  return it == by_address_.end() ? 0 : it->second;
}

std::size_t PreLoginGate::Addresses() const {
  std::lock_guard lock(mu_);
  return by_address_.size();
}

std::chrono::milliseconds AcceptPause(const boost::system::error_code& ec) {
  namespace error = boost::asio::error;
  if (ec == error::no_descriptors || ec == error::no_buffer_space || ec == error::no_memory ||
      (ec.category() == boost::system::system_category() && ec.value() == ENFILE)) {
    return kOutOfDescriptorsPause;
  }
  return std::chrono::milliseconds::zero();
}

}  // namespace proxy

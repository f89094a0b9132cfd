#include "proxy/admission.hpp"

#include <algorithm>
#include <cerrno>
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

Refusal Decide(int address_held, int total_held, const PreLoginLimits& l, int draw) {
  if (address_held >= l.per_address) return Refusal::kPerAddress;
  if (total_held >= l.full) return Refusal::kFull;
  if (total_held < l.start) return Refusal::kNone;
  // From `rate` percent at `start` up to 100% at `full`.
  long long span = l.full - l.start;
  long long chance = l.rate + (100LL - l.rate) * (total_held - l.start) / (span > 0 ? span : 1);
  return draw < chance ? Refusal::kEarly : Refusal::kNone;
}

PreLoginPermit::PreLoginPermit(PreLoginPermit&& o) noexcept : gate_(std::move(o.gate_)), id_(o.id_) {
  o.gate_ = nullptr;
}

PreLoginPermit& PreLoginPermit::operator=(PreLoginPermit&& o) noexcept {
  if (this != &o) {
    Release();
    gate_ = std::move(o.gate_);
    id_ = o.id_;
    o.gate_ = nullptr;
  }
  return *this;
}

void PreLoginPermit::Release() {
  if (!gate_) return;
  auto gate = std::move(gate_);
  gate_ = nullptr;
  gate->Give(id_);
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
    auto it = by_address_.find(address);
    why = Decide(it == by_address_.end() ? 0 : it->second, static_cast<int>(admitted_.size()), limits_, draw);
    if ((why == Refusal::kFull || why == Refusal::kEarly) && EvictOldest(now, evicted)) {
      why = Refusal::kNone;
      it = by_address_.find(address);  // the evicted one may have been its address's last
    }
    if (why == Refusal::kNone) {
      if (it == by_address_.end()) it = by_address_.emplace(address, 0).first;
      ++it->second;
      id = next_id_++;
      admitted_.emplace(id, Admitted{address, std::move(socket), now});
    }
  }
  if (!evicted.empty()) NoteEviction();
  if (why != Refusal::kNone) {
    NoteRefusal(why);
    return {};
  }
  return PreLoginPermit(shared_from_this(), id);
}

bool PreLoginGate::EvictOldest(Clock::time_point now, Order::node_type& evicted) {
  auto oldest = admitted_.begin();
  if (oldest == admitted_.end() || now - oldest->second.since < kEvictAfter) return false;
  // Both directions: the owner's reads end and its close path runs.
  (void)::shutdown(oldest->second.socket.get(), SHUT_RDWR);
  evicted = Forget(oldest);
  return true;
}

PreLoginGate::Order::node_type PreLoginGate::Forget(Order::iterator it) {
  auto a = by_address_.find(it->second.address);
  if (a != by_address_.end() && --a->second <= 0) by_address_.erase(a);
  return admitted_.extract(it);
}

void PreLoginGate::Give(std::uint64_t id) {
  Order::node_type gone;  // its duplicate closes after the mutex is let go
  std::lock_guard lock(mu_);
  auto it = admitted_.find(id);
  if (it == admitted_.end()) return;  // evicted before
  gone = Forget(it);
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
  utils::Logf("[PROXY] %ld conexão(ões) recusada(s) antes do login, %ld antiga(s) encerrada(s) para dar lugar "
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

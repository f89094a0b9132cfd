#include "middleware/ratelimit.hpp"

#include <algorithm>
#include <cstdlib>
#include <utility>

#include "internal/utils/address.hpp"
#include "internal/utils/format.hpp"
#include "internal/utils/hex.hpp"
#include "internal/utils/log.hpp"
#include "middleware/auth.hpp"
#include "middleware/security.hpp"

namespace middleware {

namespace {

constexpr auto kWindow = std::chrono::seconds(60);
constexpr int kMaxFailures = 5;
constexpr auto kLockFor = std::chrono::minutes(15);
// Failures older than this are forgotten (and idle entries dropped).
constexpr auto kForgetAfter = std::chrono::hours(1);

// The answer of a locked key (and of an attempt that must wait its turn).
std::string LockoutText(long secs) { return utils::Format("muitas tentativas. tente novamente em %ld segundos", secs); }

std::vector<std::string> SplitList(const std::string& text) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t end = text.find(',', pos);
    if (end == std::string::npos) end = text.size();
    std::string item = utils::TrimSpace(text.substr(pos, end - pos));
    if (!item.empty()) out.push_back(item);
    pos = end + 1;
  }
  return out;
}

}  // namespace

const std::vector<std::string>& TrustedProxies() {
  static const std::vector<std::string> list = [] {
    const char* v = std::getenv("LUMO_TRUSTED_PROXIES");
    return v ? SplitList(v) : std::vector<std::string>{};
  }();
  return list;
}

std::string FormatDuration(std::chrono::seconds d) {
  auto m = std::chrono::duration_cast<std::chrono::minutes>(d);
  auto s = d - m;
  if (m.count() == 0) return std::to_string(s.count()) + "s";
  return std::to_string(m.count()) + "m" + std::to_string(s.count()) + "s";
}

const std::unordered_set<std::string>& TrustedProxySet() {
  static const std::unordered_set<std::string> trusted = [] {
    std::unordered_set<std::string> set;
    for (const auto& p : TrustedProxies()) set.insert(utils::UnmapAddress(p));
    return set;
  }();
  return trusted;
}

bool FromTrustedProxy(const httpx::Request& req, const std::unordered_set<std::string>& trusted) {
  return !trusted.empty() && trusted.count(req.remote_ip) > 0;
}

std::string ExtractIP(const httpx::Request& req, const std::unordered_set<std::string>& trusted) {
  const std::string& peer = req.remote_ip;
  if (FromTrustedProxy(req, trusted)) {
    std::string real = utils::TrimSpace(req.headers.Get("X-Real-IP"));
    if (!real.empty()) return real;
    std::string fwd = req.headers.Get("X-Forwarded-For");
    if (!utils::TrimSpace(fwd).empty()) return utils::TrimSpace(fwd.substr(0, fwd.find(',')));
  }
  return peer;
}

std::string ExtractIP(const httpx::Request& req) { return ExtractIP(req, TrustedProxySet()); }

RateLimiter::RateLimiter(Options opts)
    : opts_(std::move(opts)),
      windows_(opts_.max_keys),
      lockouts_(opts_.max_keys),
      refusal_logs_({.every = opts_.log_every, .max_keys = opts_.max_keys, .now = opts_.now}) {
  for (auto& p : opts_.trusted_proxies) trusted_.insert(utils::UnmapAddress(p));
  limits_ = {
      {"/login", {5}},           {"/logout", {10}},           {"/upload", {10}},
      {"/api/admin", {300}},     {"/api/admin/sessoes", {60}}, {"/api/admin/dashboard", {30}},
      {"/api/revenda", {150}},   {"/api/representante", {100}}, {"/api/cliente", {60}},
      {"/api/pix", {20}},        {"/api/pedidos", {30}},      {"/webhook", {60}},
      {"/api/landing", {40}},    {"default", {100}},
  };
  if (opts_.start_cleanup) cleanup_ = std::jthread([this](std::stop_token st) { CleanupLoop(st); });
}

RateLimiter::~RateLimiter() {
  if (cleanup_.joinable()) {
    cleanup_.request_stop();
    cleanup_cv_.notify_all();
    cleanup_.join();
  }
}

std::shared_ptr<RateLimiter> NewRateLimiter() { return std::make_shared<RateLimiter>(RateLimiter::Options{}); }

namespace {

// Paths no table entry covers count in "default", except the static asset
// trees, which a page load fetches several of: each has its own bucket (with
// the default limit), so pages and their assets do not share one window.
constexpr std::string_view kAssetBuckets[] = {"/css/", "/js/", "/img/"};
constexpr std::string_view kDefaultKey = "default";

// The table entry a path falls under: the exact key, else the longest key
// that prefixes it, else null (the default entry applies).
const std::pair<std::string, RateLimiter::RouteLimit>* MatchEntry(
    const std::vector<std::pair<std::string, RateLimiter::RouteLimit>>& limits, std::string_view path) {
  const std::pair<std::string, RateLimiter::RouteLimit>* best = nullptr;
  for (const auto& entry : limits) {
    const std::string& key = entry.first;
    if (key == kDefaultKey) continue;
    if (key == path) return &entry;
    if (path.substr(0, key.size()) == key && (!best || key.size() > best->first.size())) best = &entry;
  }
  return best;
}

}  // namespace

RateLimiter::RouteLimit RateLimiter::LimitForRoute(std::string_view path) const {
  if (const auto* entry = MatchEntry(limits_, path)) return entry->second;
  for (const auto& [key, lim] : limits_) {
    if (key == kDefaultKey) return lim;
  }
  return RouteLimit{};
}

std::string_view RateLimiter::RouteClass(std::string_view path) const {
  if (const auto* entry = MatchEntry(limits_, path)) return entry->first;
  for (std::string_view bucket : kAssetBuckets) {
    if (path.substr(0, bucket.size()) == bucket) return bucket;
  }
  return kDefaultKey;
}

std::string RateLimiter::KeyAddress(const std::string& ip) const { return utils::AddressKey(ip); }

std::string RateLimiter::ExtractIP(const httpx::Request& req) const { return middleware::ExtractIP(req, trusted_); }

std::shared_ptr<RateLimiter::Window> RateLimiter::GetWindow(const std::string& key) {
  if (auto w = windows_.Find(key)) return w;
  return windows_.GetOrCreate(key);
}

void RateLimiter::LogRefusal(const std::string& ip, std::string_view kind, const std::function<void()>& line) {
  refusal_logs_.Log("[ratelimit] " + std::string(kind) + " ip=" + utils::CutForLog(KeyAddress(ip)), line);
}

std::shared_ptr<RateLimiter::Lockout> RateLimiter::GetLockout(const std::string& key) {
  if (auto l = lockouts_.Find(key)) return l;
  return lockouts_.GetOrCreate(key);
}

httpx::Handler RateLimiter::Limit(httpx::Handler next) {
  return [this, next = std::move(next)](httpx::Request& req) {
    std::string ip = ExtractIP(req);
    RouteLimit lim = LimitForRoute(req.path);
    std::string key = KeyAddress(ip);
    key += ':';
    std::string route = route_of_ ? route_of_(req.method, req.path) : std::string();
    if (route.empty()) {
      key += RouteClass(req.path);
    } else {
      key += route;
    }
    auto w = GetWindow(key);
    int count = 0;
    {
      std::lock_guard lock(w->mu);
      auto now = opts_.now();
      auto cutoff = now - lim.window;
      // Stamps not later than the cutoff no longer count: drop them.
      auto first_live = std::upper_bound(w->stamps.begin(), w->stamps.end(), cutoff);
      w->stamps.erase(w->stamps.begin(), first_live);
      count = static_cast<int>(w->stamps.size());
      if (count < lim.max) {
        // Grow by doubling, but never past the limit: a window's stamps
        // take at most max entries.
        if (w->stamps.size() == w->stamps.capacity()) {
          w->stamps.reserve(std::min<size_t>(static_cast<size_t>(lim.max), std::max<size_t>(4, 2 * w->stamps.size())));
        }
        w->stamps.push_back(now);
      }
    }
    if (count >= lim.max) {
      LogRefusal(ip, "blocked", [&] {
        utils::Logf("[ratelimit] blocked ip=%s route=%s count=%d limit=%d", utils::CutForLog(ip).c_str(),
                    utils::CutForLog(req.path).c_str(), count, lim.max);
      });
      httpx::Response r = httpx::ErrorAnswer(Erros(), 429, "limite de requisições excedido");
      r.headers.Set("Retry-After",
                    std::to_string(std::chrono::duration_cast<std::chrono::seconds>(lim.window).count()));
      return r;
    }
    return next(req);
  };
}

std::optional<httpx::Response> RateLimiter::LockedAnswer(const std::string& key, const std::string& ip) {
  auto l = GetLockout(key);
  Clock::duration left{};
  {
    std::lock_guard lock(l->mu);
    left = l->locked_until - opts_.now();
  }
  if (left <= Clock::duration::zero()) return std::nullopt;
  long secs = static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(left).count()) + 1;
  LogRefusal(ip, "lockout", [&] {
    utils::Logf("[ratelimit] login lockout ip=%s remaining=%lds", utils::CutForLog(ip).c_str(), secs);
  });
  httpx::Response r = httpx::ErrorAnswer(Erros(), 429, LockoutText(secs));
  r.headers.Set("Retry-After", std::to_string(secs));
  return r;
}

httpx::Handler RateLimiter::CheckLoginLockout(httpx::Handler next) {
  return [this, next = std::move(next)](httpx::Request& req) {
    const std::string ip = ExtractIP(req);
    if (auto locked = LockedAnswer(KeyAddress(ip), ip)) return std::move(*locked);
    return next(req);
  };
}

namespace {

// The lockout key of the request's web session: a digest of its cookie (the
// session id itself is never kept), so that one session cannot go on
// guessing from address after address. Empty without a cookie.
std::string SessionKey(const httpx::Request& req) {
  auto sid = req.Cookie("sid");
  if (!sid || sid->empty()) return "";
  return "sessao:" + utils::Sha256Hex(*sid).substr(0, 32);
}

}  // namespace

// The attempt of one own-password check: it holds a place on each of its
// keys (the account, and the web session when there is one) from before the
// check until it is settled. Released uncounted unless Fail() is called.
class RateLimiter::PasswordAttempt {
 public:
  explicit PasswordAttempt(std::vector<std::shared_ptr<Lockout>> held) : held_(std::move(held)) {}
  PasswordAttempt(const PasswordAttempt&) = delete;
  PasswordAttempt& operator=(const PasswordAttempt&) = delete;
  ~PasswordAttempt() {
    for (auto& l : held_) {
      std::lock_guard lock(l->mu);
      --l->in_flight;
    }
  }

 private:
  std::vector<std::shared_ptr<Lockout>> held_;
};

std::optional<RateLimiter::PasswordAttempt> RateLimiter::TakePasswordAttempt(const std::vector<std::string>& keys) {
  std::vector<std::shared_ptr<Lockout>> held;
  for (const auto& k : keys) held.push_back(GetLockout(k));
  // Every key's lock at once (std::lock orders them), so two attempts over
  // the same keys never each see room the other is taking.
  std::vector<std::unique_lock<std::mutex>> locks;
  for (auto& l : held) locks.emplace_back(l->mu, std::defer_lock);
  if (locks.size() == 1) {
    locks[0].lock();
  } else if (locks.size() == 2) {
    std::lock(locks[0], locks[1]);
  }
  const auto now = opts_.now();
  for (auto& l : held) {
    if (l->failures > 0 && now - l->last_failure > kForgetAfter) l->failures = 0;
    if (l->failures + l->in_flight >= kMaxFailures) return std::nullopt;
  }
  for (auto& l : held) ++l->in_flight;
  locks.clear();
  return std::optional<PasswordAttempt>(std::in_place, std::move(held));
}

httpx::Handler RateLimiter::CountPasswordFailures(httpx::Handler next) {
  return [this, next = std::move(next)](httpx::Request& req) {
    // Inside the session guard: without a user there is no password to guess.
    auto user = UserFromContext(req);
    if (!user) return next(req);
    const std::string ip = ExtractIP(req);
    std::vector<std::string> keys = {"conta:" + user->ID};
    if (std::string session = SessionKey(req); !session.empty()) keys.push_back(std::move(session));
    for (const auto& k : keys) {
      if (auto locked = LockedAnswer(k, ip)) return std::move(*locked);
    }
    // The attempt counts from now, before the password is hashed: while the
    // failures counted and the checks running reach the bound, a further
    // attempt is refused like a locked one, to be tried again shortly.
    auto attempt = TakePasswordAttempt(keys);
    if (!attempt) {
      LogRefusal(ip, "lockout", [&] {
        utils::Logf("[ratelimit] password checks in progress user=%s ip=%s", user->ID.c_str(),
                    utils::CutForLog(ip).c_str());
      });
      httpx::Response r = httpx::ErrorAnswer(Erros(), 429, LockoutText(1));
      r.headers.Set("Retry-After", "1");
      return r;
    }
    httpx::Response r = next(req);
    // A 401 past the session guard is the wrong current password.
    if (r.status != 401) return r;
    const std::string duration = FormatDuration(std::chrono::duration_cast<std::chrono::seconds>(kLockFor));
    for (const auto& k : keys) {
      if (!CountFailure(k)) continue;
      utils::Logf("[ratelimit] lockout applied %s user=%s duration=%s", k == keys.front() ? "account" : "session",
                  user->ID.c_str(), duration.c_str());
    }
    return r;
  };
}

bool RateLimiter::HasLoginFailures(const std::string& ip) const {
  auto l = lockouts_.Find(KeyAddress(ip));
  if (!l) return false;
  std::lock_guard lock(l->mu);
  return l->failures > 0 && opts_.now() - l->last_failure <= kForgetAfter;
}

bool RateLimiter::CountFailure(const std::string& key) {
  auto l = GetLockout(key);
  std::lock_guard lock(l->mu);
  auto now = opts_.now();
  if (l->failures > 0 && now - l->last_failure > kForgetAfter) l->failures = 0;
  l->failures++;
  l->last_failure = now;
  if (l->failures < kMaxFailures) return false;
  l->locked_until = now + kLockFor;
  l->failures = 0;
  return true;
}

void RateLimiter::RecordLoginFailure(const std::string& ip) {
  if (CountFailure(KeyAddress(ip))) {
    utils::Logf("[ratelimit] lockout applied ip=%s duration=%s", utils::CutForLog(ip).c_str(),
                FormatDuration(std::chrono::duration_cast<std::chrono::seconds>(kLockFor)).c_str());
  }
}

void RateLimiter::ResetLoginFailures(const std::string& ip) {
  auto l = GetLockout(KeyAddress(ip));
  std::lock_guard lock(l->mu);
  l->failures = 0;
  l->locked_until = Clock::time_point{};
}

void RateLimiter::Cleanup() {
  auto now = opts_.now();
  windows_.EraseIf([&](Window& w) {
    std::lock_guard wl(w.mu);
    return w.stamps.empty() || w.stamps.back() <= now - kWindow;
  });
  refusal_logs_.Sweep();
  lockouts_.EraseIf([&](Lockout& l) {
    std::lock_guard ll(l.mu);
    bool counting = l.failures > 0 && now - l.last_failure <= kForgetAfter;
    return !(counting || l.in_flight > 0 || now < l.locked_until);
  });
}

size_t RateLimiter::WindowCount() const { return windows_.Size(); }

size_t RateLimiter::LockoutCount() const { return lockouts_.Size(); }

void RateLimiter::CleanupLoop(std::stop_token st) {
  std::unique_lock lock(cleanup_mu_);
  while (!st.stop_requested()) {
    if (cleanup_cv_.wait_for(lock, st, opts_.cleanup_every, [] { return false; })) break;
    if (st.stop_requested()) break;
    lock.unlock();
    Cleanup();
    lock.lock();
  }
}

}  // namespace middleware

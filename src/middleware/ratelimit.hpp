#pragma once
// Per-address request limits (a 60-second sliding window per address and
// route class: the limits-table entry a path falls under, or one of a few
// fixed buckets for the paths no entry covers) and the login lockout after
// repeated failures. All state is in memory, per process, and bounded: each
// table holds at most Options::max_keys entries (the least recently used one
// makes room for a new one), a key is at most kMaxAddressBytes of address plus
// a class name, and a window holds at most its limit's number of stamps.
// Every per-address count keys the client by utils::AddressKey: an IPv4
// address as itself, an IPv6 client as its /64.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "internal/httpx/http.hpp"
#include "internal/utils/address.hpp"
#include "internal/utils/log_repeat.hpp"
#include "internal/utils/sharded_lru.hpp"

namespace middleware {

// ExtractIP gives the client address: the connection's peer, or, when the
// peer is a trusted proxy, its "X-Real-IP" / first "X-Forwarded-For" item.
// The one-argument form trusts TrustedProxies().
std::string ExtractIP(const httpx::Request& req);
std::string ExtractIP(const httpx::Request& req, const std::unordered_set<std::string>& trusted);

// The trusted proxy addresses of the installation: LUMO_TRUSTED_PROXIES
// (comma-separated), read once; none by default.
const std::vector<std::string>& TrustedProxies();

// TrustedProxies() as a set of unmapped addresses, built once.
const std::unordered_set<std::string>& TrustedProxySet();

// Whether the request's connection comes from one of `trusted`: only then
// are the forwarding headers (X-Real-IP, X-Forwarded-*) believed.
bool FromTrustedProxy(const httpx::Request& req, const std::unordered_set<std::string>& trusted);

class RateLimiter {
 public:
  using Clock = std::chrono::steady_clock;

  struct RouteLimit {
    int max = 100;
    Clock::duration window = std::chrono::seconds(60);
  };

  struct Options {
    std::function<Clock::time_point()> now = [] { return Clock::now(); };
    std::vector<std::string> trusted_proxies = TrustedProxies();
    Clock::duration cleanup_every = std::chrono::minutes(10);
    bool start_cleanup = true;
    // Most entries each table (windows, lockouts) holds; at the cap a new key
    // evicts the least recently used one.
    size_t max_keys = 16384;
    // Refusals of one address (429 of the limit or of the login lockout)
    // are logged once per this interval; the next line logged says how many
    // went unlogged in between.
    Clock::duration log_every = std::chrono::seconds(10);
  };

  explicit RateLimiter(Options opts);
  ~RateLimiter();
  RateLimiter(const RateLimiter&) = delete;
  RateLimiter& operator=(const RateLimiter&) = delete;

  // Middleware.
  httpx::Handler Limit(httpx::Handler next);
  httpx::Handler CheckLoginLockout(httpx::Handler next);

  // Around a route that checks the caller's current password (the own
  // password changes), inside its session guard. Each wrong current
  // password (a 401 there) counts for the caller's account and its web
  // session, never for the address: 5 lock the account and the session for
  // 15 minutes, answered 429 like a locked login. An attempt holds its place
  // from before the check, so parallel attempts never run more than 5
  // checks; one that finds no room is answered 429 with Retry-After 1.
  httpx::Handler CountPasswordFailures(httpx::Handler next);

  void RecordLoginFailure(const std::string& ip);
  void ResetLoginFailures(const std::string& ip);
  // Whether the address has failed logins still counting (its password
  // checks then queue behind those of addresses without).
  bool HasLoginFailures(const std::string& ip) const;

  RouteLimit LimitForRoute(std::string_view path) const;
  // The name of the window class a path counts in: a limits-table key, a
  // fixed asset bucket ("/css/", "/js/", "/img/") or "default". Never the path.
  std::string_view RouteClass(std::string_view path) const;

  // The pattern of the route that serves a request ("/api/admin/clientes/{id}"),
  // or empty where none does. Set once, before serving: with it, a window
  // counts the requests of one address to one route, whatever the path's
  // wildcard parts; paths no route serves count in their class.
  using RouteOf = std::function<std::string(const std::string& method, const std::string& path)>;
  void SetRouteOf(RouteOf route_of) { route_of_ = std::move(route_of); }

  // Longest address kept in a key; longer ones (only from forwarding headers
  // of a trusted proxy) are cut.
  static constexpr size_t kMaxAddressBytes = utils::kMaxAddressKey;
  std::string ExtractIP(const httpx::Request& req) const;
  // Whether a peer is one of the trusted proxies whose forwarding headers
  // ExtractIP reads.
  bool TrustsPeer(const std::string& peer_ip) const { return trusted_.count(peer_ip) > 0; }

  // Removes idle windows and finished lockouts (runs every 10 minutes).
  void Cleanup();
  size_t WindowCount() const;
  size_t LockoutCount() const;

 private:
  struct Window {
    std::mutex mu;
    std::vector<Clock::time_point> stamps;  // oldest first, within the window
  };
  struct Lockout {
    std::mutex mu;
    int failures = 0;
    int in_flight = 0;  // own-password checks holding a place
    Clock::time_point last_failure{};
    Clock::time_point locked_until{};  // epoch: never locked
  };

  // Entries by text key, sharded, each shard capped (utils/sharded_lru.hpp).
  template <class V>
  using ShardedMap = utils::ShardedLru<V>;

  // Logs a refusal of `ip` (the line made by `line`) unless one of the same
  // kind was logged within log_every; a logged line is preceded by the
  // count of those left out since.
  void LogRefusal(const std::string& ip, std::string_view kind, const std::function<void()>& line);

  // The key an address counts under (utils::AddressKey).
  std::string KeyAddress(const std::string& ip) const;
  std::shared_ptr<Window> GetWindow(const std::string& key);
  // The lockout entry of a key: KeyAddress(ip), or an account's or a web
  // session's key.
  std::shared_ptr<Lockout> GetLockout(const std::string& key);
  class PasswordAttempt;
  // A place on every key (one or two) for an own-password check; none while
  // one of them has as many failures and checks running as the bound.
  std::optional<PasswordAttempt> TakePasswordAttempt(const std::vector<std::string>& keys);
  // The 429 of a locked key (an address, or a web session's key) for a
  // request from `ip`; none when the key is free.
  std::optional<httpx::Response> LockedAnswer(const std::string& key, const std::string& ip);
  // One more failure of the key; true when it locks the key.
  bool CountFailure(const std::string& key);
  void CleanupLoop(std::stop_token st);

  Options opts_;
  std::unordered_set<std::string> trusted_;
  RouteOf route_of_;
  std::vector<std::pair<std::string, RouteLimit>> limits_;
  ShardedMap<Window> windows_;
  ShardedMap<Lockout> lockouts_;
  utils::RepeatedLines refusal_logs_;
  std::mutex cleanup_mu_;
  std::condition_variable_any cleanup_cv_;
  std::jthread cleanup_;
};

// NewRateLimiter: the process's limiter with the default options.
std::shared_ptr<RateLimiter> NewRateLimiter();

// Formats a duration like "15m0s".
std::string FormatDuration(std::chrono::seconds d);

}  // namespace middleware

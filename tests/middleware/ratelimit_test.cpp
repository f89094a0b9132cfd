#include "middleware/ratelimit.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <thread>

#include "internal/utils/log.hpp"
#include "middleware/auth.hpp"

namespace {

using namespace std::chrono_literals;
using httpx::Request;
using httpx::Response;
using middleware::RateLimiter;

struct FakeClock {
  RateLimiter::Clock::time_point now = RateLimiter::Clock::time_point(std::chrono::hours(1000));
};

std::unique_ptr<RateLimiter> Make(FakeClock& clock, std::vector<std::string> trusted = {}, size_t max_keys = 0) {
  RateLimiter::Options o;
  o.now = [&clock] { return clock.now; };
  o.trusted_proxies = std::move(trusted);
  o.start_cleanup = false;
  if (max_keys > 0) o.max_keys = max_keys;
  return std::make_unique<RateLimiter>(o);
}

Request From(const std::string& method, const std::string& path, const std::string& ip) {
  Request r = Request::Make(method, path);
  r.remote_ip = ip;
  r.remote_addr = ip + ":5555";
  return r;
}

TEST(RateLimit, LimitForRouteTable) {
  FakeClock clock;
  auto rl = Make(clock);
  const std::vector<std::pair<std::string, int>> cases = {
      {"/login", 5},          {"/logout", 10},           {"/api/admin/sessoes/abc", 60},
      {"/api/admin/sessoes", 60}, {"/api/admin/dashboard", 30}, {"/api/admin/revendas", 300},
      {"/api/administrador", 300}, {"/cliente", 100},     {"/api/cliente/perfil", 60},
      {"/api/revenda/x", 150}, {"/api/representante", 100}, {"/webhook/x", 60},
      {"/", 100},             {"/loginx", 5},            {"/css/base.css", 100},
  };
  for (const auto& [path, max] : cases) {
    EXPECT_EQ(rl->LimitForRoute(path).max, max) << path;
    EXPECT_EQ(rl->LimitForRoute(path).window, std::chrono::seconds(60)) << path;
  }
}

TEST(RateLimit, SlidingWindowSharedByMethodsPerRouteClass) {
  FakeClock clock;
  auto rl = Make(clock);
  int passed = 0;
  auto h = rl->Limit([&](Request&) {
    ++passed;
    return Response::Text(200, "ok");
  });
  auto start = clock.now;
  // Five GETs and POSTs of /login pass; the sixth is refused.
  for (int i = 0; i < 5; ++i) {
    Request r = From(i % 2 ? "POST" : "GET", "/login", "10.0.0.1");
    EXPECT_EQ(h(r).status, 200);
    clock.now += 1s;
  }
  Request sixth = From("GET", "/login", "10.0.0.1");
  Response refused = h(sixth);
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(refused.headers.Get("Retry-After"), "60");
  EXPECT_EQ(refused.body, "{\"error\":\"limite de requisições excedido\"}\n");
  EXPECT_EQ(refused.headers.Get("Content-Type"), "application/json; charset=utf-8");
  // Another address counts apart.
  Request other_ip = From("GET", "/login", "10.0.0.2");
  EXPECT_EQ(h(other_ip).status, 200);
  // 60 s after the first request one more passes, then the window is full again.
  clock.now = start + 60s + 1ms;
  Request again = From("GET", "/login", "10.0.0.1");
  EXPECT_EQ(h(again).status, 200);
  Request full = From("GET", "/login", "10.0.0.1");
  EXPECT_EQ(h(full).status, 429);
  EXPECT_EQ(passed, 7);

  // The paths under one table key share its window; other keys count apart.
  for (int i = 0; i < 300; ++i) {
    Request a = From("GET", "/api/admin/clientes/" + std::to_string(i % 7), "10.0.0.3");
    ASSERT_EQ(h(a).status, 200);
  }
  Request a301 = From("GET", "/api/admin/clientes/1", "10.0.0.3");
  EXPECT_EQ(h(a301).status, 429);
  Request b = From("GET", "/api/admin/revendas", "10.0.0.3");
  EXPECT_EQ(h(b).status, 429);
  Request c = From("GET", "/api/admin/sessoes", "10.0.0.3");
  EXPECT_EQ(h(c).status, 200);
  Request d = From("GET", "/api/revenda/saldo", "10.0.0.3");
  EXPECT_EQ(h(d).status, 200);
}

// Each listed key keeps its limit, answer and status; path endings under a
// key (random or not) do not open new windows.
// With the route table's patterns, one route's paths share a window whatever
// their wildcard parts, other routes of the same class count apart, and paths
// no route serves fall back to their class.
TEST(RateLimit, WindowsPerRoutePattern) {
  FakeClock clock;
  auto rl = Make(clock);
  rl->SetRouteOf([](const std::string&, const std::string& path) -> std::string {
    if (path.rfind("/api/admin/clientes/", 0) == 0) return "/api/admin/clientes/{id}";
    if (path == "/api/admin/planos") return "/api/admin/planos";
    return "";
  });
  auto h = rl->Limit([](Request&) { return Response::Text(200, "ok"); });
  // 300 requests to distinct clients fill the pattern's window.
  for (int i = 0; i < 300; ++i) {
    Request r = From(i % 2 ? "PUT" : "GET", "/api/admin/clientes/" + std::to_string(i), "10.0.0.7");
    ASSERT_EQ(h(r).status, 200) << i;
  }
  Request next = From("GET", "/api/admin/clientes/x", "10.0.0.7");
  EXPECT_EQ(h(next).status, 429);
  Request planos = From("GET", "/api/admin/planos", "10.0.0.7");
  EXPECT_EQ(h(planos).status, 200);
  // Unserved paths, however many, take one window of their class.
  for (int i = 0; i < 50; ++i) {
    Request r = From("GET", "/api/admin/nada" + std::to_string(i), "10.0.0.7");
    EXPECT_EQ(h(r).status, 200);
  }
  EXPECT_EQ(rl->WindowCount(), 3u);
}

TEST(RateLimit, ListedRoutesKeepTheirLimits) {
  const std::vector<std::pair<std::string, int>> cases = {
      {"/login", 5},           {"/logout", 10},          {"/upload", 10},         {"/api/admin/x", 300},
      {"/api/admin/sessoes", 60}, {"/api/admin/dashboard", 30}, {"/api/revenda/x", 150}, {"/api/representante", 100},
      {"/api/cliente/perfil", 60}, {"/api/pix", 20},     {"/api/pedidos", 30},    {"/webhook/x", 60},
      {"/api/landing", 40},    {"/nada", 100},           {"/css/base.css", 100},  {"/api/financeiro/webhook/efi", 100},
  };
  for (const auto& [path, max] : cases) {
    FakeClock clock;
    auto rl = Make(clock);
    auto h = rl->Limit([](Request&) { return Response::Text(200, "ok"); });
    for (int i = 0; i < max; ++i) {
      // Every other request carries a fresh ending.
      std::string p = i % 2 ? path + "/" + std::to_string(i) + std::string(200, 'z') : path;
      Request r = From("GET", p, "10.1.0.1");
      ASSERT_EQ(h(r).status, 200) << path << " " << i;
    }
    Request over = From("GET", path + "/nova", "10.1.0.1");
    Response refused = h(over);
    EXPECT_EQ(refused.status, 429) << path;
    EXPECT_EQ(refused.headers.Get("Retry-After"), "60") << path;
    EXPECT_EQ(refused.body, "{\"error\":\"limite de requisições excedido\"}\n") << path;
    EXPECT_EQ(rl->WindowCount(), 1u) << path;
    Request other = From("GET", path, "10.1.0.2");
    EXPECT_EQ(h(other).status, 200) << path;
  }
}

// Unique long paths and unique addresses never grow the tables past the cap.
TEST(RateLimit, TablesStayWithinTheCap) {
  FakeClock clock;
  auto rl = Make(clock);
  auto h = rl->Limit([](Request&) { return Response::Text(200, ""); });
  const std::vector<std::string> prefixes = {"/css/", "/js/", "/img/", "/", "/api/admin/", "/webhook/", "/login"};
  const std::string filler(20000, 'a');
  for (int i = 0; i < 2000; ++i) {
    Request r = From("GET", prefixes[i % prefixes.size()] + std::to_string(i) + filler, "10.2.0.1");
    (void)h(r);
  }
  // One window per class the paths fell under, whatever the paths.
  EXPECT_EQ(rl->WindowCount(), prefixes.size());

  const size_t cap = RateLimiter::Options{}.max_keys;
  for (size_t i = 0; i < cap + 5000; ++i) {
    // Each in a /64 of its own (addresses of one /64 share their entries).
    char ip_text[64];
    std::snprintf(ip_text, sizeof ip_text, "fd00:%zx:%zx::1", i / 65536, i % 65536);
    const std::string ip = ip_text;
    Request r = From("GET", i % 2 ? "/css/x" + std::to_string(i) : "/login", ip);
    (void)h(r);
    rl->RecordLoginFailure(ip);
  }
  EXPECT_LE(rl->WindowCount(), cap);
  EXPECT_LE(rl->LockoutCount(), cap);
  EXPECT_GT(rl->WindowCount(), cap / 2);

  // Small caps hold too, also for addresses longer than any real one.
  auto small = Make(clock, {}, 32);
  auto hs = small->Limit([](Request&) { return Response::Text(200, ""); });
  for (int i = 0; i < 500; ++i) {
    std::string ip = std::to_string(i) + std::string(5000, '9');
    Request r = From("GET", "/p/" + std::to_string(i), ip);
    (void)hs(r);
    small->RecordLoginFailure(ip);
    ASSERT_LE(small->WindowCount(), 32u);
    ASSERT_LE(small->LockoutCount(), 32u);
  }
}

// At the cap a new key evicts the least recently used window.
TEST(RateLimit, OldestWindowEvictedFirst) {
  FakeClock clock;
  auto rl = Make(clock, {}, 4);
  auto h = rl->Limit([](Request&) { return Response::Text(200, ""); });
  auto login = [&](const std::string& ip) {
    Request r = From("GET", "/login", ip);
    return h(r).status;
  };
  for (const std::string ip : {"10.3.0.1", "10.3.0.2", "10.3.0.3", "10.3.0.4"}) {
    for (int i = 0; i < 5; ++i) ASSERT_EQ(login(ip), 200) << ip;
    ASSERT_EQ(login(ip), 429) << ip;
  }
  EXPECT_EQ(rl->WindowCount(), 4u);
  EXPECT_EQ(login("10.3.0.1"), 429);  // .1 is now the most recently used
  EXPECT_EQ(login("10.3.0.5"), 200);  // evicts .2, the oldest
  EXPECT_EQ(rl->WindowCount(), 4u);
  EXPECT_EQ(login("10.3.0.1"), 429);
  EXPECT_EQ(login("10.3.0.4"), 429);
  EXPECT_EQ(login("10.3.0.2"), 200);  // forgotten: a fresh window (evicts .3)
  EXPECT_EQ(login("10.3.0.5"), 200);
  EXPECT_EQ(login("10.3.0.3"), 200);  // evicted by .2's return
  EXPECT_EQ(rl->WindowCount(), 4u);
}

TEST(RateLimit, LoginLockout) {
  FakeClock clock;
  auto rl = Make(clock);
  int reached = 0;
  auto h = rl->CheckLoginLockout([&](Request&) {
    ++reached;
    return Response::Text(200, "handler");
  });
  const std::string ip = "192.0.2.7";
  // Four failures, a success, four failures: no lock.
  for (int i = 0; i < 4; ++i) rl->RecordLoginFailure(ip);
  rl->ResetLoginFailures(ip);
  for (int i = 0; i < 4; ++i) rl->RecordLoginFailure(ip);
  Request r1 = From("POST", "/login", ip);
  EXPECT_EQ(h(r1).status, 200);
  // The fifth failure locks for 15 minutes.
  rl->RecordLoginFailure(ip);
  clock.now += 1ms;
  Request r2 = From("POST", "/login", ip);
  Response locked = h(r2);
  EXPECT_EQ(locked.status, 429);
  EXPECT_EQ(locked.headers.Get("Retry-After"), "900");
  EXPECT_EQ(locked.body, "{\"error\":\"muitas tentativas. tente novamente em 900 segundos\"}\n");
  clock.now += 14min + 30s - 1ms;
  Request r3 = From("POST", "/login", ip);
  EXPECT_EQ(h(r3).headers.Get("Retry-After"), "31");
  // Another address is not affected.
  Request other = From("POST", "/login", "192.0.2.8");
  EXPECT_EQ(h(other).status, 200);
  clock.now += 31s;
  Request r4 = From("POST", "/login", ip);
  EXPECT_EQ(h(r4).status, 200);
  EXPECT_EQ(reached, 3);
  // The count restarted at 0 with the lock: four more failures do not lock.
  for (int i = 0; i < 4; ++i) rl->RecordLoginFailure(ip);
  Request r5 = From("POST", "/login", ip);
  EXPECT_EQ(h(r5).status, 200);
}

// Every per-address count keys an IPv6 client by its /64 and an IPv4 client
// (mapped or not) by its address: the limit's window and the login lockout.
TEST(RateLimit, IPv6ClientsCountAsTheirSlash64) {
  struct Case {
    const char* what;
    std::vector<std::string> addresses;  // used in turn
    bool shared;                         // one count for all of them
  };
  const std::vector<Case> cases = {
      {"one /64", {"2001:db8:1:2::a", "2001:db8:1:2::b", "2001:db8:1:2:ffff::1", "2001:db8:1:2::c", "2001:db8:1:2::d",
                   "2001:db8:1:2::e"}, true},
      {"two /64 of one /48", {"2001:db8:1:2::a", "2001:db8:1:3::a", "2001:db8:1:2::a", "2001:db8:1:3::a",
                              "2001:db8:1:2::a", "2001:db8:1:3::a"}, false},
      {"IPv4 and its mapped form", {"192.0.2.9", "::ffff:192.0.2.9", "192.0.2.9", "::ffff:192.0.2.9", "192.0.2.9",
                                    "::ffff:192.0.2.9"}, true},
      {"IPv4 neighbours", {"192.0.2.9", "192.0.2.10", "192.0.2.9", "192.0.2.10", "192.0.2.9", "192.0.2.10"}, false},
  };
  for (const auto& c : cases) {
    // "/login" allows 5 a minute: the sixth request of one count is refused.
    FakeClock clock;
    auto rl = Make(clock);
    auto h = rl->Limit([](Request&) { return Response::Text(200, ""); });
    int refused = 0;
    for (const auto& ip : c.addresses) {
      Request r = From("POST", "/login", ip);
      if (h(r).status == 429) ++refused;
    }
    EXPECT_EQ(refused, c.shared ? 1 : 0) << c.what;
    // Five failed logins lock the shared count: the last address is refused.
    auto gate = rl->CheckLoginLockout([](Request&) { return Response::Text(200, ""); });
    for (int i = 0; i < 5; ++i) rl->RecordLoginFailure(c.addresses[i]);
    Request last = From("POST", "/login", c.addresses[5]);
    EXPECT_EQ(gate(last).status, c.shared ? 429 : 200) << c.what;
    // Locking starts the count again; apart, the last address's key counts on.
    EXPECT_EQ(rl->HasLoginFailures(c.addresses[5]), !c.shared) << c.what;
  }
}

// Own-password checks count for the account and the web session, never for
// the address: parallel wrong current passwords run at most 5 checks, the
// account and that session are then refused, and the address's logins (and
// another account's own-password checks from it) go on.
TEST(RateLimit, OwnPasswordFailuresCountForTheAccountAndTheSession) {
  FakeClock clock;
  auto rl = Make(clock);
  std::atomic<int> checks{0};
  std::atomic<bool> right{false};
  auto counted = rl->CountPasswordFailures([&](Request&) {
    ++checks;
    std::this_thread::sleep_for(50ms);  // a hash's time: the parallel ones overlap
    return right ? Response::Text(200, "ok") : Response::Text(401, "senha atual incorreta");
  });
  auto call = [&](const std::string& user, const std::string& sid, const std::string& ip) {
    Request r = From("PUT", "/api/revenda/perfil/senha", ip);
    r.headers.Set("Cookie", "sid=" + sid);
    r.values[middleware::kUserKey] = middleware::User{user, user, "revenda", std::nullopt};
    return counted(r);
  };
  const std::string ip = "198.51.100.40";
  std::vector<std::thread> threads;
  std::atomic<int> unauthorized{0}, too_many{0};
  for (int i = 0; i < 20; ++i) {
    threads.emplace_back([&] {
      int st = call("conta-a", "sessao-1", ip).status;
      if (st == 401) ++unauthorized;
      if (st == 429) ++too_many;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_LE(checks.load(), 5);
  EXPECT_EQ(unauthorized.load(), checks.load());
  EXPECT_EQ(unauthorized + too_many, 20);
  // Settle to exactly five failures, one at a time.
  while (checks.load() < 5) ASSERT_EQ(call("conta-a", "sessao-1", ip).status, 401);
  right = true;
  clock.now += 1ms;
  struct After {
    const char* what;
    std::string user, sid;
    int status;
  };
  const std::vector<After> after = {
      {"the locked session, right password", "conta-a", "sessao-1", 429},
      {"another session of the locked account", "conta-a", "sessao-2", 429},
      {"another account at the same address", "conta-b", "sessao-3", 200},
  };
  for (const auto& a : after) {
    Response r = call(a.user, a.sid, ip);
    EXPECT_EQ(r.status, a.status) << a.what;
    if (a.status == 429) {
      EXPECT_EQ(r.headers.Get("Retry-After"), "900") << a.what;
      EXPECT_NE(r.body.find("muitas tentativas. tente novamente em 900 segundos"), std::string::npos) << r.body;
    }
  }
  auto gate = rl->CheckLoginLockout([](Request&) { return Response::Text(200, ""); });
  Request login = From("POST", "/login", ip);
  EXPECT_EQ(gate(login).status, 200) << "the address's panel login stays open";
  EXPECT_FALSE(rl->HasLoginFailures(ip));
}

TEST(RateLimit, FailuresAndIdleEntriesExpire) {
  FakeClock clock;
  auto rl = Make(clock);
  auto h = rl->CheckLoginLockout([](Request&) { return Response::Text(200, ""); });
  for (int i = 0; i < 4; ++i) rl->RecordLoginFailure("198.51.100.1");
  clock.now += 61min;
  rl->RecordLoginFailure("198.51.100.1");  // the old four are forgotten
  Request r = From("POST", "/login", "198.51.100.1");
  EXPECT_EQ(h(r).status, 200);

  auto limit = rl->Limit([](Request&) { return Response::Text(200, ""); });
  for (int i = 0; i < 50; ++i) {
    Request q = From("GET", "/p" + std::to_string(i), "203.0.113." + std::to_string(i));
    (void)limit(q);
  }
  EXPECT_EQ(rl->WindowCount(), 50u);
  clock.now += 61s;
  rl->Cleanup();
  EXPECT_EQ(rl->WindowCount(), 0u);
  clock.now += 61min;
  rl->Cleanup();
  EXPECT_EQ(rl->LockoutCount(), 0u);
}

TEST(RateLimit, ClientAddressAndForwardingHeaders) {
  FakeClock clock;
  auto rl = Make(clock, {"127.0.0.1", "::ffff:10.9.9.9"});
  struct Case {
    std::string peer, real_ip, forwarded, want;
  };
  const std::vector<Case> cases = {
      {"127.0.0.1", "", "203.0.113.5, 10.0.0.1", "203.0.113.5"},
      {"127.0.0.1", " 198.51.100.2 ", "203.0.113.5", "198.51.100.2"},
      {"127.0.0.1", "", "", "127.0.0.1"},
      {"127.0.0.1", "", "  ", "127.0.0.1"},
      {"10.9.9.9", "", "203.0.113.6", "203.0.113.6"},
      {"192.0.2.1", "198.51.100.2", "203.0.113.5", "192.0.2.1"},
      {"192.0.2.1", "", "203.0.113.5", "192.0.2.1"},
  };
  for (const auto& c : cases) {
    Request r = From("GET", "/", c.peer);
    if (!c.real_ip.empty()) r.headers.Set("X-Real-IP", c.real_ip);
    if (!c.forwarded.empty()) r.headers.Set("X-Forwarded-For", c.forwarded);
    EXPECT_EQ(rl->ExtractIP(r), c.want) << c.peer << " " << c.forwarded;
  }
  // Forwarded requests count for the forwarded address.
  auto h = rl->Limit([](Request&) { return Response::Text(200, ""); });
  for (int i = 0; i < 5; ++i) {
    Request r = From("GET", "/login", "127.0.0.1");
    r.headers.Set("X-Forwarded-For", "203.0.113.77, 127.0.0.1");
    ASSERT_EQ(h(r).status, 200);
  }
  Request sixth = From("GET", "/login", "127.0.0.1");
  sixth.headers.Set("X-Forwarded-For", "203.0.113.77");
  EXPECT_EQ(h(sixth).status, 429);
  Request direct = From("GET", "/login", "127.0.0.1");
  EXPECT_EQ(h(direct).status, 200);
  EXPECT_EQ(middleware::FormatDuration(std::chrono::minutes(15)), "15m0s");
}

}  // namespace

namespace {

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string::npos) nl = text.size();
    if (nl > start) out.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

}  // namespace

// Refusals of one address write one line per interval, however long their
// paths and however many they are; the next line logged counts those left
// out. The limit's and the lockout's refusals are counted apart.
TEST(RateLimit, RefusalLogLinesAreShortAndCollapsed) {
  FakeClock clock;
  auto rl = Make(clock);
  Response ok = Response::Text(200, "ok");
  auto limited = rl->Limit([&](Request&) { return ok; });
  auto login = rl->CheckLoginLockout([&](Request&) { return ok; });
  const std::string long_path = "/api/x" + std::string(60000, 'a');
  for (int i = 0; i < 5; ++i) rl->RecordLoginFailure("10.0.0.9");

  struct Round {
    const char* name;
    int requests;       // sent in the round, all from 10.0.0.9
    int refused;        // of them, answered 429
    int blocked_lines;  // "[ratelimit] blocked ip=" lines written
    int lockout_lines;  // "[ratelimit] login lockout" lines
    const char* repeated;  // text of the count line, "" for none
    std::chrono::seconds then;  // the clock moves on this much after the round
  };
  const std::vector<Round> rounds = {
      {"fill the window, then 3,900 more", 4000, 3900, 1, 0, "", 0s},
      {"same interval: nothing more logged", 50, 50, 0, 0, "", 11s},
      {"next interval: the count, then one line", 10, 10, 1, 0,
       "[ratelimit] blocked ip=10.0.0.9 repeated=3949 not logged", 0s},
      {"lockout refusals: a line of their own", 30, 30, 0, 1, "", 0s},
  };
  for (const auto& round : rounds) {
    testing::internal::CaptureStderr();
    int refused = 0;
    for (int i = 0; i < round.requests; ++i) {
      bool lockout = round.lockout_lines > 0;
      Request r = lockout ? From("POST", "/login", "10.0.0.9") : From("GET", long_path, "10.0.0.9");
      if ((lockout ? login(r) : limited(r)).status == 429) ++refused;
    }
    auto lines = Lines(testing::internal::GetCapturedStderr());
    EXPECT_EQ(refused, round.refused) << round.name;
    int blocked = 0, lockouts = 0;
    bool repeated = false;
    for (const auto& l : lines) {
      EXPECT_LT(l.size(), 2 * utils::kLogTextMax + 200) << round.name;
      if (l.find("[ratelimit] blocked ip=10.0.0.9 route=/api/xaaa") != std::string::npos) {
        ++blocked;
        EXPECT_NE(l.find("(+59"), std::string::npos) << "the cut is said: " << l;
      }
      if (l.find("[ratelimit] login lockout ip=10.0.0.9") != std::string::npos) ++lockouts;
      if (*round.repeated && l.find(round.repeated) != std::string::npos) repeated = true;
    }
    EXPECT_EQ(blocked, round.blocked_lines) << round.name;
    EXPECT_EQ(lockouts, round.lockout_lines) << round.name;
    EXPECT_EQ(repeated, *round.repeated != '\0') << round.name;
    clock.now += round.then;
  }
}

TEST(LogText, CutForLogKeepsWholeCharacters) {
  const std::vector<std::tuple<std::string, size_t, std::string>> cases = {
      {"/api/x", 10, "/api/x"},
      {std::string(12, 'a'), 10, std::string(10, 'a') + "\u2026(+2 bytes)"},
      // "é" is two bytes: never cut in half.
      {"aaaaaaaaa\u00e9b", 10, "aaaaaaaaa\u2026(+3 bytes)"},
  };
  for (const auto& [in, max, want] : cases) EXPECT_EQ(utils::CutForLog(in, max), want) << in;
}

#include "middleware/ratelimit.hpp"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using httpx::Request;
using httpx::Response;
using middleware::RateLimiter;

struct FakeClock {
  RateLimiter::Clock::time_point now = RateLimiter::Clock::time_point(std::chrono::hours(1000));
};

std::unique_ptr<RateLimiter> Make(FakeClock& clock, std::vector<std::string> trusted = {}) {
  RateLimiter::Options o;
  o.now = [&clock] { return clock.now; };
  o.trusted_proxies = std::move(trusted);
  o.start_cleanup = false;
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

TEST(RateLimit, SlidingWindowSharedByMethodsPerExactPath) {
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
  // Another address and another exact path count apart.
  Request other_ip = From("GET", "/login", "10.0.0.2");
  EXPECT_EQ(h(other_ip).status, 200);
  // 60 s after the first request one more passes, then the window is full again.
  clock.now = start + 60s + 1ms;
  Request again = From("GET", "/login", "10.0.0.1");
  EXPECT_EQ(h(again).status, 200);
  Request full = From("GET", "/login", "10.0.0.1");
  EXPECT_EQ(h(full).status, 429);
  EXPECT_EQ(passed, 7);

  // Separate windows per exact path under one key.
  for (int i = 0; i < 300; ++i) {
    Request a = From("GET", "/api/admin/clientes/1", "10.0.0.3");
    ASSERT_EQ(h(a).status, 200);
  }
  Request a301 = From("GET", "/api/admin/clientes/1", "10.0.0.3");
  EXPECT_EQ(h(a301).status, 429);
  Request b = From("GET", "/api/admin/clientes/2", "10.0.0.3");
  EXPECT_EQ(h(b).status, 200);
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
    Request q = From("GET", "/p" + std::to_string(i), "203.0.113.9");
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

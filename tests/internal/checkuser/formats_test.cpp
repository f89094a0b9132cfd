/*
 * Checks, without a server or database, how a request is turned into an answer format and a user
 * name, and how an account is turned into the exact bytes sent back. The client address and the
 * name from the body feed the format choice; where neither path nor body settles it, a Rotation
 * steps through the three formats for each address and name. Rotation tests run on a hand-moved
 * clock, so pauses are exact. The answer tests use a fixed time, which makes dates and day counts
 * repeatable.
 */
#include "internal/checkuser/formats.hpp"

#include <gtest/gtest.h>

namespace checkuser {
namespace {

using namespace std::chrono_literals;

// A clock the test moves by hand.
struct FakeClock {
  Rotation::Clock::time_point t = Rotation::Clock::time_point{} + 1000h;
  // The returned function reads t through this object, so the FakeClock must outlive the Rotation
  // using it and stay where it is.
  std::function<Rotation::Clock::time_point()> Fn() {
    return [this] { return t; };
  }
};

// X-Forwarded-For comes first, then X-Real-IP, then the peer address. The first forwarded entry is
// trimmed, while X-Real-IP is returned with its spaces. The port and IPv6 brackets are removed,
// and an address without a port stays as it is.
TEST(ClientIP, Table) {
  struct Case {
    RequestInfo r;
    const char* want;
  } cases[] = {
      {{.xForwardedFor = " 203.0.113.9 , 10.0.0.1", .xRealIP = "1.1.1.1", .remoteAddr = "127.0.0.1:5"}, "203.0.113.9"},
      {{.xForwardedFor = "203.0.113.9", .remoteAddr = "127.0.0.1:5"}, "203.0.113.9"},
      {{.xRealIP = " 198.51.100.2 ", .remoteAddr = "127.0.0.1:5"}, " 198.51.100.2 "},
      {{.remoteAddr = "127.0.0.1:5555"}, "127.0.0.1"},
      {{.remoteAddr = "[::1]:5555"}, "::1"},
      {{.remoteAddr = "noport"}, "noport"},
  };
  for (const auto& c : cases) EXPECT_EQ(clientIP(c.r), c.want) << c.r.remoteAddr;
}

// The key matches in any letter case and the value keeps its spaces. Text after a complete object
// is ignored, but an object that is never closed yields no name, just like an empty, null or
// numeric user.
TEST(UserFromBody, Table) {
  struct Case {
    const char* body;
    std::optional<std::string> want;
  } cases[] = {
      {R"({"user":"ana"})", "ana"},
      {R"({"USER":"ana"})", "ana"},
      {R"({"user":" ana "})", " ana "},
      {R"({"user":"ana"} trailing)", "ana"},
      {R"({"user":""})", std::nullopt},
      {R"({"user":null})", std::nullopt},
      {R"({"user":5})", std::nullopt},
      {R"({"name":"ana"})", std::nullopt},
      {R"(["ana"])", std::nullopt},
      {"null", std::nullopt},
      {"not json", std::nullopt},
      {"", std::nullopt},
      {R"({"user":"ana")", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(UserFromBody(c.body), c.want) << c.body;
}

// A name in a POST body wins over the path: /check/x with user ana gives kConecta and ana. A body
// without a usable name falls back to the path, and the body of a GET is not considered.
TEST(DetectarFormato, Table) {
  struct Case {
    RequestInfo r;
    tipoFormato formato;
    const char* usuario;
  } cases[] = {
      {{.method = "GET", .path = "/check/Ana"}, kSistema, "Ana"},
      {{.method = "GET", .path = "/checkuser/ana"}, kGLMod, "ana"},
      {{.method = "GET", .path = "/checkuser/"}, kGLMod, ""},
      {{.method = "GET", .path = "/checkuser/a/b"}, kGLMod, "a/b"},
      {{.method = "POST", .path = "/checkuser/bob", .body = "not json"}, kGLMod, "bob"},
      {{.method = "POST", .path = "/check/x", .body = R"({"user":"ana"})"}, kConecta, "ana"},
      {{.method = "POST", .path = "/", .body = R"({"user":"ana"})"}, kConecta, "ana"},
      {{.method = "GET", .path = "/", .body = R"({"user":"ana"})"}, kSistema, ""},  // rotated, fresh
      {{.method = "GET", .path = "//carla//"}, kSistema, "carla"},                  // rotated, fresh
  };
  for (const auto& c : cases) {
    // A new Rotation for each case makes the rotated requests start at kSistema; a shared one
    // could carry a position over.
    Rotation rot;
    auto d = detectarFormato(c.r, "1.2.3.4", rot);
    EXPECT_EQ(d.formato, c.formato) << c.r.path;
    EXPECT_EQ(d.usuario, c.usuario) << c.r.path;
  }
}

TEST(Rotation, CyclesPerIPAndNameAndRestartsAfterPause) {
  FakeClock clock;
  Rotation rot(clock.Fn());
  // Three requests 2 s apart: 0, 1, 2; the fourth 11 s later: 0 again.
  EXPECT_EQ(rot.proximoFormato("1.1.1.1", "ana"), kSistema);
  clock.t += 2s;
  EXPECT_EQ(rot.proximoFormato("1.1.1.1", "ANA"), kConecta);  // same cycle in other case
  clock.t += 2s;
  EXPECT_EQ(rot.proximoFormato("1.1.1.1", "ana"), kGLMod);
  clock.t += 2s;
  EXPECT_EQ(rot.proximoFormato("2.2.2.2", "ana"), kSistema);  // another IP: its own cycle
  clock.t += 10s;
  EXPECT_EQ(rot.proximoFormato("1.1.1.1", "ana"), kSistema);  // 12 s since its last: restart
  clock.t += 10s;                                              // exactly 10 s: still in the cycle
  EXPECT_EQ(rot.proximoFormato("1.1.1.1", "ana"), kConecta);
  // Now 11 s after the cycle restarted but 1 s after the last request: the pause is counted from
  // the latest request, so the cycle goes on.
  clock.t += 1s;
  EXPECT_EQ(rot.proximoFormato("1.1.1.1", "ana"), kGLMod);
  clock.t += 1s;
  EXPECT_EQ(rot.proximoFormato("1.1.1.1", "ana"), kSistema);  // wraps
  clock.t += 10001ms;
  EXPECT_EQ(rot.proximoFormato("1.1.1.1", "ana"), kSistema);  // just over 10 s: restart
}

TEST(Rotation, OldEntriesAreDropped) {
  FakeClock clock;
  Rotation rot(clock.Fn());
  // There are only 250 addresses but 1000 different names, so each pair is new and makes its own
  // entry.
  for (int i = 0; i < 1000; ++i) rot.proximoFormato("10.0.0." + std::to_string(i % 250), "u" + std::to_string(i));
  EXPECT_EQ(rot.Size(), 1000u);
  clock.t += 11s;
  // One request after the pause is enough to clear out the 1000 stale entries, leaving just its
  // own.
  rot.proximoFormato("9.9.9.9", "x");
  EXPECT_EQ(rot.Size(), 1u);
}

TEST(Respostas, ExactBytes) {
  auto now = std::chrono::system_clock::from_time_t(1'800'000'000);  // 2027-01-15 08:00:00 UTC
  // Expiry lies 10 days and 1 hour after now: the date becomes 25/01/2027, and the spare hour is
  // cut off to give 10 days.
  Conta c{"0b7e6c52-1d7c-4f4e-9a51-3f0f3c1f7f10", "Ana<&>", 3, 1'800'000'000LL + 10 * 86400 + 3600, true};
  EXPECT_EQ(RespostaOK(kSistema, c, 2, now),
            "{\"count_connections\":2,\"expiration_date\":\"25/01/2027\",\"expiration_days\":10,"
            "\"id\":\"0b7e6c52-1d7c-4f4e-9a51-3f0f3c1f7f10\",\"limit_connections\":3,"
            "\"username\":\"Ana\\u003c\\u0026\\u003e\"}\n");
  // Here the counts are JSON strings, unlike in the other two formats, so a client would notice a
  // change of type.
  EXPECT_EQ(RespostaOK(kConecta, c, 2, now),
            "{\"count_connection\":\"2\",\"expiration_date\":\"25/01/2027\",\"expiration_days\":\"10\","
            "\"limiter_user\":\"3\",\"username\":\"Ana\\u003c\\u0026\\u003e\"}\n");
  EXPECT_EQ(RespostaOK(kGLMod, c, 2, now),
            "{\"count_connection\":2,\"expiration_date\":\"25/01/2027\",\"expiration_days\":10,"
            "\"limit_connection\":3,\"time_online\":null,\"username\":\"Ana\\u003c\\u0026\\u003e\"}\n");
  EXPECT_EQ(RespostaNula("x\u2028y"),
            "{\"count_connection\":\"Null\",\"expiration_date\":\"Null\",\"expiration_days\":\"Null\","
            "\"limiter_user\":\"Null\",\"username\":\"x\\u2028y\"}\n");
  EXPECT_EQ(RespostaErro("metodo nao permitido"), "{\"erro\":\"metodo nao permitido\"}\n");
  // The byte 0xFF is not valid UTF-8 and comes out as the replacement character U+FFFD, while the
  // quote and the newline are escaped.
  EXPECT_EQ(RespostaNula(std::string("a\xff") + "\"\n"),
            "{\"count_connection\":\"Null\",\"expiration_date\":\"Null\",\"expiration_days\":\"Null\","
            "\"limiter_user\":\"Null\",\"username\":\"a\xEF\xBF\xBD\\\"\\n\"}\n");
}

TEST(Respostas, DaysAndDate) {
  auto now = std::chrono::system_clock::from_time_t(1'800'000'000);
  struct Case {
    std::optional<long long> expira;
    const char* data;
    long long dias;
  } cases[] = {
      {std::nullopt, "", 0},
      {1'800'000'000LL - 86400, "14/01/2027", 0},     // ended yesterday
      {1'800'000'000LL + 86399, "16/01/2027", 0},     // less than one day left
      {1'800'000'000LL + 86400, "16/01/2027", 1},
      {1'800'000'000LL + 2 * 86400 - 1, "17/01/2027", 1},  // truncated
      {1'800'000'000LL + 30 * 86400, "14/02/2027", 30},
  };
  // Days are whole 86400-second spans and never below 0: 86399 seconds left gives 0 and 86400
  // gives 1. The date is still shown after expiry and is empty only without one.
  for (const auto& c : cases) {
    Conta conta;
    conta.expiraUnix = c.expira;
    EXPECT_EQ(DataExpiracao(conta), c.data);
    EXPECT_EQ(DiasRestantes(conta, now), c.dias);
  }
}

}  // namespace
}  // namespace checkuser

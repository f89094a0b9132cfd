/*
 * Runs requests built in memory through the middleware wrappers and compares the answers with
 * tables of expected verdicts. A wrapper takes the next handler and returns a new one, so the
 * refusal tests place a handler at the end that raises a flag: a refusal must carry the right
 * status and also keep the request from getting that far. The remaining tests call the yes-or-no
 * helpers directly, or compare headers and bodies byte for byte. Where one wrapped handler serves
 * a whole table, its flag has to be cleared before each case.
 */
#include "middleware/security.hpp"

#include <gtest/gtest.h>

namespace {

using httpx::Request;
using httpx::Response;

// Values are judged after URL decoding: "%27%20OR%20%27" and "union+all+select" are refused like
// their plain spellings. Letter case does not matter, and a later parameter counts as much as the
// first, as "a=1&b=x' --" shows.
TEST(Security, QueryFilterTable) {
  struct Case {
    std::string target;
    bool refused;
  };
  // Matching is by substring, with no regard for word limits: "motor true" is refused because it
  // contains "or true", while "motor" alone passes. A single quote inside a name or the bare word
  // "select" is not enough either.
  const std::vector<Case> cases = {
      {"/x?q=abc' OR 'x", true},
      {"/x?q=abc%27%20OR%20%27x", true},
      {"/x?nome=pg_sleep(1)", true},
      {"/x?filtro=union all select", true},
      {"/x?filtro=union+all+select", true},
      {"/x?busca=motor true", true},
      {"/x?a=1&b=x' --", true},
      {"/x?a=x\"--", true},
      {"/x?a=exec(xp)", true},
      {"/x?a=Information_Schema.tables", true},
      {"/x?a=un%C4%B1on%20select", true},  // dotless i upper-cases to I
      {"/x?a=1 or 1=1", true},
      {"/x?busca=motor", false},
      {"/x?nome=O'Neil", false},
      {"/x?a=select", false},
      {"/x?pg_sleep(1)=v", false},          // names are not examined
      {"/pg_sleep(1)?a=1", false},          // nor paths
      {"/x?a=%zz' OR 'x", false},           // malformed pair skipped
      {"/x?a=ok;' OR 'x", false},           // pairs with ";" are malformed
      {"/x", false},
  };
  // The handler captures this by reference, so it has to be declared before h and outlive it.
  bool reached = false;
  auto h = middleware::DetectSQLInjection([&](Request&) {
    reached = true;
    return Response::Text(200, "ok");
  });
  for (const auto& c : cases) {
    // Without the reset, an accepted case would leave the flag up and make a refused case after it
    // look as if it had reached the handler.
    reached = false;
    Request req = Request::Make("GET", c.target);
    Response r = h(req);
    EXPECT_EQ(r.status, c.refused ? 400 : 200) << c.target;
    EXPECT_EQ(reached, !c.refused) << c.target;
    if (c.refused) {
      EXPECT_EQ(r.body, "{\"error\":\"parâmetro inválido\"}\n");
      EXPECT_EQ(r.headers.Get("Content-Type"), "application/json; charset=utf-8");
      EXPECT_EQ(r.headers.Get("X-Content-Type-Options"), "nosniff");
    }
  }
  // A body is never examined.
  Request post = Request::Make("POST", "/x", "' OR 1=1 --");
  // The text holds "or 1=1", which the table shows being refused in a query value; here it has to
  // go through.
  EXPECT_EQ(h(post).status, 200);
}

// Each pattern is set between "x" and "y", so a match must be found in the middle of a longer
// text, as in "xor 1=1y". A check tied to the start, the end or whole words would fail here.
TEST(Security, PatternLists) {
  for (const char* s : {"' or ", "' and ", "' union", "';", "'--", "' --", "'/*", "\" or ", "\" and ", "\" union",
                        "\";", "\"--", "\" --", "\"/*", "or 1=1", "and 1=1", "or 1 = 1", "and 1 = 1", "or true",
                        "and true", "xp_cmdshell", "exec(", "execute(", "sp_executesql", "information_schema",
                        "sys.tables", "pg_sleep(", "load_file(", "into outfile", "into dumpfile", "union select",
                        "union all select"})
    EXPECT_TRUE(middleware::LooksLikeSQLInjection(std::string("x") + s + "y")) << s;
  // Near misses: "orange" starts with "or" but no condition follows, "d'agua" has a quote followed
  // by a letter, and "exec" lacks its parenthesis. Widening a pattern to catch these would refuse
  // ordinary input.
  for (const char* s : {"", "hello world", "orange", "d'agua", "union", "1=1", "exec"})
    EXPECT_FALSE(middleware::LooksLikeSQLInjection(s)) << s;
}

TEST(Security, HeadersOnEveryAnswer) {
  auto h = middleware::SecurityHeaders([](Request& req) {
    // Both answers are errors, 404 for "/a" and 429 for "/b", so headers added to successful
    // answers alone would not pass.
    Response r = Response::Text(req.path == "/a" ? 404 : 429, "x");
    // A conflicting value set by the handler: the wrapper has to apply its own after the handler
    // returns, or SAMEORIGIN would survive.
    r.headers.Set("X-Frame-Options", "SAMEORIGIN");
    return r;
  });
  for (const char* path : {"/a", "/b"}) {
    Request req = Request::Make("GET", path);
    Response r = h(req);
    EXPECT_EQ(r.headers.Get("Content-Security-Policy"),
              "default-src 'self'; script-src 'self' https://cdn.jsdelivr.net 'unsafe-inline'; style-src 'self' "
              "https://fonts.googleapis.com 'unsafe-inline'; font-src 'self' https://fonts.gstatic.com; img-src "
              "'self' data:; connect-src 'self';");
    EXPECT_EQ(r.headers.Get("X-Content-Type-Options"), "nosniff");
    // Comparing the whole list proves that DENY replaced the handler's value; a second header line
    // beside it would fail too.
    EXPECT_EQ(r.headers.Values("X-Frame-Options"), std::vector<std::string>{"DENY"});
    EXPECT_EQ(r.headers.Get("Referrer-Policy"), "strict-origin-when-cross-origin");
  }
}

TEST(Security, WriterEscapesMarkup) {
  Response r = httpx::ErrorAnswer(middleware::Erros(), utils::Error::Forbidden("<b>&</b>"));
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.headers.Get("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(r.headers.Get("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(r.body, "{\"error\":\"\\u003cb\\u003e\\u0026\\u003c/b\\u003e\"}\n");
}

TEST(Security, SameOriginTable) {
  struct Case {
    std::string origin, host;
    bool same;
  };
  const std::vector<Case> cases = {
      {"http://painel.example:81", "painel.example:81", true},
      {"http://Painel.Example:81", "painel.example:81", true},
      {"http://painel.example", "painel.example", true},
      {"http://painel.example:80", "painel.example", true},
      {"https://painel.example", "painel.example", true},   // TLS proxy in front, Host kept
      {"https://painel.example", "painel.example:443", true},
      {"http://[::1]:8081", "[::1]:8081", true},
      {"http://painel.example:8081", "painel.example:81", false},  // another port of the host
      {"http://outro.painel.example:81", "painel.example:81", false},  // a subdomain
      {"https://painel.example", "painel.example:81", false},
      {"http://painel.example:81/x", "painel.example:81", false},
      {"null", "painel.example:81", false},
      {"file://painel.example", "painel.example", false},
      {"http://", "painel.example", false},
      {"http://painel.example:81", "", false},
      {"http://painel.example:8a", "painel.example:8a", false},
  };
  for (const auto& c : cases) EXPECT_EQ(middleware::SameOrigin(c.origin, c.host), c.same) << c.origin << " " << c.host;
}

// Parameters after ";" and letter case are ignored, and a "+json" suffix counts as JSON. The type
// must match in full, so "application/jsonx" fails. The text/plain, urlencoded and multipart types
// matter most: an HTML form can post them to another site without a preflight request.
TEST(Security, JSONContentTypeTable) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"application/json", true},          {"application/json; charset=utf-8", true},
      {"Application/JSON", true},          {"application/merge-patch+json", true},
      {"text/plain;charset=UTF-8", false}, {"application/x-www-form-urlencoded", false},
      {"multipart/form-data; boundary=x", false}, {"", false},
      {"application/jsonx", false},        {"text/json", false},
  };
  for (const auto& [type, json] : cases) EXPECT_EQ(middleware::IsJSONContentType(type), json) << type;
}

// Origin decides when it is present: one that matches is accepted even beside "Sec-Fetch-Site:
// cross-site". Without it, "same-origin" and "none" pass while "same-site" and "cross-site" are
// refused, and a request with neither header passes. GET and HEAD go through whatever they carry.
TEST(Security, CrossSiteTable) {
  // 127.0.0.9 is a trusted proxy that rewrites Host to its upstream
  // address (nginx's proxy_pass); 127.0.0.7 is anyone else.
  const std::string proxy = "127.0.0.9", other = "127.0.0.7";
  struct Case {
    std::string method;
    std::vector<std::pair<std::string, std::string>> headers;
    bool refused;
    // Repeats the value of `other`, because a local struct cannot use the enclosing function's
    // variables; keep the two equal.
    std::string peer = "127.0.0.7";
    std::string host = "painel.example:81";
  };
  // The forwarded host has no port, so the https scheme supplies 443, which matches the Origin.
  // The table uses this list twice with the same Host, once from each peer, so the peer address
  // alone turns acceptance into refusal.
  const std::vector<std::pair<std::string, std::string>> nginx = {
      {"Origin", "https://painel.example"}, {"X-Forwarded-Host", "painel.example"},
      {"X-Forwarded-Proto", "https"}, {"X-Real-IP", "198.51.100.4"}};
  // Behind the proxy, "painel.example" with forwarded port 8080 matches an Origin on 8080, while
  // forwarded port 8443 does not match an https Origin, whose port is 443. Of several forwarded
  // hosts, as in "painel.example, interno:81", the first one counts.
  const std::vector<Case> cases = {
      {"POST", {{"Origin", "http://evil.example"}}, true},
      {"DELETE", {{"Origin", "http://painel.example:8081"}}, true},
      {"PUT", {{"Sec-Fetch-Site", "cross-site"}}, true},
      {"POST", {{"Sec-Fetch-Site", "same-site"}}, true},
      {"POST", {{"Origin", "null"}}, true},
      {"POST", {{"Origin", "http://painel.example:81"}}, false},
      {"POST", {{"Origin", "http://painel.example:81"}, {"Sec-Fetch-Site", "cross-site"}}, false},
      {"POST", {{"Sec-Fetch-Site", "same-origin"}}, false},
      {"POST", {{"Sec-Fetch-Site", "none"}}, false},
      {"POST", {}, false},  // curl, payment notifications
      {"GET", {{"Origin", "http://evil.example"}, {"Sec-Fetch-Site", "cross-site"}}, false},
      {"HEAD", {{"Sec-Fetch-Site", "cross-site"}}, false},
      // Behind a trusted proxy the forwarded host (and port, or the
      // scheme's port) is the server's own ...
      {"POST", nginx, false, proxy, "127.0.0.1:8081"},
      {"POST", {{"Origin", "http://painel.example:8080"}, {"X-Forwarded-Host", "painel.example:8080"}}, false, proxy,
       "127.0.0.1:8081"},
      {"POST", {{"Origin", "http://painel.example:8080"}, {"X-Forwarded-Host", "painel.example"},
                {"X-Forwarded-Port", "8080"}}, false, proxy, "127.0.0.1:8081"},
      {"POST", {{"Origin", "https://painel.example"}, {"X-Forwarded-Host", "painel.example, interno:81"}}, false,
       proxy, "127.0.0.1:8081"},
      {"POST", {{"Origin", "https://painel.example"}, {"X-Forwarded-Proto", "https"}}, false, proxy,
       "painel.example"},  // Host kept by the proxy
      // ... and still only that host, port and scheme.
      {"POST", {{"Origin", "http://evil.example"}, {"X-Forwarded-Host", "painel.example"}}, true, proxy,
       "127.0.0.1:8081"},
      {"POST", {{"Origin", "http://painel.example"}, {"X-Forwarded-Host", "painel.example"},
                {"X-Forwarded-Proto", "https"}}, true, proxy, "127.0.0.1:8081"},
      {"POST", {{"Origin", "https://painel.example"}, {"X-Forwarded-Host", "painel.example"},
                {"X-Forwarded-Port", "8443"}}, true, proxy, "127.0.0.1:8081"},
      {"POST", {{"Origin", "https://painel.example"}}, true, proxy, "127.0.0.1:8081"},
      // Anyone else's forwarded host is not believed.
      {"POST", nginx, true, other, "127.0.0.1:8081"},
      {"POST", {{"Origin", "http://evil.example"}, {"X-Forwarded-Host", "evil.example"}}, true, other},
      {"POST", {{"Origin", "http://painel.example:81"}, {"X-Forwarded-Host", "evil.example"}}, false, other},
  };
  bool reached = false;
  // The second argument lists the peers whose forwarded headers are believed; here it holds just
  // the proxy.
  auto h = middleware::RefuseCrossSiteTrusting(
      [&](Request&) {
        reached = true;
        return Response::Text(200, "ok");
      },
      {proxy});
  for (const auto& c : cases) {
    reached = false;
    Request r = Request::Make(c.method, "/api/x", "{}");
    // No connection stands behind this request, so the peer address that decides about the
    // forwarded headers is set by hand.
    r.remote_ip = c.peer;
    r.headers.Set("Host", c.host);
    // Many cases share a method and an Origin, so a failure message needs the peer, the Host and
    // all headers to tell them apart.
    std::string trace = c.method + " from " + c.peer + " Host " + c.host;
    for (const auto& [k, v] : c.headers) {
      r.headers.Set(k, v);
      trace += " " + k + ": " + v;
    }
    Response resp = h(r);
    EXPECT_EQ(resp.status, c.refused ? 403 : 200) << trace;
    EXPECT_EQ(reached, !c.refused) << trace;
  }
}

}  // namespace

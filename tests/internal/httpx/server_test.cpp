/*
 * Runs the HTTP server on loopback ports and checks it from the client's side, with curl for
 * ordinary requests and raw sockets where the timing or the exact bytes matter. A request's head
 * arrives first and may pick a route with its body limit and worker pool; the body is then read,
 * and the handler runs on a worker or inline. The tests follow that path through limits, time-outs
 * and shutdown, and end with the real program's start and exit.
 */
#include "internal/httpx/server.hpp"

#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <fstream>
#include <thread>

#include "support/http_client.hpp"
#include "support/panel_server.hpp"
#include "support/process.hpp"

namespace {

using namespace std::chrono_literals;
using httpx::Request;
using httpx::Response;
using testsupport::Curl;
using testsupport::RawConn;

// Short limits keep the time-out tests quick. The idle limit is longer than the read limit so that
// a test can tell which of them closed a connection.
httpx::ServerOptions Fast() {
  httpx::ServerOptions o;
  o.read_timeout = 400ms;
  o.write_timeout = 400ms;
  o.idle_timeout = 600ms;
  return o;
}

std::string Url(int port, const std::string& path) { return "http://127.0.0.1:" + std::to_string(port) + path; }

// Echoes what the handler saw, one fact per line.
Response Echo(Request& req) {
  // For a GET, "hdr=" is the last line, so a raw client can take "hdr=\n" as the end of an answer
  // when it sent no X-Test header.
  std::string out = "method=" + req.method + "\npath=" + req.path + "\nquery=" + req.raw_query +
                    "\nip=" + req.remote_ip + "\nhdr=" + req.headers.Get("X-Test") + "\n";
  if (req.method == "POST") {
    auto body = req.Body();
    // A body that cannot be read is reported in the text while the status stays 200, so tests of
    // the body limit must look at the text.
    out += body.ok() ? "body=" + std::to_string(body->size()) + "\n" : "err=" + body.error().message + "\n";
  }
  Response r = Response::Text(200, out);
  r.headers.Set("X-Handler", "yes");
  return r;
}

TEST(HttpxServer, ServesRequestsWithCurl) {
  httpx::Server srv(Echo, Fast());
  // Port 0 lets the system choose a free port; Port() tells which one once Listen has succeeded.
  ASSERT_TRUE(srv.Listen("127.0.0.1:0").ok());
  ASSERT_GT(srv.Port(), 0);

  auto get = Curl({"-H", "X-Test: abc"}, Url(srv.Port(), "/a%20b/c?x=1&y=2"));
  EXPECT_EQ(get.status, 200);
  // The path arrives decoded, "%20" as a space, while the query is passed on raw.
  EXPECT_EQ(get.body, "method=GET\npath=/a b/c\nquery=x=1&y=2\nip=127.0.0.1\nhdr=abc\n");
  EXPECT_EQ(get.Header("X-Handler"), "yes");
  EXPECT_EQ(get.Header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_FALSE(get.Header("Date").empty());

  auto head = Curl({"-I"}, Url(srv.Port(), "/h"));
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  // A HEAD answer carries no body but states the length the handler produced: 12 + 8 + 7 + 13 + 5
  // = 45 bytes for these five lines.
  EXPECT_EQ(head.Header("Content-Length"), std::to_string(std::string("method=HEAD\npath=/h\nquery=\nip=127.0.0.1\nhdr=\n").size()));

  // A body larger than curl's Expect threshold goes through 100-continue.
  auto dir = testsupport::TempDir();
  {
    // The inner scope closes the file, so its 200000 bytes are flushed before curl opens it.
    std::ofstream f(dir + "/big");
    f << std::string(200000, 'x');
  }
  auto post = Curl({"-X", "POST", "--data-binary", "@" + dir + "/big", "-H", "Expect: 100-continue"},
                   Url(srv.Port(), "/p"));
  EXPECT_EQ(post.status, 200);
  EXPECT_NE(post.body.find("body=200000\n"), std::string::npos) << post.body;
}

TEST(HttpxServer, KeepAliveCarriesSeveralRequests) {
  httpx::Server srv(Echo, Fast());
  ASSERT_TRUE(srv.Listen("127.0.0.1:0").ok());
  RawConn c("127.0.0.1", srv.Port());
  ASSERT_TRUE(c.ok());
  // Two pipelined requests, then a third after the first answers.
  c.Send("GET /one HTTP/1.1\r\nHost: x\r\n\r\nGET /two HTTP/1.1\r\nHost: x\r\n\r\n");
  // Waiting for /one before /two checks that pipelined requests are answered in the order they
  // were sent.
  auto a = c.ReadUntil("path=/one\n", 60s);
  EXPECT_NE(a.find("HTTP/1.1 200 OK"), std::string::npos);
  auto b = c.ReadUntil("path=/two\n", 60s);
  EXPECT_NE(b.find("HTTP/1.1 200 OK"), std::string::npos);
  // Asking for the close lets ReadAll end when the server hangs up, and the answer must repeat the
  // header.
  c.Send("POST /three HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello");
  auto rest = c.ReadAll(2s);
  EXPECT_NE(rest.find("path=/three\n"), std::string::npos);
  EXPECT_NE(rest.find("body=5\n"), std::string::npos);
  EXPECT_NE(rest.find("Connection: close"), std::string::npos);
}

TEST(HttpxServer, BodyLimitChosenByTheRouteHook) {
  // The hook sees the head before any body is read, which is what lets the path decide how much
  // body is accepted.
  httpx::RouteHook hook = [](const Request& head) {
    return httpx::Route{Echo, head.path == "/small" ? size_t{10} : size_t{1000}};
  };
  httpx::Server srv(hook, Fast());
  ASSERT_TRUE(srv.Listen("127.0.0.1:0").ok());
  struct Case {
    std::string path;
    size_t size;
    std::string expect;
  };
  // The limit itself is allowed: 10 bytes pass on /small and 11 do not, just as 1000 pass on
  // /large.
  const std::vector<Case> cases = {
      {"/small", 10, "body=10\n"},
      {"/small", 11, "err=http: request body too large\n"},
      {"/large", 11, "body=11\n"},
      {"/large", 1000, "body=1000\n"},
      {"/large", 5000, "err=http: request body too large\n"},
  };
  for (const auto& c : cases) {
    auto r = Curl({"-X", "POST", "--data-binary", std::string(c.size, 'a')}, Url(srv.Port(), c.path));
    EXPECT_EQ(r.status, 200) << c.path << " " << c.size;
    EXPECT_NE(r.body.find(c.expect), std::string::npos) << c.path << " " << c.size << ": " << r.body;
  }
}

// A route that never blocks is answered on the I/O thread: it answers while
// every worker is busy. With a body the same route goes to its pool.
TEST(HttpxServer, InlineRoutesAnswerWhileTheWorkersAreBusy) {
  utils::WorkerPool pool(1);
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  // Takes the pool's single worker and keeps it until release is set. The predicate covers
  // spurious wake-ups and a notify that comes before the wait.
  pool.Post([&] {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return release; });
  });
  httpx::RouteHook hook = [&](const Request& head) {
    // The route holds a bare pointer to the pool, so the pool is declared before the server and
    // outlives it.
    httpx::Route r{Echo, 1000, &pool};
    r.run_inline = head.path == "/inline";
    return r;
  };
  httpx::Server srv(hook, Fast());
  ASSERT_TRUE(srv.Listen("127.0.0.1:0").ok());
  // The curl limit turns a request stuck behind the busy worker into a failure instead of a hang.
  auto get = Curl({"--max-time", "2"}, Url(srv.Port(), "/inline"));
  EXPECT_EQ(get.status, 200);
  EXPECT_NE(get.body.find("path=/inline\n"), std::string::npos);

  RawConn c("127.0.0.1", srv.Port());
  c.Send("POST /inline HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc");
  // The 300 ms look stays below the 400 ms read and write limits, so silence here means queued and
  // not timed out.
  EXPECT_EQ(c.ReadAll(300ms), "");  // queued behind the busy worker
  {
    std::lock_guard lock(mu);
    // Changed under the mutex, so the worker cannot miss it between testing the predicate and
    // going to sleep.
    release = true;
  }
  cv.notify_all();
  EXPECT_NE(c.ReadUntil("body=3\n", 60s).find("HTTP/1.1 200 OK"), std::string::npos);
}

TEST(HttpxServer, AnswersBeforeReadingABodyPastItsLimit) {
  // A body declared past the route's limit is never read: the answer arrives
  // while the client has sent only the head, and the connection then closes.
  httpx::Server srv([](Request&) { return Response::Text(429, "no\n"); }, Fast());
  ASSERT_TRUE(srv.Listen("127.0.0.1:0").ok());
  RawConn c("127.0.0.1", srv.Port());
  // Two million bytes are announced and none sent, so a server that waited for the body would run
  // into its read time-out instead of answering.
  c.Send("POST /login HTTP/1.1\r\nHost: x\r\nContent-Length: 2000000\r\n\r\n");
  auto got = c.ReadUntil("no\n", 60s);
  EXPECT_NE(got.find("HTTP/1.1 429 Too Many Requests"), std::string::npos) << got;
  EXPECT_NE(got.find("Connection: close"), std::string::npos) << got;
  // Keeping the connection would be wrong here: body bytes still to come would be taken for the
  // next request.
  EXPECT_TRUE(c.ClosedWithin(2s));
}

// The body is read before a worker takes the request: a client that sends
// its body slowly holds no worker, even when the pool has only one.
TEST(HttpxServer, SlowBodyHoldsNoWorker) {
  utils::WorkerPool pool(1);
  httpx::RouteHook hook = [&](const Request&) { return httpx::Route{Echo, 1000, &pool}; };
  auto opts = Fast();
  // The usual 400 ms would cut off the slow sender before the other request has been checked.
  opts.read_timeout = 20s;
  httpx::Server srv(hook, opts);
  ASSERT_TRUE(srv.Listen("127.0.0.1:0").ok());
  RawConn slow("127.0.0.1", srv.Port());
  slow.Send("POST /slow HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nab");
  // Gives the server time to take in the head and the first two bytes, so the slow request is
  // under way when the other one arrives.
  std::this_thread::sleep_for(200ms);
  auto other = Curl({"--max-time", "10"}, Url(srv.Port(), "/other"));
  EXPECT_EQ(other.status, 200);
  EXPECT_NE(other.body.find("path=/other\n"), std::string::npos);
  // The slow request has had no answer yet, so the other one did overtake it.
  EXPECT_EQ(slow.ReadAll(100ms), "");
  // Eight more bytes complete the ten that were announced.
  slow.Send("cdefghij");
  EXPECT_NE(slow.ReadUntil("body=10\n", 10s).find("HTTP/1.1 200 OK"), std::string::npos);
}

// Requests still on their way in are limited per client address, before
// their path is looked at; the limit frees up as requests arrive in full.
TEST(HttpxServer, RequestsBeingReadAreLimitedPerAddress) {
  std::atomic<int> handled{0};
  auto opts = Fast();
  opts.read_timeout = 20s;
  // Two unfinished requests fill the allowance, so the third connection from the same address is
  // the one refused.
  opts.max_reading_per_address = 2;
  httpx::Server srv([&](Request& r) { ++handled; return Echo(r); }, opts);
  ASSERT_TRUE(srv.Listen("127.0.0.1:0").ok());
  RawConn a("127.0.0.1", srv.Port()), b("127.0.0.1", srv.Port()), c("127.0.0.1", srv.Port());
  // This head lacks its closing blank line and the next request lacks three of its five body
  // bytes, so both stages of reading count towards the limit.
  a.Send("GET /a HTTP/1.1\r\nHost: x\r\n");
  b.Send("POST /b HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nab");
  // Both must be counted before the third client sends, or that one could take a free place.
  std::this_thread::sleep_for(300ms);
  // The head breaks off inside a header name, so the refusal cannot depend on a complete request.
  c.Send("GET /c HTTP/1.1\r\nHo");
  auto refused = c.ReadAll(5s);
  EXPECT_NE(refused.find("HTTP/1.1 429 Too Many Requests"), std::string::npos) << refused;
  // Neither the refused request nor the two unfinished ones have reached the handler.
  EXPECT_EQ(handled.load(), 0);
  b.Send("cde");
  EXPECT_NE(b.ReadUntil("body=5\n", 60s).find("HTTP/1.1 200 OK"), std::string::npos);
  // Takes the place given up by the finished request while the first client still holds the other.
  RawConn d("127.0.0.1", srv.Port());
  d.Send("GET /d HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_NE(d.ReadUntil("path=/d\n", 60s).find("HTTP/1.1 200 OK"), std::string::npos);
  // The blank line ends the first head, which shows that the refusal left earlier connections
  // usable.
  a.Send("\r\n");
  EXPECT_NE(a.ReadUntil("path=/a\n", 60s).find("HTTP/1.1 200 OK"), std::string::npos);
}

TEST(HttpxServer, ReadAndIdleTimeoutsCloseConnections) {
  httpx::Server srv(Echo, Fast());
  ASSERT_TRUE(srv.Listen("127.0.0.1:0").ok());
  {
    // A head that never ends.
    RawConn c("127.0.0.1", srv.Port());
    c.Send("GET / HTTP/1.1\r\nHost: x\r\n");
    EXPECT_TRUE(c.ClosedWithin(2s));
  }
  {
    // A body that never arrives: the read time-out ends the connection.
    RawConn c("127.0.0.1", srv.Port());
    // Three of ten bytes arrive, so the head is complete and the wait is for the body.
    c.Send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc");
    EXPECT_TRUE(c.ClosedWithin(2s));
  }
  {
    // An idle kept connection closes after the idle time-out, not before.
    RawConn c("127.0.0.1", srv.Port());
    c.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    // Reads the answer to its end first, so the time measured next is idle time.
    c.ReadUntil("hdr=\n", 2s);
    auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(c.ClosedWithin(3s));
    // 450 ms lies between the 400 ms read limit and the 600 ms idle limit, so a close caused by
    // the read limit would fail here. The rest is slack for the server's clock starting before the
    // client's.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 450ms);
  }
  {
    // Garbage gets 400 and a close.
    RawConn c("127.0.0.1", srv.Port());
    c.Send("NOT HTTP AT ALL\r\n\r\n");
    auto got = c.ReadAll(2s);
    EXPECT_NE(got.find("HTTP/1.1 400 Bad Request"), std::string::npos) << got;
  }
}

TEST(HttpxServer, RequestTimeoutAnswers503EvenAfterTheWriteTimeout) {
  // The request time-out (700 ms) is longer than the read and write
  // time-outs (400 ms): the 503 must still reach the client.
  std::atomic<bool> cancelled{false};
  // Left alone it would run 30 s: the answer comes at the time-out instead.
  httpx::Handler slow = [&](Request& req) {
    // The time-out does not kill the handler, it requests a stop, so a long handler has to poll
    // for it. 3000 steps of 10 ms make the 30 s.
    for (int i = 0; i < 3000 && !req.stop.stop_requested(); ++i) std::this_thread::sleep_for(10ms);
    // Tells a loop ended by the stop request from one that ran its full length.
    cancelled = req.stop.stop_requested();
    Response r = Response::Text(200, "late");
    return r;
  };
  // Adds a header after the inner handler returns, which marks answers that came through the
  // handler.
  auto inner = [](httpx::Handler h) {
    return [h](Request& req) {
      Response r = h(req);
      r.headers.Set("X-Inner", "1");
      return r;
    };
  };
  // The time-out wraps the marking layer, so a 503 made at the time-out must not carry X-Inner.
  httpx::Server srv(httpx::WithTimeout(inner(slow), 700ms), Fast());
  ASSERT_TRUE(srv.Listen("127.0.0.1:0").ok());
  auto start = std::chrono::steady_clock::now();
  auto r = Curl({}, Url(srv.Port(), "/slow"));
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body, R"({"erro":"timeout"})");
  EXPECT_EQ(r.Header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(r.Header("X-Inner"), "");
  // The bounds have slack on both sides: 50 ms under the 700 ms time-out, and 15 s, still well
  // below the handler's own 30 s.
  EXPECT_GE(took, 650ms);
  EXPECT_LT(took, 15s);
  // The 503 goes out while the handler may still be asleep, so its flag is polled for. The handler
  // also refers to locals of this test and should have finished with them before they go.
  for (auto until = std::chrono::steady_clock::now() + 2min; !cancelled && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(cancelled.load());

  // A quick handler under the same wrapper answers normally with its headers.
  httpx::Server quick(httpx::WithTimeout(inner(Echo), 700ms), Fast());
  ASSERT_TRUE(quick.Listen("127.0.0.1:0").ok());
  auto q = Curl({}, Url(quick.Port(), "/q"));
  EXPECT_EQ(q.status, 200);
  EXPECT_EQ(q.Header("X-Inner"), "1");
}

TEST(HttpxServer, WithTimeoutSetsTheDeadlineForDirectCalls) {
  // No length is passed here, so the default applies. The handler reports through its status
  // whether the time left is near 30 s, with 5 s of slack.
  auto h = httpx::WithTimeout([](Request& req) {
    auto left = req.deadline.Remaining();
    return Response::Text(left > 25s && left <= 30s ? 200 : 500, "");
  });
  Request req = Request::Make("GET", "/");
  EXPECT_EQ(h(req).status, 200);
}

TEST(HttpxServer, GracefulShutdownLetsRequestsFinish) {
  std::atomic<int> started{0};
  httpx::Server srv(
      [&](Request&) {
        ++started;
        // Shorter than the 400 ms write limit and the 5 s shutdown deadline, so neither should cut
        // this request.
        std::this_thread::sleep_for(300ms);
        return Response::Text(200, "done");
      },
      Fast());
  ASSERT_TRUE(srv.Listen("127.0.0.1:0").ok());
  int port = srv.Port();
  RawConn busy("127.0.0.1", port);
  // Sends nothing, so the shutdown has no answer to wait for on this connection and can close it.
  RawConn idle("127.0.0.1", port);
  busy.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  while (started.load() == 0) std::this_thread::sleep_for(5ms);
  // Called after the handler has started; earlier, the request might not yet count as being in
  // progress.
  auto st = srv.Shutdown(utils::Deadline::In(5s));
  EXPECT_TRUE(st.ok());
  auto got = busy.ReadAll(2s);
  EXPECT_NE(got.find("HTTP/1.1 200 OK"), std::string::npos) << got;
  EXPECT_NE(got.find("done"), std::string::npos);
  // The client did not ask for a close; the server announces it because it is shutting down.
  EXPECT_NE(got.find("Connection: close"), std::string::npos);
  EXPECT_TRUE(idle.ClosedWithin(1s));
  // The listener must be gone once Shutdown returns, so a new connection fails.
  RawConn late("127.0.0.1", port);
  EXPECT_FALSE(late.ok());
}

TEST(HttpxServer, ShutdownDeadlineCutsSlowRequests) {
  std::atomic<bool> entered{false};
  httpx::Server srv(
      [&](Request& req) {
        entered = true;
        // Left alone it would run a minute: the shutdown's deadline cuts it.
        for (int i = 0; i < 6000 && !req.stop.stop_requested(); ++i) std::this_thread::sleep_for(10ms);
        return Response::Text(200, "late");
      },
      Fast());
  ASSERT_TRUE(srv.Listen("127.0.0.1:0").ok());
  RawConn c("127.0.0.1", srv.Port());
  c.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  while (!entered) std::this_thread::sleep_for(5ms);
  auto start = std::chrono::steady_clock::now();
  // 200 ms is far less than the handler's minute, so the deadline passes first and the status has
  // to report that.
  auto st = srv.Shutdown(utils::Deadline::In(200ms));
  EXPECT_FALSE(st.ok());
  // The bound is half the handler's full run, so a shutdown that waited for the loop to end by
  // itself would fail.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  EXPECT_TRUE(c.ClosedWithin(2min));
}

TEST(HttpxServer, ListenAddressesAndClientAddresses) {
  // ":0" listens on every address; IPv4 clients appear without the mapping.
  httpx::Server srv(Echo, Fast());
  ASSERT_TRUE(srv.Listen(":0").ok());
  {
    RawConn c("127.0.0.1", srv.Port());
    ASSERT_TRUE(c.ok());
    c.Send("GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_NE(c.ReadAll(2s).find("ip=127.0.0.1\n"), std::string::npos);
  }
  {
    RawConn c("::1", srv.Port());
    // A host without IPv6 cannot make this connection, so the check is skipped there and does not
    // fail.
    if (c.ok()) {
      c.Send("GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
      EXPECT_NE(c.ReadAll(2s).find("ip=::1\n"), std::string::npos);
    }
  }
  // A taken port fails with the listener's error text.
  httpx::Server other(Echo, Fast());
  std::string addr = "127.0.0.1:" + std::to_string(srv.Port());
  auto st = other.Listen(addr);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message, "listen tcp " + addr + ": bind: address already in use");
  // The text has no port part, so it is refused as an address.
  EXPECT_FALSE(httpx::Server(Echo).Listen("nonsense").ok());
}

TEST(HttpxHelpers, QueryCookiesAndAddresses) {
  auto q = httpx::ParseQuery("a=1&b=x+y&c=%41&bad=%zz&d&e=;&f=2&a=3");
  // Pairs stay in order and repeated names are kept, so "a" appears twice. "+" becomes a space and
  // %41 an "A", a name without "=" gets an empty value, and the pairs with a broken escape or a
  // semicolon are dropped.
  std::vector<std::pair<std::string, std::string>> want = {
      {"a", "1"}, {"b", "x y"}, {"c", "A"}, {"d", ""}, {"f", "2"}, {"a", "3"}};
  EXPECT_EQ(q, want);

  Request r = Request::Make("GET", "/x?a=1");
  r.headers.Add("Cookie", "theme=dark; sid=abc123");
  // Cookies are looked up across all Cookie headers and the first match wins, so this later sid is
  // not returned.
  r.headers.Add("Cookie", "sid=second");
  EXPECT_EQ(r.Cookie("sid").value_or("-"), "abc123");
  EXPECT_FALSE(r.Cookie("none").has_value());
  EXPECT_EQ(httpx::QueryValue(r, "a"), "1");
}

// The real program: SIGTERM gives an orderly exit; a taken panel port gives
// the listener's error, the orderly shutdown and exit status 1.
TEST(HttpxBinary, PanelLifecycle) {
  {
    testsupport::PanelServer panel;
    auto r = Curl({}, panel.Url("/api/nada"));
    EXPECT_EQ(r.status, 404) << r.headers;
    // The policy header must be present on a 404 too, not just on pages that exist.
    EXPECT_FALSE(r.Header("Content-Security-Policy").empty());
    panel.Process().Signal(SIGTERM);
    auto st = panel.Process().Wait(2min);
    ASSERT_TRUE(st.has_value());
    EXPECT_EQ(*st, 0);
    EXPECT_NE(panel.Process().Stderr().find("[shutdown] encerrando..."), std::string::npos)
        << panel.Process().Stderr();
  }
  {
    auto db = testsupport::MigratedDatabase();
    auto env = testsupport::DatabaseEnv(*db);
    int port = testsupport::FreePort();
    httpx::Server taken(Echo);
    // The test's own server takes the port before the program starts, so the program's bind is
    // certain to fail.
    ASSERT_TRUE(taken.Listen("127.0.0.1:" + std::to_string(port)).ok());
    env["LUMO_ETC_DIR"] = testsupport::TempDir();
    env["LUMO_PANEL_ADDR"] = "127.0.0.1:" + std::to_string(port);
    // A free port of its own for TLS keeps the panel port as the one planned clash.
    env["LUMO_TLS_PORT"] = std::to_string(testsupport::FreePort());
    testsupport::Subprocess p({testsupport::BinaryPath(), "server"}, env, env["LUMO_ETC_DIR"]);
    auto st = p.Wait(2min);
    ASSERT_TRUE(st.has_value());
    // The shutdown line is printed in both halves of the test, so the exit status is what sets the
    // failed start apart from the orderly stop.
    EXPECT_EQ(*st, 1);
    auto err = p.Stderr();
    EXPECT_NE(err.find("[http] erro: listen tcp 127.0.0.1:" + std::to_string(port) + ": bind: address already in use"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("[shutdown] encerrando..."), std::string::npos) << err;
  }
}

}  // namespace

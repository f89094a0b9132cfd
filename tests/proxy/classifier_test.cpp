/*
 * Checks how HandleConn sorts incoming connections, and tests the text helpers and the banner
 * filter around it. Harness runs HandleConn as a coroutine on its own io_context thread while the
 * test thread plays the client with blocking calls on the other end of a socketpair. Results come
 * back two ways: reply bytes through the socket, and the hand-over and the end of the coroutine
 * through promises. The ClassifierText and VersionLineFilter tests need no connection and run
 * tables of inputs straight through the functions.
 */
#include "proxy/classifier.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <future>
#include <thread>

#include "config/config.hpp"
#include "proxy/bridge.hpp"
#include "proxy/local_stream.hpp"

namespace proxy {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using local = asio::local::stream_protocol;

using test_streams::LocalStream;

// Runs HandleConn on one end of a socketpair; the test plays the client on
// the other end with plain blocking calls.
class Harness {
 public:
  Harness() {
    int fds[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    client_ = fds[1];
    local::socket s(io_);
    // The asio socket owns fds[0] from here on, so the harness closes only client_ itself.
    s.assign(local(), fds[0]);
    auto stream = std::make_shared<LocalStream>(std::move(s));
    env_ = std::make_shared<TunnelEnv>();
    env_->cfg = std::make_shared<config::Config>();
    // Short timeouts keep the silent and unfinished-request cases quick. Tests that expect silence
    // or a pause depend on these values.
    ClassifierTimeouts t{1000ms, 200ms, 150ms};
    // A promise takes one value, so a harness can record one hand-over; a second would throw
    // inside the coroutine.
    HandOverFn handover = [this](std::shared_ptr<Stream>, std::string replay, std::string) -> asio::awaitable<void> {
      replay_.set_value(std::move(replay));
      co_return;
    };
    // done_ is set whether the coroutine returned or threw, so Finished() shows that it ended, not
    // that it succeeded.
    asio::co_spawn(io_, HandleConn(stream, "10.0.0.1:5555", env_, handover, t),
                   [this](std::exception_ptr) { done_.set_value(); });
    // Started after co_spawn because run() returns at once when the context has no work, which
    // would leave HandleConn never resumed.
    thread_ = std::thread([this] { io_.run(); });
  }
  // Closing the client end first gives the server side an end of file, so a pending read can
  // finish and run() can return. The join must come before the members are destroyed, since the
  // thread uses them.
  ~Harness() {
    ::close(client_);
    thread_.join();
  }
  void Send(const std::string& s) { ASSERT_EQ(::write(client_, s.data(), s.size()), (ssize_t)s.size()); }
  // Everything the server wrote within `wait`.
  std::string Recv(std::chrono::milliseconds wait) {
    std::string out;
    auto end = std::chrono::steady_clock::now() + wait;
    for (;;) {
      // The remaining time is worked out again on each pass, so a server that trickles bytes can't
      // stretch the window beyond `wait`.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left <= 0ms) break;
      pollfd p{client_, POLLIN, 0};
      if (::poll(&p, 1, left.count()) <= 0) break;
      char b[8192];
      ssize_t n = ::read(client_, b, sizeof b);
      if (n <= 0) break;
      out.append(b, n);
    }
    return out;
  }
  // The next n bytes the server writes (fewer when it closes first or the
  // hang guard runs out).
  std::string Take(size_t n, std::chrono::milliseconds hang_guard = std::chrono::minutes(2)) {
    std::string out;
    auto end = std::chrono::steady_clock::now() + hang_guard;
    while (out.size() < n) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left <= 0ms) break;
      pollfd p{client_, POLLIN, 0};
      if (::poll(&p, 1, left.count()) <= 0) break;
      char b[8192];
      // Asks for no more than is still missing, so later bytes stay in the socket for the next
      // call. For n = 10000, a full first read of 8192 leaves at most 1808 for the next.
      ssize_t got = ::read(client_, b, std::min(sizeof b, n - out.size()));
      if (got <= 0) break;
      out.append(b, got);
    }
    return out;
  }
  // A reply, then nothing more for a moment.
  std::string Reply(const std::string& expected) {
    // Only the length of `expected` is used here; the caller compares the content. Surplus bytes
    // arriving within 100 ms make the result longer, so a duplicate reply fails that comparison.
    std::string got = Take(expected.size());
    return got + Recv(100ms);
  }
  // The replayed bytes, or nullopt when the connection was closed without a hand-over.
  std::optional<std::string> Replay(std::chrono::milliseconds wait = 2min) {
    // get_future() works once per promise, so a test may call Replay() only once.
    auto f = replay_.get_future();
    // Nullopt really means the wait ran out. Tests that expect no hand-over see the close first
    // and then pass a short wait.
    if (f.wait_for(wait) != std::future_status::ready) return std::nullopt;
    return f.get();
  }
  bool Finished(std::chrono::milliseconds wait = 2min) {
    return done_future_.wait_for(wait) == std::future_status::ready;
  }
  bool ClosedByServer() {
    char b;
    pollfd p{client_, POLLIN, 0};
    if (::poll(&p, 1, 120000) <= 0) return false;
    // Zero means end of file. A readable byte gives 1 and thus false, so this also proves that no
    // reply came before the close.
    return ::read(client_, &b, 1) == 0;
  }

 private:
  asio::io_context io_;
  int client_ = -1;
  std::shared_ptr<TunnelEnv> env_;
  std::promise<std::string> replay_;
  std::promise<void> done_;
  // Must be declared after done_, because members are initialised in declaration order. Being
  // shared, it can be waited on repeatedly.
  std::shared_future<void> done_future_ = done_.get_future().share();
  std::thread thread_;
};

const std::string kReply = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n";

TEST(Classifier, RawSSHGetsNoReplyAndEverythingReplayed) {
  Harness h;
  // The s suffix keeps the zero bytes; a plain literal would end the string at the first one.
  const std::string bytes = "SSH-2.0-OpenSSH_9.2\r\n\x00\x00\x01\x2ckex-bytes"s;
  h.Send(bytes);
  auto r = h.Replay();
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, bytes);
  EXPECT_EQ(h.Recv(300ms), "");
}

TEST(Classifier, SSHInsidePayloadIsRawSSH) {
  Harness h;
  // SSH- appears before the blank line here, unlike in the pipelined CONNECT test, where the
  // request is answered and only the banner onwards is replayed.
  const std::string hdr = "GET / HTTP/1.1\r\nHost: x\r\nUser-Agent: SSH-thing\r\n\r\nSSH-2.0-c\r\n";
  h.Send(hdr);
  auto r = h.Replay();
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, hdr);
  EXPECT_EQ(h.Recv(300ms), "");
}

TEST(Classifier, DefaultPathRepliesThenReplaysBanner) {
  Harness h;
  h.Send("GET /chat HTTP/1.1\r\nHost: example.com\r\nUpgrade: websocket\r\n\r\n");
  EXPECT_EQ(h.Reply(kReply), kReply);
  h.Send("SSH-2.0-client\r\n");
  auto r = h.Replay();
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "SSH-2.0-client\r\n");
}

TEST(Classifier, BannerPipelinedAfterPayload) {
  Harness h;
  h.Send("CONNECT host:443 HTTP/1.1\r\n\r\nSSH-2.0-client\r\n\x00\x00\x00\x0c"s "kexinit-data");
  auto r = h.Replay();
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "SSH-2.0-client\r\n\x00\x00\x00\x0c"s "kexinit-data");
  // The reply can be read after the hand-over because it waits in the socket buffer.
  EXPECT_EQ(h.Reply(kReply), kReply);
}

TEST(Classifier, SecondRequestDuringDrainGetsSecondReply) {
  Harness h;
  h.Send("GET / HTTP/1.1\r\nHost: a\r\n\r\n");
  EXPECT_EQ(h.Reply(kReply), kReply);
  h.Send("GET /again HTTP/1.1\r\nHost: a\r\n\r\n");
  EXPECT_EQ(h.Reply(kReply), kReply);
  h.Send("SSH-2.0-client\r\n");
  auto r = h.Replay();
  ASSERT_TRUE(r);
  // Neither request may show up in the replay, only what follows them.
  EXPECT_EQ(*r, "SSH-2.0-client\r\n");
}

TEST(Classifier, RequestWithoutBlankLineIsClassifiedAfterPause) {
  Harness h;
  h.Send("GET / HTTP/1.1\r\nHost: a\r\n");
  // Classified after the line gap (200 ms here), answered with the default reply.
  EXPECT_EQ(h.Reply(kReply), kReply);
}

TEST(Classifier, OversizeHeaderClosesWithoutReply) {
  Harness h;
  h.Send(std::string(5000, 'A'));
  EXPECT_TRUE(h.ClosedByServer());
  EXPECT_FALSE(h.Replay(100ms));
  EXPECT_TRUE(h.Finished());
}

TEST(Classifier, OversizeHeaderOfManyLinesClosesWithoutReply) {
  Harness h;
  // Each line is short and no blank line ends the header, so it is the total size that must
  // trigger the close.
  std::string hdr = "GET / HTTP/1.1\r\n";
  while (hdr.size() < 4200) hdr += "X-Pad: aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\r\n";
  h.Send(hdr);
  EXPECT_TRUE(h.ClosedByServer());
  EXPECT_FALSE(h.Replay(100ms));
}

TEST(Classifier, SilentClientIsClosedWithoutReply) {
  Harness h;
  EXPECT_TRUE(h.ClosedByServer());
  EXPECT_FALSE(h.Replay(100ms));
  EXPECT_TRUE(h.Finished());
}

TEST(ClassifierText, LooksLikeHTTP) {
  // Matching is case-sensitive and needs a known start: "FOO / HTTP/1.1" fails despite its
  // version, while a bare "GE" or "X-" is too short.
  struct Case {
    std::string in;
    bool want;
  } cases[] = {{"GET / HTTP/1.1", true}, {"PROPFIND /x", true}, {"X-Online-Host: a", true}, {"HTTP/1.1 200", true},
               {"get / http", false},    {"GE", false},          {"X-", false},              {"\x16\x03\x01", false},
               {"UNSUBSCRIBE x", true},  {"FOO / HTTP/1.1", false}};
  for (const auto& c : cases) EXPECT_EQ(LooksLikeHTTP(c.in), c.want) << c.in;
}

TEST(ClassifierText, CompleteAndPattern) {
  EXPECT_TRUE(IsHTTPComplete("GET /\r\n\r\n"));
  EXPECT_TRUE(IsHTTPComplete("GET /\n\n"));
  EXPECT_FALSE(IsHTTPComplete("GET /\r\n"));
  EXPECT_TRUE(IsPatternMatch("x", ""));
  EXPECT_TRUE(IsPatternMatch("x", "*"));
  // "*" still needs some text, whereas the empty pattern matches "x".
  EXPECT_FALSE(IsPatternMatch("", "*"));
  EXPECT_TRUE(IsPatternMatch("GET /ws", "/ws"));
  EXPECT_FALSE(IsPatternMatch("GET /WS", "/ws"));
}

TEST(ClassifierText, ExtractFirstLine) {
  // Leading line breaks are skipped and the result is cut at 120 characters, so 130 letters come
  // back as 120.
  struct Case {
    std::string in, want;
  } cases[] = {{"GET / HTTP/1.1\r\nHost: a", "GET / HTTP/1.1"},
               {"\r\n\r\nPOST /x\r\n", "POST /x"},
               {"short", "short"},
               {std::string(130, 'a'), std::string(120, 'a')},
               {"\r\n", ""}};
  for (const auto& c : cases) EXPECT_EQ(ExtractFirstLine(c.in), c.want);
}

TEST(ClassifierText, PayloadMarkers) {
  // Markers work in all-lower or all-upper case, not mixed. [netdata] and [raw] vanish, backslash
  // escapes written as text become real control characters, and [split] stays in place for
  // NeedsSplitSending.
  struct Case {
    std::string in, want;
  } cases[] = {{"A[crlf]B[CRLF]", "A\r\nB\r\n"},
               {"[lf][LF][cr][CR][tab][TAB]", "\n\n\r\r\t\t"},
               {"x[netdata]y[raw]", "xy"},
               {"a\\r\\nb\\nc\\rd\\te", "a\r\nb\nc\rd\te"},
               {"[Crlf]", "[Crlf]"},
               {"[split]", "[split]"}};
  for (const auto& c : cases) EXPECT_EQ(ProcessPayloadMarkers(c.in), c.want) << c.in;
  EXPECT_TRUE(NeedsSplitSending("a[split]b"));
  EXPECT_TRUE(NeedsSplitSending("a[delay_split]b"));
  EXPECT_FALSE(NeedsSplitSending("a[SPLIT]b"));
}

TEST(VersionLineFilter, Table) {
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    std::string want;
    bool ok;
  } cases[] = {
      {"plain banner", {"SSH-2.0-x\r\nrest"}, "SSH-2.0-x\r\nrest", true},
      {"junk lines dropped", {"HTTP/1.1 200\r\n", "\r\nSSH-2.0-x\r\n", "data"}, "SSH-2.0-x\r\ndata", true},
      {"banner split across reads", {"SS", "H-2.0", "-x\n", "k"}, "SSH-2.0-x\nk", true},
      {"too late", {std::string(250, 'j') + "\nSSH-2.0-x\r\n"}, "", false},
      {"no line feed within 255 bytes", {std::string(300, 'j')}, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    VersionLineFilter f;
    std::string out;
    bool ok = true;
    // The && stops feeding after the first refusal, so a failed filter gets no further chunks.
    for (const auto& ch : c.chunks) ok = ok && f.Feed(ch, out);
    EXPECT_EQ(ok, c.ok);
    if (c.ok) EXPECT_EQ(out, c.want);
  }
}

}  // namespace
}  // namespace proxy

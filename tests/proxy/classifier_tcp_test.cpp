// The classifier on a real TCP socket: it only peeks, so at the hand-over
// the socket itself still holds exactly the bytes to replay and everything
// the client sent after them.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "config/config.hpp"
#include "proxy/bridge.hpp"
#include "proxy/classifier.hpp"
#include "proxy/payload_rules.hpp"
#include "support/process.hpp"

namespace proxy {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;

// What the hand-over callback saw, passed from the io thread to the test thread. `fd` is a bare
// descriptor with no owner: the test that receives it has to close it.
struct HandedOver {
  std::string replay;
  bool peeking = false;
  int fd = -1;
};

// One loopback connection per object: the test thread plays the client on a blocking socket while
// HandleConn serves the accepted end on a thread of its own. The two sides meet in the promise
// that the hand-over callback fulfils.
class TcpHarness {
 public:
  // With a rules file, the payload rules take part (their time limits short).
  explicit TcpHarness(const std::string& rules_json = "") {
    // Port 0 has the kernel pick a free port. The listening socket queues the connection, so the
    // blocking connect below returns before accept is called and one thread can do both.
    asio::ip::tcp::acceptor acc(io_, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    client_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(acc.local_endpoint().port());
    EXPECT_EQ(::connect(client_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    auto stream = std::make_shared<TcpStream>(acc.accept());
    env_ = std::make_shared<TunnelEnv>();
    env_->cfg = std::make_shared<config::Config>();
    if (!rules_json.empty()) {
      dir_ = testsupport::TempDir("tcp-rules");
      std::ofstream(dir_ + "/.pipeline.json") << rules_json;
      manager_ = std::make_unique<pipeline::Manager>(dir_ + "/.pipeline.json");
      manager_->loadFromFile();
      RuleDeps deps;
      deps.cfg = env_->cfg;
      // Both lambdas reach into the harness through `this`, so it has to stay alive for as long as
      // the hook may run.
      deps.rules = [this]() -> pipeline::Manager& { return *manager_; };
      deps.log = [this]() -> pipeline::ConnLog& { return log_; };
      deps.t.banner_hunt = 1000ms;
      deps.t.timeout_unit = 100ms;
      env_->rules = NewPayloadRuleHook(deps);
    }
    ClassifierTimeouts t{1000ms, 200ms, 150ms};
    // Peeking is asked before Release, while the stream still has its socket. The descriptor is
    // taken out because the test reads from it after this coroutine has ended. The promise takes
    // one value, so a second hand-over on the same harness would throw.
    HandOverFn handover = [this](std::shared_ptr<Stream> s, std::string replay, std::string) -> asio::awaitable<void> {
      HandedOver h{std::move(replay), s->Peeking(), -1};
      h.fd = static_cast<TcpStream&>(*s).Release();
      handed_.set_value(std::move(h));
      co_return;
    };
    // Spawned before the thread starts: run() returns at once when the context has no work, and
    // nothing else here keeps it busy.
    asio::co_spawn(io_, HandleConn(stream, "127.0.0.1:5555", env_, handover, t), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  // The client end is closed first, so a connection still waiting for input sees the end of the
  // stream. The join then waits for run() to return, and the rules directory goes only after that.
  ~TcpHarness() {
    ::close(client_);
    thread_.join();
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  // A failed ASSERT returns from this helper only; the calling test goes on.
  void Send(const std::string& s) { ASSERT_EQ(::send(client_, s.data(), s.size(), 0), (ssize_t)s.size()); }
  std::string Recv(std::chrono::milliseconds wait) { return ReadFor(client_, wait); }
  // Reads until at least n bytes came (or the hang guard ends).
  std::string RecvAtLeast(size_t n, std::chrono::milliseconds guard) {
    std::string out;
    // Reads in slices of 50 ms, so it returns soon after the n-th byte. The result may be longer
    // than n, or shorter if the guard ran out.
    for (auto end = std::chrono::steady_clock::now() + guard; out.size() < n && std::chrono::steady_clock::now() < end;)
      out += ReadFor(client_, 50ms);
    return out;
  }
  std::optional<HandedOver> Handed() {
    // get_future works once per promise, so call this once per harness. The long wait is only
    // there to turn a hang into a failed test.
    auto f = handed_.get_future();
    if (f.wait_for(2min) != std::future_status::ready) return std::nullopt;
    return f.get();
  }
  // Keeps listening for the whole of `wait` even after data came, unless the stream ends or fails.
  // Comparing the result for equality therefore also catches surplus bytes.
  static std::string ReadFor(int fd, std::chrono::milliseconds wait) {
    std::string out;
    auto end = std::chrono::steady_clock::now() + wait;
    for (;;) {
      // Rounded down to whole milliseconds: with 0.6 ms left this is 0 and the loop ends. poll
      // never gets a negative timeout, which would block without limit.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left <= 0ms) break;
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, left.count()) <= 0) break;
      char b[8192];
      ssize_t n = ::recv(fd, b, sizeof b, 0);
      if (n <= 0) break;
      out.append(b, n);
    }
    return out;
  }

 private:
  std::string dir_;
  // Declared before io_, as is log_, and so destroyed after it: the hook's lambdas refer to both.
  std::unique_ptr<pipeline::Manager> manager_;
  pipeline::ConnLog log_;
  asio::io_context io_;
  int client_ = -1;
  std::shared_ptr<TunnelEnv> env_;
  std::promise<HandedOver> handed_;
  std::thread thread_;
};

const std::string kReply = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n";
const std::string kPayload = "GET /ws HTTP/1.1\r\nHost: a\r\nUpgrade: websocket\r\n\r\n";
const std::string kBanner = "SSH-2.0-client\r\n";
// The `s` suffix keeps the zero bytes. Built from a plain literal, the string would stop at the
// first one and be empty.
const std::string kKex = "\x00\x00\x01\x2c\x0a\x14kexinit"s;

TEST(ClassifierTcp, SocketKeepsExactlyTheReplayAndWhatFollows) {
  struct Case {
    const char* name;
    std::vector<std::string> sends;  // each followed by a short pause
    int replies;                     // "101" replies expected
    std::string replay;
    // The next send waits for the first "101": the classifier has given up
    // on the rest of the request by then (its own timer, not ours).
    bool reply_before_next = false;
  } cases[] = {
      {"raw SSH", {kBanner + kKex}, 0, kBanner + kKex},
      {"payload with the banner in the same segment", {kPayload + kBanner + kKex}, 1, kBanner + kKex},
      {"payload, then the banner", {kPayload, kBanner + kKex}, 1, kBanner + kKex},
      {"second request during the drain", {kPayload, "GET /2 HTTP/1.1\r\n\r\n", kBanner}, 2, kBanner},
      {"garbage lines, then the banner", {"junk\r\nmore junk\n" + kBanner + kKex}, 0,
       "junk\r\nmore junk\n" + kBanner + kKex},
      {"request without its blank line", {"GET / HTTP/1.1\r\nHost: a\r\n", kBanner}, 1, kBanner, true},
      {"banner after the drain", {kPayload}, 1, ""},
      {"partial banner", {kPayload, "SSH-2.0-cl"}, 1, "SSH-2.0-cl"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TcpHarness h;
    std::string received;
    for (const auto& s : c.sends) {
      h.Send(s);
      // Compares addresses, not text, so a later send with equal content is not mistaken for the
      // first.
      if (&s == &c.sends.front() && c.reply_before_next) {
        // These bytes are now gone from the client socket, so they are kept and put in front of
        // the later read when the replies are compared.
        received = h.RecvAtLeast(kReply.size(), 2min);
      } else {
        std::this_thread::sleep_for(50ms);
      }
    }
    auto got = h.Handed();
    ASSERT_TRUE(got);
    EXPECT_TRUE(got->peeking);
    EXPECT_EQ(got->replay, c.replay);
    std::string replies;
    for (int i = 0; i < c.replies; ++i) replies += kReply;
    EXPECT_EQ(received + h.Recv(100ms), replies);
    // The socket: the replay, then whatever the client sends next.
    h.Send("after");
    // Read straight from the descriptor, past the classifier. A request left in the socket would
    // show up in front of the replay, and replay bytes consumed too early would be absent.
    EXPECT_EQ(TcpHarness::ReadFor(got->fd, 300ms), c.replay + "after");
    ::close(got->fd);
  }
}

// The payload rules on a peeked socket: an exchange's payload is taken, the
// bytes around a banner are left for the SSH server.
TEST(ClassifierTcp, PayloadRulesTakeOnlyWhatTheyDrop) {
  const std::string rules = R"({"version":1,"pipeline":[{"name":"x","match":"X-Rule","enabled":true,
    "waitBanner":true,"timeout":20,"response":"HTTP/1.1 200 OK[crlf][crlf]",
    "extraExchanges":[{"waitFor":"GET","send":"HTTP/1.1 101 ok[crlf][crlf]"}]}]})";
  const std::string hdr = "GET / HTTP/1.1\r\nX-Rule: 1\r\n\r\n";
  // In the first case the second request satisfies the exchange's "GET", is answered with the 101
  // and is dropped. In the second no "GET" comes, so there is no 101 and the junk line stays in
  // front of the banner.
  struct Case {
    const char* name;
    std::vector<std::string> sends;
    std::string replies;
    std::string replay;
  } cases[] = {
      {"exchange, then banner hunt", {hdr, "GET /ws HTTP/1.1\r\n\r\n", kBanner + kKex},
       "HTTP/1.1 200 OK\r\n\r\nHTTP/1.1 101 ok\r\n\r\n", kBanner + kKex},
      {"banner instead of the exchange", {hdr, "junk\r\n" + kBanner}, "HTTP/1.1 200 OK\r\n\r\n",
       "junk\r\n" + kBanner},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TcpHarness h(rules);
    for (const auto& s : c.sends) {
      h.Send(s);
      std::this_thread::sleep_for(100ms);
    }
    auto got = h.Handed();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->replay, c.replay);
    EXPECT_EQ(h.Recv(100ms), c.replies);
    h.Send("after");
    EXPECT_EQ(TcpHarness::ReadFor(got->fd, 300ms), c.replay + "after");
    ::close(got->fd);
  }
}

// The decision taken at the hand-over: which sockets go straight to libssh,
// and what is taken from them first.
TEST(ClassifierTcp, TakeClientSocketDropsOnlyTheLinesBeforeTheVersionLine) {
  // In the last row the version line ends at byte 250 + 1 + 16 = 267, past 255, so the socket is
  // not taken directly and keeps its junk.
  struct Case {
    const char* name;
    std::string pending;
    bool direct;
    std::string left;  // what the socket holds after a direct hand-over
  } cases[] = {
      {"version line first", kBanner + kKex, true, kBanner + kKex},
      {"lines before it", "junk\r\n\r\nmore\n" + kBanner + kKex, true, kBanner + kKex},
      {"nothing yet", "", false, ""},
      {"version line not ended", "SSH-2.0-cl", false, "SSH-2.0-cl"},
      {"only junk so far", "junk\r\n", false, "junk\r\n"},
      {"version line ends after 255 bytes", std::string(250, 'j') + "\n" + kBanner, false,
       std::string(250, 'j') + "\n" + kBanner},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    asio::ip::tcp::acceptor acc(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    asio::ip::tcp::socket client(io);
    client.connect(acc.local_endpoint());
    TcpStream server(acc.accept());
    if (!c.pending.empty()) asio::write(client, asio::buffer(c.pending));
    // Gives the pending bytes time to arrive, since TakeClientSocket is called just once.
    std::this_thread::sleep_for(50ms);
    int fd = TakeClientSocket(server);
    EXPECT_EQ(fd >= 0, c.direct);
    // A refusal leaves the socket with the stream; it is released here so that the same read can
    // show nothing was taken from it.
    if (fd < 0) fd = server.Release();
    // Ending the client's side lets ReadFor stop at the end of the stream instead of waiting out
    // its 300 ms.
    client.shutdown(asio::ip::tcp::socket::shutdown_send);
    EXPECT_EQ(TcpHarness::ReadFor(fd, 300ms), c.left);
    ::close(fd);
  }
}

}  // namespace
}  // namespace proxy

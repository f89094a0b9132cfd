/*
 * Checks how payload rules answer a client's request before its connection is handed over to SSH,
 * by playing scripted clients against HandleConn on a socketpair. Each Client loads its own rules
 * file and runs the connection on an io_context thread, while the test body writes and reads the
 * other end with blocking calls. The bytes given to the hand-over callback come back through a
 * promise, and the steps taken come back as connection log entries. Tests wait for the hand-over
 * or the close before they read those entries. The last test calls the text helpers directly,
 * without a connection.
 */
#include "proxy/payload_rules.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "config/config.hpp"
#include "proxy/local_stream.hpp"
#include "support/process.hpp"

namespace proxy {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using local = asio::local::stream_protocol;
using Clock = std::chrono::steady_clock;

using PairStream = test_streams::LocalStream;

// One classified connection over a socketpair with the given rules file; the
// test plays a scripted client on the other end.
class Client {
 public:
  // Everything the connection uses is set up before the io thread starts. The callbacks capture
  // this, so the object has to stay in place until the destructor has joined that thread.
  Client(const std::string& rulesJson, const std::string& statusLine = "Switching Protocols") {
    dir_ = testsupport::TempDir("rules");
    // The temporary stream is closed at the end of this statement, so the rules are on disk before
    // loadFromFile reads them.
    std::ofstream(dir_ + "/.pipeline.json") << rulesJson;
    manager_ = std::make_unique<pipeline::Manager>(dir_ + "/.pipeline.json");
    manager_->loadFromFile();

    auto cfg = std::make_shared<config::Config>();
    cfg->StatusLine = statusLine;
    RuleDeps deps;
    deps.cfg = cfg;
    deps.rules = [this]() -> pipeline::Manager& { return *manager_; };
    deps.log = [this]() -> pipeline::ConnLog& { return log_; };
    deps.t.split_write = 2000ms;
    // Kept short because a test with a silent client has to sit through the whole hunt.
    deps.t.banner_hunt = 400ms;
    deps.t.timeout_unit = 100ms;  // a rule's "timeout" 2 waits 200 ms
    auto env = std::make_shared<TunnelEnv>();
    env->cfg = cfg;
    env->rules = NewPayloadRuleHook(deps);
    env->connlog = [this](const std::string& tag, const std::string& ip, const std::string& msg,
                          const std::string& details) { log_.AddWithDetails(tag, ip, msg, details); };

    int fds[2];
    // A constructor cannot use the ASSERT macros, since they return from the enclosing function,
    // so a failure here is only recorded.
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    // The test keeps this end and closes it in the destructor; the other end belongs to the asio
    // socket and then to the stream.
    fd_ = fds[1];
    local::socket s(io_);
    s.assign(local(), fds[0]);
    auto stream = std::make_shared<PairStream>(std::move(s));
    // Stands in for the SSH side: it records the replayed bytes and returns at once. A promise
    // takes one value, so a second hand-over on the same connection would throw.
    HandOverFn handover = [this](std::shared_ptr<Stream>, std::string replay, std::string) -> asio::awaitable<void> {
      replay_.set_value(std::move(replay));
      co_return;
    };
    ClassifierTimeouts t{2000ms, 200ms, 150ms};
    // The coroutine is queued before the thread calls run(), which would return at once if it had
    // no work. The log entries are expected to carry this address without its port.
    asio::co_spawn(io_, HandleConn(stream, "10.9.8.7:4321", env, handover, t), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  // Closing the test's end comes first: it gives a connection still waiting for input an end of
  // stream, so that run() can return and the join does not hang. The members are destroyed only
  // after the join, so the thread never uses a dead log or manager.
  ~Client() {
    ::close(fd_);
    thread_.join();
    std::filesystem::remove_all(dir_);
  }

  // Ends only the sending direction, so the test can still read what the server sends and see it
  // close.
  void CloseWrite() { ::shutdown(fd_, SHUT_WR); }
  void Send(const std::string& s) { ASSERT_EQ(::write(fd_, s.data(), s.size()), (ssize_t)s.size()); }
  // Reads until `n` bytes arrived or `wait` passed.
  std::string Recv(size_t n, std::chrono::milliseconds wait = 2min) {
    std::string out;
    auto end = Clock::now() + wait;
    while (out.size() < n) {
      // The time left is worked out again on each pass, so bytes that trickle in cannot stretch
      // the total wait.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
      if (left <= 0ms) break;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      char b[8192];
      // Asks for no more than is still missing, so the start of a following reply stays in the
      // socket for the next Recv.
      ssize_t got = ::read(fd_, b, std::min(sizeof b, n - out.size()));
      if (got <= 0) break;
      out.append(b, static_cast<size_t>(got));
    }
    return out;
  }
  // Can be called once per Client, because a promise gives out its future only once. No value
  // means no hand-over within the wait, while an empty string means a hand-over with nothing to
  // replay.
  std::optional<std::string> Replay(std::chrono::milliseconds wait = 2min) {
    auto f = replay_.get_future();
    if (f.wait_for(wait) != std::future_status::ready) return std::nullopt;
    return f.get();
  }
  // True when the server closed the connection (within 3 s).
  bool Closed() {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 120000) <= 0) return false;
    char b[256];
    // Zero bytes on a readable socket is the end of the stream. Reply bytes not yet read would
    // make this false, so a test has to Recv them first.
    return ::read(fd_, b, sizeof b) == 0;
  }
  // Turns each entry into one line, such as "MATCH split [ssh] handler=split", with the handler
  // part left out when it is empty. The address is checked here for every entry.
  std::vector<std::string> Entries() {
    std::vector<std::string> out;
    for (const auto& e : log_.Snapshot()) {
      std::string s = e.Tag + " " + e.Message;
      if (!e.Handler.empty()) s += " handler=" + e.Handler;
      EXPECT_EQ(e.IP, "10.9.8.7");
      out.push_back(s);
    }
    return out;
  }

 private:
  std::string dir_;
  std::unique_ptr<pipeline::Manager> manager_;
  pipeline::ConnLog log_;
  asio::io_context io_;
  int fd_ = -1;
  std::promise<std::string> replay_;
  std::thread thread_;
};

const std::string kDefault = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n";
// The rules below match on parts of this text, such as "cdn.example.com" and "Upgrade"; it holds
// no "CONNECT", which serves the cases that must not match.
const std::string kPayload = "GET / HTTP/1.1\r\nHost: cdn.example.com\r\nUpgrade: websocket\r\n\r\n";

// Takes the rule objects separated by commas; an empty argument gives a valid file with an empty
// pipeline.
std::string Rules(const std::string& rulesList) { return R"({"version":1,"pipeline":[)" + rulesList + "]}"; }

TEST(PayloadRules, SplitResponseIsSentInTimedParts) {
  struct Case {
    const char* sep;
    // Only a lower bound is checked, so a slow machine cannot fail the test by adding delay.
    std::chrono::milliseconds min_gap;
  } cases[] = {{"[split]", 180ms}, {"[delay_split]", 280ms}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sep);
    Client cl(Rules(std::string(R"({"name":"split","type":"ssh","match":"cdn.example.com","enabled":true,)") +
                    R"("response":"HTTP/1.1 200 OK[crlf][crlf])" + c.sep + R"(HTTP/1.1 101 {{status}}[crlf][crlf]"})"));
    // Timed from the request: a late wake-up of this reader can shorten the
    // gap it sees between the parts, never the time since it asked.
    auto t0 = Clock::now();
    // The banner travels in the same write as the request, so it has to be kept aside while the
    // two parts are sent and then replayed.
    cl.Send(kPayload + "SSH-2.0-client\r\n");
    std::string first = cl.Recv(19);
    EXPECT_EQ(first, "HTTP/1.1 200 OK\r\n\r\n");
    // The status text is 19 characters, so the line is 13 + 19 = 32 bytes, and two line ends make
    // it 36.
    std::string second = cl.Recv(36);
    auto gap = Clock::now() - t0;
    EXPECT_EQ(second, "HTTP/1.1 101 Switching Protocols\r\n\r\n");
    EXPECT_GE(gap, c.min_gap);
    // Type "ssh": handed over at once with what followed the header.
    EXPECT_EQ(cl.Replay(), "SSH-2.0-client\r\n");
    auto e = cl.Entries();
    // Guards the four indexes below; further entries are allowed.
    ASSERT_GE(e.size(), 4u);
    EXPECT_EQ(e[0], "CONNECT 10.9.8.7:4321");
    EXPECT_EQ(e[1], "REQUEST GET / HTTP/1.1");
    EXPECT_EQ(e[2], "MATCH split [ssh] handler=split");
    EXPECT_EQ(e[3], "RESPONSE Enviando 200 - HTTP/1.1 200 OK");
  }
}

TEST(PayloadRules, StatusPlaceholdersArePlainText) {
  // The status text itself contains "%s", which must come out unchanged and not be replaced again.
  // In the response, "%s" and "{{status}}" both become the status text, while "%%" and "%d" stay.
  // The line ends reach the rule as a backslash and a letter, and are sent as real CR and LF.
  Client cl(Rules(R"({"name":"r","type":"tcp","match":"*","enabled":true,"response":"HTTP/1.1 101 %s %% %d {{status}}\\r\\n\\r\\n"})"),
            "Mudando %s %n");
  cl.Send(kPayload);
  std::string want = "HTTP/1.1 101 Mudando %s %n %% %d Mudando %s %n\r\n\r\n";
  EXPECT_EQ(cl.Recv(want.size()), want);
  EXPECT_EQ(cl.Replay(), "");
}

TEST(PayloadRules, ExtraExchangeThenBannerHunt) {
  Client cl(Rules(R"({"name":"inject","match":"CONNECT","enabled":true,"waitBanner":true,"timeout":20,
    "response":"HTTP/1.1 200 Connection established[crlf][crlf]",
    "extraExchanges":[{"waitFor":"GET","send":"HTTP/1.1 101 {{status}}[crlf]Upgrade: websocket[crlf][crlf]"}]})"));
  cl.Send("CONNECT host:443 HTTP/1.1\r\nHost: host\r\n\r\n");
  EXPECT_EQ(cl.Recv(39), "HTTP/1.1 200 Connection established\r\n\r\n");
  // Each step waits for the reply before it. A banner sent earlier could arrive during the
  // exchange, which would then be skipped, and the hunt would go untested.
  cl.Send("GET /ws HTTP/1.1\r\nHost: host\r\n\r\n");
  std::string reply = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n\r\n";
  EXPECT_EQ(cl.Recv(reply.size()), reply);
  cl.Send("SSH-2.0-OpenSSH_9.2\r\n");
  EXPECT_EQ(cl.Replay(), "SSH-2.0-OpenSSH_9.2\r\n");
  auto e = cl.Entries();
  std::vector<std::string> want = {
      "CONNECT 10.9.8.7:4321",
      "REQUEST CONNECT host:443 HTTP/1.1",
      "MATCH inject [] handler=inject",
      "RESPONSE Enviando 200 - HTTP/1.1 200 Connection established",
      "REQUEST [Troca #1] GET /ws HTTP/1.1",
      "RESPONSE [Troca #1] Enviando 101 - HTTP/1.1 101 Switching Protocols",
  };
  // The whole list is compared, so finding the banner must add no entry of its own. A rule without
  // a type shows as "[]".
  EXPECT_EQ(e, want);
}

TEST(PayloadRules, BannerDuringExchangeSkipsTheRest) {
  Client cl(Rules(R"({"name":"x","match":"*","enabled":true,"response":"HTTP/1.1 200 OK[crlf][crlf]",
    "extraExchanges":[{"waitFor":"GET","send":"A"},{"send":"B"}]})"));
  cl.Send(kPayload);
  EXPECT_EQ(cl.Recv(19), "HTTP/1.1 200 OK\r\n\r\n");
  // The s suffix keeps the zero bytes, where a plain literal would end at the first one. "junk"
  // and its line end take 6 bytes, which is the position the log entry names.
  cl.Send("junk\r\nSSH-2.0-c\r\n\x00\x00\x01\x0c"s);
  auto replay = cl.Replay();
  ASSERT_TRUE(replay.has_value());
  // Only the start is compared. The junk before the banner has to be replayed too.
  EXPECT_EQ(replay->rfind("junk\r\nSSH-2.0-c\r\n", 0), 0u);
  EXPECT_EQ(cl.Recv(1, 200ms), "");  // neither "A" nor "B"
  auto e = cl.Entries();
  EXPECT_EQ(e.back(), "REQUEST [Troca #1] SSH banner na pos 6 → pulando trocas");
}

TEST(PayloadRules, FailuresCloseWithErrorEntry) {
  struct Case {
    const char* name;
    std::string rules;
    std::string want_error;
  } cases[] = {
      {"silent client in banner hunt",
       Rules(R"({"name":"h","match":"*","enabled":true,"waitBanner":true})"),
       "ERROR SSH banner não encontrado: timeout aguardando SSH banner"},
      {"silent client in an exchange",
       Rules(R"({"name":"x","match":"*","enabled":true,"timeout":2,"extraExchanges":[{"waitFor":"GET"}]})"),
       "ERROR falha nas trocas extras: troca #1: i/o timeout"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Client cl(c.rules);
    cl.Send(kPayload);
    // Neither rule has a response, so the first thing the client can see is the close: after the
    // 400 ms hunt in one case and after 2 units of 100 ms in the other.
    EXPECT_TRUE(cl.Closed());
    EXPECT_FALSE(cl.Replay(100ms).has_value());
    EXPECT_EQ(cl.Entries().back(), c.want_error);
  }
}

TEST(PayloadRules, ClientEndsDuringBannerHunt) {
  struct Case {
    std::string extra;
    const char* want;
  } cases[] = {
      {"", "ERROR SSH banner não encontrado: conexão fechada antes do SSH banner"},
      {"no banner here", "ERROR SSH banner não encontrado: erro lendo SSH banner: EOF"},
  };
  for (const auto& c : cases) {
    Client cl(Rules(R"({"name":"h","match":"*","enabled":true,"waitBanner":true})"));
    cl.Send(kPayload + c.extra);
    // The half-close gives the server an end of input right away, before the hunt times out. The
    // error differs by whether any bytes followed the header.
    cl.CloseWrite();
    EXPECT_TRUE(cl.Closed());
    EXPECT_EQ(cl.Entries().back(), c.want);
  }
}

TEST(PayloadRules, NoHandOverHuntWhenDisabled) {
  Client cl(Rules(R"({"name":"plain","type":"custom","match":"Upgrade","enabled":true,"response":"OK"})"));
  cl.Send(kPayload + "SSH-2.0-x\r\n");
  EXPECT_EQ(cl.Recv(2), "OK");
  // Without waitBanner nothing is searched for, yet the bytes that came after the header still
  // have to be replayed.
  EXPECT_EQ(cl.Replay(), "SSH-2.0-x\r\n");
  EXPECT_EQ(cl.Entries().back(), "INFO banner hunt desativado, direto ao SSH");
}

// Without a usable rule the default reply follows; only a non-empty rule
// list that matches nothing leaves an ERROR entry.
TEST(PayloadRules, DefaultReplyCases) {
  // A rule with no enabled key counts as off, an empty match fits nothing, and matching is
  // case-sensitive. A trailing comma or a timeout given as text discards the whole file, even
  // though its rule would have matched, so those cases behave like an empty list and leave no
  // ERROR entry.
  struct Case {
    const char* name;
    std::string rules;
    bool error_entry;
  } cases[] = {
      {"no enabled key", Rules(R"({"name":"a","match":"*"})"), true},
      {"nothing matches", Rules(R"({"name":"a","match":"CONNECT","enabled":true},{"name":"b","match":"","enabled":true})"), true},
      {"other letter case", Rules(R"({"name":"a","match":"host: cdn","enabled":true})"), true},
      {"empty list", Rules(""), false},
      {"broken file", R"({"pipeline":[{"name":"a","match":"*","enabled":true},]})", false},
      {"timeout as text", R"({"pipeline":[{"name":"a","match":"*","enabled":true,"timeout":"5"}]})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Client cl(c.rules);
    cl.Send(kPayload);
    EXPECT_EQ(cl.Recv(kDefault.size()), kDefault);
    cl.Send("SSH-2.0-x\r\n");
    EXPECT_EQ(cl.Replay(), "SSH-2.0-x\r\n");
    auto e = cl.Entries();
    bool has_error = std::find(e.begin(), e.end(), "ERROR sem handler para esta conexão") != e.end();
    EXPECT_EQ(has_error, c.error_entry);
  }
}

TEST(PayloadRulesText, Previews) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"HTTP/1.1 200 OK[crlf][crlf][split]HTTP/1.1 101 x", "Enviando 200 - HTTP/1.1 200 OK"},
      {"HTTP/1.1 200[crlf]", "Enviando 200"},
      {"HTTP/1.1[crlf]", "Enviando: HTTP/1.1"},
      {"hello\\r\\nworld", "Enviando: hello"},
      {"[crlf]abc", "Enviando: \r\nabc"},
      {"a[split]b", "Enviando: a | b"},
  };
  // The preview stops at the first line end and names the status code when the line has one. A
  // text that begins with a line end is shown with it, and a split marker becomes " | ".
  for (const auto& c : cases) EXPECT_EQ(ExtractResponsePreview(c.in), c.want) << c.in;
  std::string longline(150, 'x');
  EXPECT_EQ(ExtractResponsePreview(longline), "Enviando: " + std::string(100, 'x') + "...");
  // An escaped CR and LF in a row become one [CRLF] rather than two markers, and [split] is left
  // as it is.
  EXPECT_EQ(PreviewPayloadMarkers("a[crlf]b[lf]c[cr]d[tab]e\\r\\nf\\ng\\rh[split]"),
            "a[CRLF]b[LF]c[CR]d[TAB]e[CRLF]f[LF]g[CR]h[split]");
  // The status text holds both placeholders, so replacing one kind after the other would expand
  // the inserted text again; the expected result needs a single pass. The upper-case form is not a
  // placeholder.
  EXPECT_EQ(SubstituteStatus("{{status}}|%s|%%|%d|{{STATUS}}", "S %s {{status}}"),
            "S %s {{status}}|S %s {{status}}|%%|%d|{{STATUS}}");
}

}  // namespace
}  // namespace proxy

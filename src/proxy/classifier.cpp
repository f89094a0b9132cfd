/*
 * Works out what a newly connected client speaks and hands its stream on with the bytes that still
 * belong to the SSH side. HandleConn drives it: ReadHTTPHeader collects the opening text, then the
 * stream goes over at once as raw SSH, through the optional rules hook, or through a default 101
 * reply followed by DrainHTTPExchanges. ClassifierConn buffers input for all these steps. Where
 * the stream offers a descriptor to peek at, the buffered bytes also stay queued in the socket,
 * and pulled_ and taken_ count what was copied and what was really removed. The socket must
 * therefore be settled with KeepOnly before the hand-over.
 */
#include "proxy/classifier.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>

#include "config/config.hpp"
#include "internal/utils/address.hpp"

namespace proxy {

namespace {

using Duration = std::chrono::steady_clock::duration;

bool Contains(std::string_view hay, std::string_view needle) {
  return hay.find(needle) != std::string_view::npos;
}

// The search resumes after the inserted text, so a replacement is never scanned again. An empty
// `from` would match at every position and the loop would not end, hence the early return.
void ReplaceAll(std::string& s, std::string_view from, std::string_view to) {
  if (from.empty()) return;
  size_t pos = 0;
  while ((pos = s.find(from, pos)) != std::string::npos) {
    s.replace(pos, from.size(), to);
    pos += to.size();
  }
}

void Log(TunnelEnv& env, const char* tag, const std::string& ip, const std::string& msg,
         const std::string& details = "") {
  if (env.connlog) env.connlog(tag, ip, msg, details);
}

// Cancels the stream's pending operation when the timer (already set)
// fires; the flag says whether it did.
std::shared_ptr<bool> CancelOnExpiry(asio::steady_timer& timer, const std::shared_ptr<Stream>& stream) {
  // Shared with the handler, because a cancelled wait still runs its handler later, when the
  // caller may already have returned.
  auto fired = std::make_shared<bool>(false);
  timer.async_wait([fired, s = stream](const error_code& ec) {
    // Cancelling the timer ends a pending wait with an error, so a read that finished in time
    // leaves the stream alone.
    if (!ec) {
      *fired = true;
      s->Cancel();
    }
  });
  return fired;
}

}  // namespace

// host_ is derived from remote_ because the parameter has been moved from by then; this needs
// remote_ to be declared before host_.
ClassifierConn::ClassifierConn(std::shared_ptr<Stream> s, std::string remote)
    : stream_(std::move(s)), remote_(std::move(remote)), host_(utils::HostOf(remote_)) {
  // A negative descriptor makes Fill consume the stream; otherwise it only peeks.
  peek_fd_ = stream_->BeginPeeking();
}

// Leaves pulled_ and taken_ as they are, so KeepOnly has to follow with the replay's length.
// DropTaken would now see an empty buffer and remove the replay from the socket as well.
std::string ClassifierConn::TakeBuffered() {
  std::string out;
  out.swap(buf_);
  return out;
}

asio::awaitable<error_code> ClassifierConn::Fill(Duration timeout) {
  if (peek_fd_ >= 0) co_return co_await PeekFill(timeout);
  std::array<char, 4096> chunk;
  asio::steady_timer timer(stream_->Executor());
  timer.expires_after(timeout);
  auto fired = CancelOnExpiry(timer, stream_);
  IoResult r = co_await stream_->ReadSome(asio::buffer(chunk));
  timer.cancel();
  // Bytes are kept even when the read also reports an error, so callers look at the buffer as well
  // as the result.
  if (r.n > 0) buf_.append(chunk.data(), r.n);
  // A read cancelled by the timer ends in an error like any other; the flag turns it into
  // timed_out, which ReadHTTPHeader treats differently.
  if (r.ec && *fired) co_return asio::error::timed_out;
  co_return r.ec;
}

asio::awaitable<error_code> ClassifierConn::PeekFill(Duration timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  // Bytes still queued in the socket that buf_ has already received. With 300 pulled and 100
  // taken, seen is 200: the wait asks for 201 bytes, and a peek returning 250 adds the last 50.
  const std::size_t seen = pulled_ - taken_;
  // Readable only once more than the bytes already seen are there (or at
  // the end of the stream): the wait does not return at once for them.
  int lowat = static_cast<int>(seen + 1);
  setsockopt(peek_fd_, SOL_SOCKET, SO_RCVLOWAT, &lowat, sizeof lowat);
  // A peek starts at the head of the queue, so the buffer needs room for the seen bytes before up
  // to 4096 new ones.
  std::string tmp(seen + 4096, '\0');
  for (;;) {
    asio::steady_timer timer(stream_->Executor());
    // The same absolute end in each round, so wake-ups without new data do not extend the wait.
    timer.expires_at(end);
    auto fired = CancelOnExpiry(timer, stream_);
    error_code ec = co_await stream_->WaitReadable();
    timer.cancel();
    ssize_t n = ::recv(peek_fd_, tmp.data(), tmp.size(), MSG_PEEK | MSG_DONTWAIT);
    if (n > static_cast<ssize_t>(seen)) {
      buf_.append(tmp.data() + seen, n - seen);
      pulled_ += n - seen;
      co_return error_code{};
    }
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
      co_return error_code(errno, boost::system::system_category());
    if (*fired || std::chrono::steady_clock::now() >= end) co_return asio::error::timed_out;
    if (ec) co_return ec;
    // Nothing new: the peer's end (or an error), or a wake-up for bytes
    // already seen.
    pollfd p{peek_fd_, POLLRDHUP, 0};
    // While seen bytes stay queued, a peek at the end of the stream returns them again instead of
    // 0, so the hang-up has to be asked of poll.
    if (::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR))) co_return asio::error::eof;
  }
}

// `upto` is a position counted from the start of the stream, like pulled_ and taken_, not a number
// of bytes to remove.
void ClassifierConn::TakeFromSocket(std::size_t upto) {
  char scratch[4096];
  while (taken_ < upto) {
    // Already peeked, so the bytes are there: this never waits.
    ssize_t n = ::recv(peek_fd_, scratch, std::min(sizeof scratch, upto - taken_), MSG_DONTWAIT);
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      break;
    }
    taken_ += n;
  }
}

void ClassifierConn::DropTaken() {
  // The position of the first byte not yet consumed from buf_: with 500 pulled and 120 still
  // buffered, the socket is emptied up to 380 and next yields those 120. This holds only while
  // buf_ is consumed from the front.
  if (peek_fd_ >= 0) TakeFromSocket(pulled_ - buf_.size());
}

void ClassifierConn::KeepOnly(std::size_t replay_len) {
  if (peek_fd_ < 0) return;
  // The replay is taken to be the tail of what was pulled: 500 pulled and a replay of 150 removes
  // everything before position 350. A replay longer than pulled_ removes nothing.
  if (replay_len <= pulled_) TakeFromSocket(pulled_ - replay_len);
  int one = 1;
  // PeekFill's raised mark would otherwise keep the socket's next reader waiting until that many
  // bytes had queued up.
  setsockopt(peek_fd_, SOL_SOCKET, SO_RCVLOWAT, &one, sizeof one);
}

asio::awaitable<error_code> ClassifierConn::ReadUpTo(std::size_t max, Duration timeout,
                                                     std::string& out) {
  if (buf_.empty()) {
    error_code ec = co_await Fill(timeout);
    // An error that came along with data is passed over here and the data is delivered first.
    if (buf_.empty()) co_return ec ? ec : asio::error::eof;
  }
  std::size_t n = std::min(max, buf_.size());
  out.append(buf_, 0, n);
  buf_.erase(0, n);
  co_return error_code{};
}

asio::awaitable<error_code> ClassifierConn::Write(std::string_view data) {
  IoResult r = co_await stream_->WriteAll(asio::buffer(data.data(), data.size()));
  co_return r.ec;
}

// An empty `error` does not mean a complete header: a client that pauses for line_gap or closes
// after sending some text gets that text returned as it is. Bytes after the last line taken stay
// in the connection's buffer.
asio::awaitable<Header> ReadHTTPHeader(ClassifierConn& c, const ClassifierTimeouts& t,
                                       std::chrono::steady_clock::time_point deadline) {
  Header h;
  // One deadline for the whole header: lines trickling in never extend it.
  if (deadline == std::chrono::steady_clock::time_point{}) deadline = std::chrono::steady_clock::now() + t.header;
  auto left = [&] {
    auto d = deadline - std::chrono::steady_clock::now();
    return d > Duration::zero() ? d : Duration::zero();
  };
  std::string& buf = c.Buffered();
  for (;;) {
    // 1. One line, up to and including its line feed (or until an error).
    error_code ec;
    size_t lf;
    while ((lf = buf.find('\n')) == std::string::npos) {
      // The unfinished line counts too, so input without a line feed also meets the limit.
      if (h.text.size() + buf.size() > kMaxHeader) {
        h.error = "header muito grande";
        co_return h;
      }
      ec = co_await c.Fill(left());
      if (ec) break;
    }
    // After a failed read the unfinished line is taken as well, so a version line without its line
    // feed is still recognised below.
    size_t take = lf == std::string::npos ? buf.size() : lf + 1;
    h.text.append(buf, 0, take);
    buf.erase(0, take);
    // 2-4.
    if (h.text.size() > kMaxHeader) {
      h.error = "header muito grande";
      co_return h;
    }
    // Tested before completeness, so text holding both a full header and "SSH-" counts as SSH.
    if (Contains(h.text, "SSH-")) {
      h.raw_ssh = true;
      co_return h;
    }
    if (IsHTTPComplete(h.text)) co_return h;
    // 5.
    if (ec) {
      if (h.text.empty()) {
        h.error = ec.message();
      } else if (ec == asio::error::timed_out) {
        h.error = "header incompleto";  // the header's time is up
      }
      co_return h;
    }
    // 6. Nothing more buffered: wait a short while for the next line, never
    // past the header's deadline.
    if (buf.empty()) {
      const auto gap = std::min<Duration>(t.line_gap, left());
      error_code wait_ec = co_await c.Fill(gap);
      if (wait_ec || buf.empty()) {
        if (h.text.empty()) {
          h.error = "header vazio";
        } else if (left() <= Duration::zero()) {
          h.error = "header incompleto";
        }
        co_return h;
      }
    }
  }
}

// `status_line` is only the text after the code: "OK" gives "HTTP/1.1 101 OK".
std::string DefaultReply(const std::string& status_line) {
  return "HTTP/1.1 101 " + status_line + "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n";
}

// Answers further complete requests and returns what is left over: SSH bytes, an unfinished
// request or nothing. The five rounds count reads of at most 1024 bytes, not requests, so a
// 2500-byte request uses at least three.
asio::awaitable<std::string> DrainHTTPExchanges(ClassifierConn& c, const std::string& reply,
                                                const ClassifierTimeouts& t) {
  std::string acc;
  for (int i = 0; i < 5; ++i) {
    std::string got;
    error_code ec = co_await c.ReadUpTo(1024, t.drain, got);
    if (ec || got.empty()) break;
    acc += got;
    // Comes before the HTTP test, so a version line right behind a request is not cleared along
    // with it.
    if (Contains(acc, "SSH-")) break;
    if (LooksLikeHTTP(acc) && IsHTTPComplete(acc)) {
      (void)co_await c.Write(reply);
      acc.clear();
      // An answered request must leave the socket too, or its bytes would come before the replay.
      c.DropTaken();
    }
  }
  co_return acc;
}

bool LooksLikeHTTP(std::string_view b) {
  static constexpr std::string_view kPrefixes[] = {
      "GET ",      "POST ",      "PUT ",       "DELETE ", "HEAD ",     "OPTIONS ",   "PATCH ",
      "CONNECT ",  "TRACE ",     "BCOPY ",     "BDELETE ", "BMOVE ",   "BPROPFIND ", "BPROPPATCH ",
      "COPY ",     "LOCK ",      "MKCOL ",     "MOVE ",   "NOTIFY ",   "POLL ",      "PROPFIND ",
      "PROPPATCH ", "SEARCH ",   "SUBSCRIBE ", "UNLOCK ", "UNSUBSCRIBE ", "X-",      "HTTP/"};
  if (b.size() < 3) return false;
  for (auto p : kPrefixes)
    if (b.substr(0, p.size()) == p) return true;
  return false;
}

// Bare line feeds are accepted, but a mixed "\n\r\n" alone is not an end.
bool IsHTTPComplete(std::string_view b) { return Contains(b, "\r\n\r\n") || Contains(b, "\n\n"); }

// An empty pattern or "*" matches any non-empty input; anything else is a literal, case-sensitive
// substring.
bool IsPatternMatch(std::string_view b, std::string_view pattern) {
  if (pattern.empty() || pattern == "*") return !b.empty();
  return Contains(b, pattern);
}

// Leading line breaks are skipped: "\r\nGET / HTTP/1.1\r\n" gives "GET / HTTP/1.1". The cap of 120
// characters applies only to text without any line break.
std::string ExtractFirstLine(std::string_view s) {
  size_t i = s.find_first_of("\r\n");
  if (i == std::string_view::npos) return std::string(s.size() <= 120 ? s : s.substr(0, 120));
  if (i > 0) return std::string(s.substr(0, i));
  size_t start = s.find_first_not_of("\r\n");
  if (start == std::string_view::npos) return "";
  size_t end = s.find_first_of("\r\n", start);
  return std::string(s.substr(start, end == std::string_view::npos ? end : end - start));
}

// The backslash entries match a literal backslash and letter. Passes run in table order over the
// whole string; split markers are left in place for NeedsSplitSending.
std::string ProcessPayloadMarkers(std::string s) {
  static constexpr std::pair<std::string_view, std::string_view> kMarkers[] = {
      {"[crlf]", "\r\n"}, {"[CRLF]", "\r\n"}, {"[lf]", "\n"},    {"[LF]", "\n"},
      {"[cr]", "\r"},     {"[CR]", "\r"},     {"[tab]", "\t"},   {"[TAB]", "\t"},
      {"[netdata]", ""},  {"[raw]", ""},      {"\\r\\n", "\r\n"}, {"\\n", "\n"},
      {"\\r", "\r"},      {"\\t", "\t"}};
  for (const auto& [from, to] : kMarkers) ReplaceAll(s, from, to);
  return s;
}

bool NeedsSplitSending(std::string_view s) {
  return Contains(s, "[split]") || Contains(s, "[delay_split]");
}

asio::awaitable<void> HandleConn(std::shared_ptr<Stream> stream, std::string remote,
                                 std::shared_ptr<TunnelEnv> env, HandOverFn handover,
                                 ClassifierTimeouts t, ClassifierHooks hooks) {
  struct Closer {
    std::shared_ptr<Stream> s;
    // Runs on every way out, and the hand-over is awaited, so the stream is closed only after that
    // has finished.
    ~Closer() { s->Close(); }
  } closer{stream};
  ClassifierConn c(stream, remote);
  stream->Tune();
  // The replay: `before` followed by everything still buffered.
  auto replay = [&c](std::string before) {
    std::string out = std::move(before) + c.TakeBuffered();
    c.KeepOnly(out.size());
    return out;
  };

  auto advance = [&hooks](Progress p) {
    if (hooks.progress) hooks.progress(p);
  };
  // Counted from the accept time when one is given: accepted 3 s ago with a 10 s limit leaves 7 s.
  const auto header_deadline =
      (hooks.accepted == std::chrono::steady_clock::time_point{} ? std::chrono::steady_clock::now() : hooks.accepted) +
      t.header;
  Header h = co_await ReadHTTPHeader(c, t, header_deadline);
  if (!h.error.empty()) co_return;
  advance(h.raw_ssh ? Progress::kVersion : Progress::kHeader);

  if (h.raw_ssh) {
    Log(*env, "CONNECT", c.Host(), remote);
    Log(*env, "INFO", c.Host(), "SSH direto (SSL/TLS passthrough)");
    // Here the collected text is itself part of the SSH stream, so it is replayed in front of the
    // buffered bytes.
    std::string bytes = replay(std::move(h.text));
    co_await handover(stream, std::move(bytes), remote);
    co_return;
  }
  c.DropTaken();  // the header is never replayed from here on

  Log(*env, "CONNECT", c.Host(), remote);
  std::string first = ExtractFirstLine(h.text);
  if (!first.empty()) Log(*env, "REQUEST", c.Host(), first, h.text);

  if (env->rules) {
    std::optional<RuleOutcome> out = co_await env->rules(c, h.text);
    // No outcome means that no rule took the client, and the default reply below applies.
    if (out) {
      if (out->close) co_return;
      if (Contains(out->replay, "SSH-")) advance(Progress::kVersion);
      std::string bytes = replay(std::move(out->replay));
      co_await handover(stream, std::move(bytes), remote);
      co_return;
    }
  }

  // Default reply; the header itself is not replayed on this path.
  const std::string reply = DefaultReply(env->cfg->StatusLine);
  (void)co_await c.Write(reply);
  std::string rest = co_await DrainHTTPExchanges(c, reply, t);
  if (Contains(rest, "SSH-")) advance(Progress::kVersion);
  std::string bytes = replay(std::move(rest));
  co_await handover(stream, std::move(bytes), remote);
}

}  // namespace proxy

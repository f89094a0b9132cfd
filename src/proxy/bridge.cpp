#include "proxy/bridge.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <vector>

#include "proxy/classifier.hpp"

namespace proxy {

namespace {

using local_socket = asio::local::stream_protocol::socket;
// Each direction moves up to this much per write, so the session thread is
// woken once per chunk, not once per TLS record.
constexpr std::size_t kPumpBuf = 256 * 1024;

// Done signal between two coroutines on one executor.
struct Latch {
  explicit Latch(asio::any_io_executor ex) : timer(ex) { timer.expires_at(asio::steady_timer::time_point::max()); }
  void Set() {
    done = true;
    timer.cancel();
  }
  asio::awaitable<void> Wait() {
    while (!done) {
      error_code ec;
      co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
  }
  bool done = false;
  asio::steady_timer timer;
};

// Session side to client: everything the SSH server writes. When the session
// side ends, the client is closed: nothing more can be said to it.
asio::awaitable<void> PumpDown(std::shared_ptr<local_socket> pair, std::shared_ptr<Stream> client) {
  auto buf = std::make_unique_for_overwrite<char[]>(kPumpBuf);
  for (;;) {
    error_code ec;
    std::size_t n = co_await pair->async_read_some(asio::buffer(buf.get(), kPumpBuf),
                                                   asio::redirect_error(asio::use_awaitable, ec));
    if (n > 0) {
      IoResult w = co_await client->WriteAll(asio::buffer(buf.get(), n));
      if (w.ec) break;
    }
    if (ec) break;
  }
  client->Close();
  error_code ignored;
  pair->close(ignored);
}

// Client to session side: the replayed bytes, then the stream, through the
// version-line filter. Whatever a read leaves ready (the rest of a burst of
// TLS records) is gathered before the one write to the pair. The client's
// end of stream becomes a half-close.
asio::awaitable<void> PumpUp(std::shared_ptr<Stream> client, std::shared_ptr<local_socket> pair,
                             std::string replay) {
  VersionLineFilter filter;
  std::string out;
  auto forward = [&](std::string_view in) -> asio::awaitable<bool> {
    if (!filter.Done()) {
      out.clear();
      if (!filter.Feed(in, out)) co_return false;
      in = out;
    }
    if (in.empty()) co_return true;
    error_code ec;
    co_await asio::async_write(*pair, asio::buffer(in.data(), in.size()),
                               asio::redirect_error(asio::use_awaitable, ec));
    co_return !ec;
  };
  bool ok = co_await forward(replay);
  auto buf = std::make_unique_for_overwrite<char[]>(kPumpBuf);
  while (ok) {
    IoResult r = co_await client->ReadSome(asio::buffer(buf.get(), kPumpBuf));
    std::size_t have = r.n;
    while (!r.ec && have < kPumpBuf && client->ReadyBytes() > 0) {
      r = co_await client->ReadSome(asio::buffer(buf.get() + have, kPumpBuf - have));
      have += r.n;
    }
    if (have > 0) {
      ok = co_await forward(std::string_view(buf.get(), have));
      if (!ok) break;
    }
    if (r.ec) {
      if (r.ec == asio::error::eof) {
        error_code ignored;
        pair->shutdown(local_socket::shutdown_send, ignored);
        co_return;
      }
      break;
    }
  }
  // A broken client or a failed version exchange ends the session.
  error_code ignored;
  pair->close(ignored);
  client->Close();
}

}  // namespace

bool VersionLineFilter::Feed(std::string_view in, std::string& out) {
  std::size_t i = 0;
  while (!done_ && i < in.size()) {
    char ch = in[i++];
    line_.push_back(ch);
    ++consumed_;
    if (ch == '\n') {
      if (line_.rfind("SSH-", 0) == 0) {
        out += line_;
        done_ = true;
      }
      line_.clear();
    }
    if (!done_ && consumed_ > 255) return false;
  }
  out.append(in.substr(i));
  return true;
}

bool MakeSessionPair(int fds[2]) {
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return false;
  for (int i = 0; i < 2; ++i) {
    int size = 1 << 20;
    setsockopt(fds[i], SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    setsockopt(fds[i], SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  }
  return true;
}

asio::awaitable<void> RunBridge(std::shared_ptr<Stream> client, std::string replay, std::string remote,
                                StartSessionFn start) {
  int fds[2];
  if (!MakeSessionPair(fds)) co_return;
  auto ex = client->Executor();
  auto pair = std::make_shared<local_socket>(ex);
  error_code ec;
  pair->assign(asio::local::stream_protocol(), fds[0], ec);
  if (ec) {
    ::close(fds[0]);
    ::close(fds[1]);
    co_return;
  }
  start(fds[1], remote);

  auto latch = std::make_shared<Latch>(ex);
  asio::co_spawn(ex, PumpDown(pair, client), [latch](std::exception_ptr) { latch->Set(); });
  co_await PumpUp(client, pair, std::move(replay));
  co_await latch->Wait();
}

int TakeClientSocket(TcpStream& tcp) {
  int fd = tcp.Socket().native_handle();
  char head[256];
  ssize_t n = ::recv(fd, head, sizeof head, MSG_PEEK | MSG_DONTWAIT);
  if (n <= 0) return -1;
  VersionLineFilter filter;
  std::string from_version_line;
  if (!filter.Feed(std::string_view(head, n), from_version_line) || !filter.Done()) return -1;
  std::size_t drop = n - from_version_line.size();
  while (drop > 0) {
    ssize_t got = ::recv(fd, head, drop, MSG_DONTWAIT);  // peeked already: never waits
    if (got <= 0) {
      if (got < 0 && errno == EINTR) continue;
      return -1;
    }
    drop -= got;
  }
  return tcp.Release();
}

asio::awaitable<void> ServeClient(std::shared_ptr<Stream> stream, std::string remote,
                                  std::shared_ptr<TunnelEnv> env, PreLoginPermit permit) {
  // Handed over at most once; held here (and given back with this frame)
  // until then.
  auto held = std::make_shared<PreLoginPermit>(std::move(permit));
  HandOverFn handover = [env, held](std::shared_ptr<Stream> s, std::string replay,
                                    std::string rem) -> asio::awaitable<void> {
    if (auto conn = s->Detach()) {
      // TLS: one thread serves the connection from here on.
      StartSessionFn start = [env, held](int fd, std::string r) { StartSSH(fd, std::move(r), env, std::move(*held)); };
      RunDetachedBridge(std::move(conn), std::move(replay), std::move(rem), std::move(start));
      co_return;
    }
    if (s->Peeking()) {
      // Plain TCP: the replayed bytes are still unread in the socket.
      if (int fd = TakeClientSocket(static_cast<TcpStream&>(*s)); fd >= 0) {
        StartSSH(fd, std::move(rem), env, std::move(*held));
        co_return;
      }
      replay.clear();  // the bridge reads them from the socket itself
    }
    // A named function object, never a lambda converted in the call: g++ 12
    // destroys such a conversion temporary twice when it is the argument of
    // a coroutine inside co_await.
    StartSessionFn start = [env, held](int fd, std::string r) { StartSSH(fd, std::move(r), env, std::move(*held)); };
    co_await RunBridge(std::move(s), std::move(replay), std::move(rem), std::move(start));
  };
  // The header's time counts from accept; the gate learns the client's
  // progress until the hand-over.
  ClassifierHooks hooks;
  hooks.accepted = held->Since();
  hooks.progress = [held](Progress p) { held->Advance(p); };
  co_await HandleConn(std::move(stream), std::move(remote), std::move(env), std::move(handover), {}, std::move(hooks));
}

}  // namespace proxy

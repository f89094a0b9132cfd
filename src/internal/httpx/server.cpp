/*
 * Runs the HTTP server: Listen binds a port and starts one thread per I/O context, and Accept
 * spreads connections over those contexts. A Session drives one connection on its strand through
 * head, routing, body, handler and answer, then loops for the next request or closes. Handlers run
 * on a worker pool, or inline when the route asks for it and there is no body, and a
 * SessionExchange carries their results back to the strand. Impl holds the shared state: mu guards
 * the session set and the per-address counts, open_mu the right to post to the I/O threads.
 * Shutdown stops accepting, waits for sessions to end, cuts the rest at the deadline and joins the
 * threads.
 */
#include "internal/httpx/server.hpp"

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <ctime>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "internal/utils/address.hpp"
#include "internal/utils/clock_text.hpp"
#include "internal/utils/format.hpp"
#include "internal/utils/guard.hpp"
#include "internal/utils/log.hpp"
#include "internal/utils/worker_pool.hpp"

namespace httpx {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

class Session;

// The whole time a closing connection may spend in Drain, not a pause allowed between reads.
constexpr auto kLinger = std::chrono::milliseconds(500);

std::string HttpDate() { return utils::FormatUTCTime(std::time(nullptr), utils::kHttpDateFormat); }

// Fits system messages into the middle of an error text: "Address already in use" becomes "address
// already in use".
std::string LowerFirst(std::string s) {
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

std::string HostText(const asio::ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6()).to_string();
  return a.to_string();
}

Response InternalError() { return Response::Text(500, "Internal Server Error\n"); }

// Turns an exception into a 500 here because, on a worker, one that escaped would skip Complete
// and the client would get no answer. Exceptions not derived from std::exception give the same 500
// without a log line.
Response RunHandler(const Handler& handler, Request& req) {
  try {
    return handler(req);
  } catch (const std::exception& e) {
    utils::Logf("[http] handler: %s", utils::CutForLog(e.what(), utils::kLogErrorMax).c_str());
  } catch (...) {
  }
  return InternalError();
}

}  // namespace

// Shared state of one server: its I/O context and threads, the acceptor and
// the set of live connections. Connections hold it by shared_ptr; posts from
// worker threads go through Post, which refuses once the I/O threads are gone.
struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
  RouteHook hook;
  ServerOptions opts;
  // One I/O context per I/O thread: a connection stays on the context it was
  // accepted onto, so the threads never meet on one shared scheduler queue.
  // ioc also runs the acceptor; `extra` holds the others (made by Listen).
  asio::io_context ioc{1};
  std::vector<std::unique_ptr<asio::io_context>> extra;
  // Keep each context's run() from returning while it has no connection; StopThreads drops them to
  // let the threads finish.
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
  size_t next_context = 0;  // accept strand only
  asio::strand<asio::io_context::executor_type> accept_strand{asio::make_strand(ioc)};
  tcp::acceptor acceptor{accept_strand};
  asio::steady_timer accept_retry{accept_strand};
  std::vector<std::thread> threads;
  int port = 0;

  std::mutex mu;
  std::condition_variable cv;
  // Posts from worker threads take this for reading only, so answers
  // coming back from many workers never queue on one lock.
  std::shared_mutex open_mu;
  bool open = true;            // the I/O threads still run posted work (open_mu)
  // Set under mu before Shutdown collects the sessions, and read by Session::Start, so a
  // connection accepted meanwhile still learns that it must close.
  bool shutting_down = false;
  // Set by the first Shutdown. A later call, such as the one from ~Server, returns Ok at once
  // without waiting.
  bool stopped = false;
  // Not owning: a Session adds itself when constructed and removes itself when destroyed. Shutdown
  // must turn a pointer into a shared_ptr under mu before using it.
  std::unordered_set<Session*> sessions;
  // Requests being read (head or body), per client address (mu).
  std::unordered_map<std::string, int> reading;

  ~Impl() { StopThreads(); }

  template <class Executor, class Fn>
  bool Post(const Executor& ex, Fn&& fn) {
    // The lock is held across the check and the post, so StopThreads cannot close the gate between
    // them and leave work queued on a context that no longer runs.
    std::shared_lock lock(open_mu);
    if (!open) return false;
    asio::post(ex, std::forward<Fn>(fn));
    return true;
  }

  void Accept();
  void StopThreads();
  utils::Status Shutdown(utils::Deadline deadline);
};

namespace {

// The worker-side view of one request on a connection.
class SessionExchange : public detail::Exchange {
 public:
  SessionExchange(std::shared_ptr<Server::Impl> srv, std::shared_ptr<Session> session, bool has_body)
      : srv_(std::move(srv)), session_(std::move(session)), has_body_(has_body) {}

  utils::Result<std::string> ReadBody() override;
  void AnswerAt(Clock::time_point at, Response fallback) override;

  // Called on the connection's strand when the body read ends.
  void FinishBody(utils::Result<std::string> result) {
    std::lock_guard lock(mu_);
    body_ = std::move(result);
  }
  // Called on the worker when the handler returned.
  void Complete(Response resp);

 private:
  std::shared_ptr<Server::Impl> srv_;  // declared first: outlives session_
  std::shared_ptr<Session> session_;   // released by Complete
  bool has_body_;
  // Guards session_ and body_, which are touched from both the worker and the connection's strand.
  std::mutex mu_;
  std::optional<utils::Result<std::string>> body_;
};

// One connection and the request it is serving. Its steps run on the connection's strand, so the
// flags need no lock. Pending operations and the exchange of a pooled request hold shared_ptrs to
// it, and it ends when the last of them is gone. The last one may be dropped on a worker, so the
// destructor must take mu itself and must not run while the caller holds it.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(std::shared_ptr<Server::Impl> srv, tcp::socket socket)
      : srv_(std::move(srv)), stream_(std::move(socket)), answer_timer_(stream_.get_executor()) {
    std::lock_guard lock(srv_->mu);
    srv_->sessions.insert(this);
  }
  ~Session() {
    // Before taking mu below, because LeaveReading locks the same mutex. It gives back the count
    // of a connection that ended while its request was still being read.
    LeaveReading();
    std::lock_guard lock(srv_->mu);
    srv_->sessions.erase(this);
    // Wakes Shutdown, which waits for the session set to become empty.
    srv_->cv.notify_all();
  }

  auto Executor() { return stream_.get_executor(); }

  void Start() {
    {
      std::lock_guard lock(srv_->mu);
      if (srv_->shutting_down) closing_after_ = true;
    }
    beast::error_code ec;
    auto ep = stream_.socket().remote_endpoint(ec);
    if (!ec) {
      remote_ip_ = HostText(ep.address());
      bool v6 = remote_ip_.find(':') != std::string::npos;
      remote_addr_ = (v6 ? "[" + remote_ip_ + "]" : remote_ip_) + ":" + std::to_string(ep.port());
    }
    WaitForRequest();
  }

  // Server shutdown: idle connections close now, busy ones after their answer.
  void OnShutdown() {
    // Send reads this flag when it builds the next answer, which is how a busy connection comes to
    // close after it.
    closing_after_ = true;
    if (idle_) Close();
  }

  void ForceClose() {
    // Tells a handler that watches req.stop to give up. Closing the socket then fails the pending
    // operations, whose callbacks release their references to the session.
    stop_.request_stop();
    answer_timer_.cancel();
    closed_ = true;
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream_.close();
  }

  void StartAnswerTimer(Clock::time_point at, Response fallback);
  void OnHandlerDone(Response resp);

 private:
  void WaitForRequest();
  void ReadHead();
  void OnHead(beast::error_code ec);
  void Dispatch();
  void RunOnPool();
  void StartBodyRead();
  void BodyRead(utils::Result<std::string> body);
  bool EnterReading(const std::string& client);
  bool ForwardingPeer() const;
  void LeaveReading();
  void ReadBodyNow();
  void OnBody(beast::error_code ec);
  void Send(Response resp);
  void SendError(int status, const std::string& text);
  void OnWrite(beast::error_code ec, bool close);
  void Close();
  void Drain();

  // Declared first and so destroyed last: the stream and the timer below belong to an I/O context
  // that Impl owns.
  std::shared_ptr<Server::Impl> srv_;
  beast::tcp_stream stream_;
  // Kept across requests, since a read may bring in the start of the next request along with the
  // current one.
  beast::flat_buffer buffer_;
  asio::steady_timer answer_timer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  std::unique_ptr<Request> request_;
  std::shared_ptr<SessionExchange> exchange_;
  std::shared_ptr<http::response<http::string_body>> res_;
  std::array<char, 4096> drain_buf_{};
  Route route_;
  // Used for the whole connection and not renewed per request. That works because each place that
  // requests a stop also ends the connection.
  std::stop_source stop_;
  // One fixed moment for head and body together, so a client that sends a byte at a time cannot
  // push it back.
  Clock::time_point read_deadline_;
  std::string remote_ip_, remote_addr_;
  bool first_ = true;
  bool idle_ = true;
  // Set by whichever comes first, the handler's answer or the time-out, so that one request gets
  // one answer.
  bool answered_ = false;
  bool closing_after_ = false;
  // Set when the body was refused or cut short. The position in the byte stream is then unknown,
  // so Send must close the connection.
  bool body_broken_ = false;
  bool closed_ = false;
  bool reading_ = false;  // counted in the server's requests being read per address
  std::string reading_key_;  // the address it is counted for
};

utils::Result<std::string> SessionExchange::ReadBody() {
  if (!has_body_) return std::string();
  // The I/O side read the body (or refused it) before the handler started.
  std::lock_guard lock(mu_);
  if (!body_) return utils::Error("http: body not read");
  // Returns a copy; Request::Body caches it, so this is normally reached once per request.
  return *body_;
}

void SessionExchange::AnswerAt(Clock::time_point at, Response fallback) {
  // The session is copied under the lock but used and released outside it. It is null for an
  // inline handler, and after Complete, and then no timer is set.
  std::shared_ptr<Session> s;
  {
    std::lock_guard lock(mu_);
    s = session_;
  }
  if (!s) return;
  srv_->Post(s->Executor(), [s, at, fb = std::move(fallback)]() mutable { s->StartAnswerTimer(at, std::move(fb)); });
}

void SessionExchange::Complete(Response resp) {
  std::shared_ptr<Session> s;
  {
    std::lock_guard lock(mu_);
    // Moving the pointer out breaks the cycle in which the session owns the exchange and the
    // exchange the session. It also turns a second call into a no-op.
    s = std::move(session_);
  }
  if (!s) return;
  // Taken before s is moved into the callback, because the order in which the arguments of Post
  // are evaluated is not fixed.
  auto ex = s->Executor();
  srv_->Post(ex, [s = std::move(s), r = std::move(resp)]() mutable { s->OnHandlerDone(std::move(r)); });
}

void Session::WaitForRequest() {
  idle_ = true;
  if (closing_after_) return Close();
  // Bytes left from the previous read already belong to the next request. Waiting for the socket
  // here could stall a client that has sent everything and now waits for its answer.
  if (buffer_.size() > 0) return ReadHead();
  // A new connection gets the read time-out for its first bytes; one kept alive between requests
  // gets the idle time-out.
  stream_.expires_after(first_ ? srv_->opts.read_timeout : srv_->opts.idle_timeout);
  stream_.async_read_some(buffer_.prepare(8192), [self = shared_from_this()](beast::error_code ec, size_t n) {
    if (ec) return self->Close();
    self->buffer_.commit(n);
    self->ReadHead();
  });
}

void Session::ReadHead() {
  idle_ = false;
  answered_ = false;
  body_broken_ = false;
  // Before anything of the request is looked at: one address may have only
  // so many requests on their way in at once.
  // A proxy's requests count for the client it names, once the head says.
  if (!ForwardingPeer() && !EnterReading(utils::AddressKey(remote_ip_))) return SendError(429, "429 Too Many Requests");
  read_deadline_ = Clock::now() + srv_->opts.read_timeout;
  parser_.emplace();
  parser_->header_limit(static_cast<std::uint32_t>(std::min(srv_->opts.header_limit, kMaxHeaderBlock)));
  // The route decides the body limit once the head is known (ReadBodyNow).
  parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
  // Replaces the time-out set while waiting for the first bytes.
  stream_.expires_at(read_deadline_);
  http::async_read_header(stream_, buffer_, *parser_,
                          [self = shared_from_this()](beast::error_code ec, size_t) { self->OnHead(ec); });
}

void Session::OnHead(beast::error_code ec) {
  if (ec == http::error::header_limit) return SendError(431, "431 Request Header Fields Too Large");
  // The client left or ran out of time, so there is nobody to answer; other parse errors get a
  // 400.
  if (ec == http::error::end_of_stream || ec == beast::error::timeout || ec == asio::error::operation_aborted ||
      ec == asio::error::connection_reset || ec == asio::error::eof)
    return Close();
  if (ec) return SendError(400, "400 Bad Request");

  auto& msg = parser_->get();
  auto req = std::make_unique<Request>();
  req->received = Clock::now();  // every budget of the request counts from here
  req->method = std::string(msg.method_string());
  req->target = std::string(msg.target());
  req->version = msg.version();
  std::string_view t = req->target;
  if (t.rfind("http://", 0) == 0 || t.rfind("https://", 0) == 0) {
    auto slash = t.find('/', t.find("//") + 2);
    t = slash == std::string_view::npos ? std::string_view("/") : t.substr(slash);
  }
  auto q = t.find('?');
  std::string_view raw_path = t.substr(0, q);
  if (q != std::string_view::npos) req->raw_query = std::string(t.substr(q + 1));
  auto path = Unescape(raw_path, false);
  // The path must decode and start with a slash. The one exception is "*", the target HTTP defines
  // for OPTIONS on the server as a whole.
  if (!path || ((path->empty() || (*path)[0] != '/') && *path != "*")) return SendError(400, "400 Bad Request");
  req->path = std::move(*path);
  // Add and not Set, so repeated fields such as several Cookie lines are kept in order.
  for (const auto& f : msg) req->headers.Add(std::string(f.name_string()), std::string(f.value()));
  req->remote_addr = remote_addr_;
  req->remote_ip = remote_ip_;
  req->stop = stop_.get_token();
  // Comes after the headers and remote address are filled in, since client_of is given the request
  // to find the client. A direct peer was already counted in ReadHead.
  if (ForwardingPeer() && !EnterReading(utils::AddressKey(srv_->opts.client_of(*req)))) return SendError(429, "429 Too Many Requests");
  request_ = std::move(req);
  Dispatch();
}

void Session::Dispatch() {
  try {
    route_ = srv_->hook(*request_);
  } catch (const std::exception& e) {
    utils::Logf("[http] route: %s", utils::CutForLog(e.what(), utils::kLogErrorMax).c_str());
    // An empty route has no handler, so the line after the catch gives it one that answers 500.
    route_ = Route{};
  }
  if (!route_.handler) route_.handler = [](Request&) { return InternalError(); };
  // After the head alone the parser is done only when no body follows.
  bool has_body = !parser_->is_done();
  // Without a body the request is completely read, so its count is given back before the handler
  // runs. With one, BodyRead does it.
  if (!has_body) LeaveReading();
  if (route_.run_inline && !has_body) {
    // On this strand, now: the exchange has no session to call back (no body
    // to read, and no time-out can fire while the handler runs here).
    exchange_ = std::make_shared<SessionExchange>(srv_, nullptr, false);
    request_->exchange = exchange_;
    return OnHandlerDone(RunHandler(route_.handler, *request_));
  }
  // From here the exchange holds the session, and so the request, until the handler's result goes
  // through Complete.
  exchange_ = std::make_shared<SessionExchange>(srv_, shared_from_this(), has_body);
  request_->exchange = exchange_;
  // The body (within the route's cap) is read here, before a worker takes
  // the request: a slow sender holds a connection and a timer, no worker.
  if (has_body) return StartBodyRead();
  RunOnPool();
}

void Session::RunOnPool() {
  auto ex = exchange_;
  // A plain pointer is enough: the captured exchange keeps the session alive until Complete, and
  // request_ is not reset while the handler runs.
  Request* req = request_.get();
  Handler handler = route_.handler;
  utils::WorkerPool& pool = route_.pool ? *route_.pool : utils::WorkerPool::Shared();
  pool.Post(route_.fair, [ex, req, handler = std::move(handler)] { ex->Complete(RunHandler(handler, *req)); });
}

// The body's outcome is known: the handler may run.
void Session::BodyRead(utils::Result<std::string> body) {
  LeaveReading();
  // The outcome must be stored before the handler is queued, or ReadBody could find nothing. A
  // failed read still runs the handler, which sees the error from Request::Body and chooses the
  // answer.
  exchange_->FinishBody(std::move(body));
  RunOnPool();
}

bool Session::ForwardingPeer() const {
  // Both callbacks must be set. Without client_of there is no way to name the client, so the peer
  // is counted under its own address.
  return srv_->opts.forwards && srv_->opts.client_of && srv_->opts.forwards(remote_ip_);
}

bool Session::EnterReading(const std::string& client) {
  // At most one count is held per connection, so a repeated call changes nothing.
  if (reading_) return true;
  std::lock_guard lock(srv_->mu);
  // The lookup creates a zero entry for a new address. With a limit of 2, the third request at
  // once finds n at 2 and is refused without changing the count; with a limit of 0, the fresh
  // entry is removed again.
  int& n = srv_->reading[client];
  if (n >= srv_->opts.max_reading_per_address) {
    if (n == 0) srv_->reading.erase(client);
    return false;
  }
  ++n;
  reading_ = true;
  reading_key_ = client;
  return true;
}

void Session::LeaveReading() {
  if (!reading_) return;
  // Cleared first so that a second call, such as the one in the destructor, does not subtract
  // twice.
  reading_ = false;
  std::lock_guard lock(srv_->mu);
  // Uses the key that was counted, which for a forwarding peer is the client's and not remote_ip_.
  // Dropping entries that reach zero keeps the map to addresses with a request on its way in.
  auto it = srv_->reading.find(reading_key_);
  if (it != srv_->reading.end() && --it->second <= 0) srv_->reading.erase(it);
}

void Session::StartBodyRead() {
  if (closed_) return BodyRead(utils::Error("http: connection closed"));
  if (parser_->is_done()) return BodyRead(std::string(parser_->get().body()));
  if (EqualFold(request_->headers.Get("Expect"), "100-continue")) {
    // Static because the asynchronous write only refers to the text, which must outlive this call.
    static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    stream_.expires_at(read_deadline_);
    asio::async_write(stream_, asio::buffer(kContinue), [self = shared_from_this()](beast::error_code ec, size_t) {
      if (ec) {
        self->body_broken_ = true;
        return self->BodyRead(utils::Error("http: " + ec.message()));
      }
      self->ReadBodyNow();
    });
    return;
  }
  ReadBodyNow();
}

void Session::ReadBodyNow() {
  auto declared = parser_->content_length();
  // A declared length over the route's cap is refused without reading. With a cap of 1000, a
  // declared 1001 stops here, while 1000 is read. A chunked body declares no length and is caught
  // by the parser's own limit below.
  if (declared && *declared > route_.body_limit) {
    body_broken_ = true;
    return BodyRead(utils::Error("http: request body too large"));
  }
  parser_->body_limit(route_.body_limit);
  stream_.expires_at(read_deadline_);
  http::async_read(stream_, buffer_, *parser_,
                   [self = shared_from_this()](beast::error_code ec, size_t) { self->OnBody(ec); });
}

void Session::OnBody(beast::error_code ec) {
  if (ec == http::error::body_limit) {
    body_broken_ = true;
    return BodyRead(utils::Error("http: request body too large"));
  }
  if (ec) {
    body_broken_ = true;
    return BodyRead(utils::Error("http: reading body: " + ec.message()));
  }
  BodyRead(std::move(parser_->get().body()));
}

void Session::StartAnswerTimer(Clock::time_point at, Response fallback) {
  // The post from the worker may arrive after the connection closed, and then no timer may be
  // started.
  if (answered_ || closed_) return;
  answer_timer_.expires_at(at);
  answer_timer_.async_wait([self = shared_from_this(), fb = std::move(fallback)](beast::error_code ec) mutable {
    // Cancelling does not recall an expiry that is already queued, so the flags are checked as
    // well as the error.
    if (ec || self->answered_ || self->closed_) return;
    self->answered_ = true;
    self->stop_.request_stop();
    // More than a courtesy: the handler may still be using the request on its worker. Closing
    // makes OnWrite return before it resets request_ and reads another.
    fb.close = true;
    self->Send(std::move(fb));
  });
}

void Session::OnHandlerDone(Response resp) {
  // Cancelled before the answer is sent so the timer does not hold the session through the write.
  answer_timer_.cancel();
  if (answered_) return;  // the time-out answer went out instead
  answered_ = true;
  if (closed_) return;
  Send(std::move(resp));
}

void Session::Send(Response resp) {
  auto res = std::make_shared<http::response<http::string_body>>();
  // SendError drops the request before coming here, so its answers go out as HTTP/1.1.
  res->version(request_ ? request_->version : 11);
  res->result(static_cast<unsigned>(resp.status));
  // Beast marks codes it does not know this way; StatusText then supplies the phrase, or none.
  if (http::obsolete_reason(static_cast<http::status>(resp.status)) == "<unknown-status>") {
    res->reason(StatusText(resp.status));
  }
  // insert and not set, so repeated names such as several Set-Cookie fields all reach the client.
  for (const auto& [name, value] : resp.headers.Fields()) res->insert(name, value);
  if (!resp.headers.Has("Date")) res->set(http::field::date, HttpDate());
  if (!resp.headers.Has("Content-Type") && !resp.body.empty())
    res->set(http::field::content_type, "text/plain; charset=utf-8");
  // Besides an explicit wish to close, the connection ends when the body was not read to its end,
  // since the leftover bytes would be taken for the next request's head, and when the client asked
  // not to keep it alive.
  bool close = resp.close || closing_after_ || body_broken_ || !request_ || !parser_ || !parser_->is_done() ||
               !parser_->get().keep_alive();
  bool head = request_ && request_->method == "HEAD";
  res->keep_alive(!close);
  if (head) {
    // An answer to HEAD states the length the body would have but carries none of it;
    // prepare_payload would reset the length to that of the empty body.
    res->content_length(resp.body.size());
  } else {
    res->body() = std::move(resp.body);
    res->prepare_payload();
  }
  // The write below refers to this message, so it is held in the session until OnWrite.
  res_ = res;
  stream_.expires_after(srv_->opts.write_timeout);
  http::async_write(stream_, *res_, [self = shared_from_this(), close](beast::error_code ec, size_t) {
    self->OnWrite(ec, close);
  });
}

void Session::SendError(int status, const std::string& text) {
  request_.reset();
  Response r = Response::Text(status, text);
  r.close = true;
  Send(std::move(r));
}

void Session::OnWrite(beast::error_code ec, bool close) {
  res_.reset();
  if (ec) return ForceClose();
  if (close) return Close();
  // The handler has returned: nothing else refers to the request now.
  exchange_.reset();
  request_.reset();
  // Later waits use the idle time-out.
  first_ = false;
  WaitForRequest();
}

// Close ends the connection politely: half-close, then discard what the
// client still sends for a short while, so unread request bytes do not turn
// the close into a reset that would destroy the answer in flight.
void Session::Close() {
  if (closed_) return;
  closed_ = true;
  answer_timer_.cancel();
  beast::error_code ec;
  stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
  // When the half-close fails the peer is already gone, and there is nothing to linger for.
  if (ec) return stream_.close();
  stream_.expires_after(kLinger);
  Drain();
}

void Session::Drain() {
  // Loops until the client closes or the time set in Close runs out. That time is not renewed
  // here, so a client that keeps sending cannot hold the connection open.
  stream_.async_read_some(asio::buffer(drain_buf_), [self = shared_from_this()](beast::error_code ec, size_t) {
    if (ec) return self->stream_.close();
    self->Drain();
  });
}

}  // namespace

void Server::Impl::Accept() {
  // Takes the contexts in turn: with three in extra, k runs 0, 1, 2, 3 and back to 0, where 0
  // stands for ioc and k for extra[k - 1].
  size_t k = next_context++ % (extra.size() + 1);
  asio::io_context& ctx = k == 0 ? ioc : *extra[k - 1];
  // The new socket gets a strand on the chosen context, and everything its session does runs
  // there, while this callback stays on the accept strand.
  acceptor.async_accept(asio::make_strand(ctx), [self = shared_from_this()](beast::error_code ec, tcp::socket s) {
    if (ec == asio::error::operation_aborted || !self->acceptor.is_open()) return;
    if (ec) {
      // Out of descriptors and the like: try again shortly.
      self->accept_retry.expires_after(std::chrono::milliseconds(50));
      self->accept_retry.async_wait([self](beast::error_code e) {
        if (!e) self->Accept();
      });
      return;
    }
    auto session = std::make_shared<Session>(self, std::move(s));
    asio::dispatch(session->Executor(), [session] { session->Start(); });
    self->Accept();
  });
}

// Must not be called from an I/O thread, since it joins them all. A second call finds no threads
// and returns.
void Server::Impl::StopThreads() {
  {
    // Waits for posts in progress, so work that was let in is queued before the guards go and
    // still runs. Later posts are refused.
    std::unique_lock lock(open_mu);
    open = false;
  }
  // With the guards gone, run() returns once the remaining work on its context is done.
  guards.clear();
  for (auto& t : threads) {
    if (t.joinable()) t.join();
  }
  threads.clear();
}

utils::Status Server::Impl::Shutdown(utils::Deadline deadline) {
  {
    std::lock_guard lock(mu);
    if (stopped) return utils::Status::Ok();
    stopped = true;
    shutting_down = true;
  }
  // The acceptor may only be touched on its strand, so closing it is posted there and not done
  // here.
  asio::post(accept_strand, [self = shared_from_this()] {
    beast::error_code ec;
    self->acceptor.close(ec);
    self->accept_retry.cancel();
  });
  // Take references under the lock, post and drop them outside it: the last
  // reference may be ours, and ~Session takes the same lock.
  auto each = [this](void (Session::*fn)()) {
    std::vector<std::shared_ptr<Session>> live;
    {
      std::lock_guard lock(mu);
      for (Session* s : sessions) {
        // The lock fails for a session whose last reference is already gone and whose destructor
        // is waiting for mu; it is left out and removes itself.
        if (auto sp = s->weak_from_this().lock()) live.push_back(std::move(sp));
      }
    }
    for (auto& sp : live) asio::post(sp->Executor(), [sp, fn] { (sp.get()->*fn)(); });
  };
  each(&Session::OnShutdown);
  bool cut = false;
  {
    std::unique_lock lock(mu);
    // A session stays in the set while a pooled handler runs, because the exchange holds it, so
    // this waits for handlers as well as for connections.
    auto done = [this] { return sessions.empty(); };
    if (deadline.IsNever()) {
      cv.wait(lock, done);
    } else {
      cut = !cv.wait_until(lock, deadline.At(), done);
    }
  }
  // After the deadline the sockets are closed under the remaining sessions. A handler still on a
  // worker is not waited for; once the gate in StopThreads is shut, its Complete is refused.
  if (cut) each(&Session::ForceClose);
  StopThreads();
  if (cut) return utils::Error("http: shutdown: deadline exceeded");
  return utils::Status::Ok();
}

namespace {
// Makes a fixed handler look like a router: each request gets the same handler and body limit.
RouteHook HookFor(Handler h, size_t limit) {
  return [h = std::move(h), limit](const Request&) { return Route{h, limit}; };
}
}  // namespace

Server::Server(RouteHook hook, ServerOptions opts) : impl_(std::make_shared<Impl>()) {
  impl_->hook = std::move(hook);
  impl_->opts = opts;
}

Server::Server(Handler handler, ServerOptions opts) : Server(HookFor(std::move(handler), opts.body_limit), opts) {}

Server::~Server() {
  // A deadline of now gives open connections no time to finish. Owners who want a graceful end
  // call Shutdown first, which turns this into a no-op.
  auto st = impl_->Shutdown(utils::Deadline::In(std::chrono::seconds(0)));
  (void)st;
}

int Server::Port() const { return impl_->port; }

utils::Status Server::Shutdown(utils::Deadline deadline) { return impl_->Shutdown(deadline); }

utils::Status Server::Listen(const std::string& addr) {
  auto fail = [&](const std::string& op, const std::string& why) {
    return utils::Error(utils::Format("listen tcp %s: %s%s", addr.c_str(), op.c_str(), why.c_str()));
  };
  if (addr.find(':') == std::string::npos) return fail("", "missing port in address");
  auto [host, port_text] = utils::SplitHostPort(addr);
  char* end = nullptr;
  long port = std::strtol(port_text.c_str(), &end, 10);
  // end must reach the end of the text, so "80x" is refused and not read as 80. Port 0 is allowed
  // and lets the system choose.
  if (port_text.empty() || *end != '\0' || port < 0 || port > 65535) return fail("", "invalid port " + port_text);

  beast::error_code ec;
  std::vector<tcp::endpoint> candidates;
  if (host.empty()) {
    // The IPv6 socket comes first because, with v6_only off, it can serve IPv4 clients too. The
    // IPv4 one is tried when an IPv6 socket cannot be opened.
    candidates.emplace_back(asio::ip::address_v6::any(), static_cast<unsigned short>(port));
    candidates.emplace_back(asio::ip::address_v4::any(), static_cast<unsigned short>(port));
  } else {
    // Only literal addresses and "localhost" are accepted; no name lookup takes place.
    auto a = asio::ip::make_address(host == "localhost" ? "127.0.0.1" : host, ec);
    if (ec) return fail("", "lookup " + host + ": no such host");
    candidates.emplace_back(a, static_cast<unsigned short>(port));
  }

  auto& acc = impl_->acceptor;
  std::string last;
  for (const auto& ep : candidates) {
    if (acc.is_open()) acc.close(ec);
    acc.open(ep.protocol(), ec);
    if (ec) {
      last = "socket: " + LowerFirst(ec.message());
      continue;
    }
    if (ep.protocol() == tcp::v6()) acc.set_option(asio::ip::v6_only(false), ec);
    acc.set_option(asio::socket_base::reuse_address(true), ec);
    acc.bind(ep, ec);
    // A failed bind ends Listen at once; only a failure to open the socket moves on to the next
    // candidate.
    if (ec) return fail("bind: ", LowerFirst(ec.message()));
    acc.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return fail("listen: ", LowerFirst(ec.message()));
    // Read back from the socket so that Port gives the real number when 0 was asked for.
    impl_->port = acc.local_endpoint().port();
    int n = impl_->opts.io_threads;
    // hardware_concurrency may return 0 when it cannot tell, and the next line raises that to 1.
    if (n <= 0) n = static_cast<int>(std::thread::hardware_concurrency());
    n = std::max(1, n);
    impl_->guards.push_back(asio::make_work_guard(impl_->ioc));
    for (int i = 1; i < n; ++i) {
      impl_->extra.push_back(std::make_unique<asio::io_context>(1));
      impl_->guards.push_back(asio::make_work_guard(*impl_->extra.back()));
    }
    // The extra contexts must be complete by now, since Accept divides by their number. No I/O
    // thread runs yet, so using next_context here meets no other thread.
    impl_->Accept();
    impl_->threads.emplace_back([impl = impl_.get()] { utils::RunGuarded("http", [impl] { impl->ioc.run(); }); });
    for (auto& ctx : impl_->extra)
      impl_->threads.emplace_back([c = ctx.get()] { utils::RunGuarded("http", [c] { c->run(); }); });
    return utils::Status::Ok();
  }
  // Reached when no candidate's socket could be opened; last holds the error of the final one
  // tried.
  return fail("", last);
}

}  // namespace httpx

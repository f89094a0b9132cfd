/*
 * Serves HTTP/1.1 over TLS 1.3 with coroutines on one io thread, while route handlers run on the
 * shared worker pool. Handle fills the route table and Listen then loads the certificates, binds
 * the port and starts the accept loop, which spawns one Serve per connection. Serve does the
 * handshake, notes the peer's certificate name, and repeats reading a head, choosing a route,
 * reading the body, running the handler and writing the answer. Close, also run by the destructor,
 * requests a stop for handlers, closes the sockets on the io thread and joins it; the mutex guards
 * the connection set and the closed flag between them.
 */
#include "internal/cluster/tls_server.hpp"

#include <array>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <openssl/ssl.h>

#include "internal/cluster/ossl.hpp"
#include "internal/utils/address.hpp"
#include "internal/utils/format.hpp"
#include "internal/utils/guard.hpp"
#include "internal/utils/log.hpp"
#include "internal/utils/worker_pool.hpp"

namespace cluster {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

namespace {
// Serve stores the verified certificate name in the request's values under this key, and PeerCN
// reads it back.
constexpr char kPeerKey[] = "cluster.peer_cn";

// A route's limit applies to the body alone; the default of 64 * 1024 is 65536 bytes.
struct RouteEntry {
  httpx::Handler handler;
  size_t body_limit = 64 * 1024;
};

httpx::Response Plain(int status, std::string text) { return httpx::Response::Text(status, std::move(text)); }

}  // namespace

// Gives nullopt when the connection had no verified certificate. The cast expects exactly a
// std::string, the type Serve stores; another type under the key would throw.
std::optional<std::string> PeerCN(const httpx::Request& req) {
  auto it = req.values.find(kPeerKey);
  if (it == req.values.end()) return std::nullopt;
  return std::any_cast<std::string>(it->second);
}

// Shared ownership lets the coroutines hold the state for as long as they run, even while
// suspended.
struct TLSServer::Impl : std::enable_shared_from_this<TLSServer::Impl> {
  TLSServerOptions opts;
  asio::io_context ioc;
  // Empty until Listen builds it; Serve dereferences it without a test, which holds because
  // connections are accepted only after that.
  std::optional<ssl::context> ctx;
  tcp::acceptor acceptor{ioc};
  std::vector<std::thread> threads;
  // No lock guards the routes and paths, which Serve reads on the io thread, so Handle has to be
  // called before Listen.
  std::map<std::string, RouteEntry> routes;  // "METHOD path"
  // Paths without their method, so a known path with the wrong method gets 405 instead of 404.
  std::set<std::string> paths;
  int port = 0;
  std::mutex mu;
  std::stop_source stopping;  // requested by Close: handlers give up
  bool closed = false;
  // Weak references, so the set does not keep a finished connection open; ordering by owner lets
  // an entry be found and erased even when its stream is gone.
  std::set<std::weak_ptr<beast::tcp_stream>, std::owner_less<>> conns;

  asio::awaitable<void> Accept();
  asio::awaitable<void> Serve(tcp::socket sock);
  asio::awaitable<httpx::Response> RunHandler(const RouteEntry& r, httpx::Request req);
  void Close();
};

namespace {
// A head that arrived but does not parse (as opposed to a closed, reset or
// timed-out connection): it gets a 400 before the close.
bool IsParseError(const beast::error_code& ec) {
  // The size-limit errors share this category and would pass as syntax errors too, so callers must
  // test header_limit and body_limit first.
  return ec.category() == make_error_code(http::error::bad_method).category() && ec != http::error::end_of_stream &&
         ec != http::error::partial_message;
}
}  // namespace

// The handler runs on the worker pool; the coroutine resumes on its own
// executor when the answer is ready.
asio::awaitable<httpx::Response> TLSServer::Impl::RunHandler(const RouteEntry& r, httpx::Request req) {
  auto handler = r.handler;
  return asio::async_initiate<decltype(asio::use_awaitable), void(httpx::Response)>(
      [handler, req = std::move(req)](auto done) mutable {
        auto ex = asio::get_associated_executor(done);
        // The completion handler can only be moved; holding it and the request through shared
        // pointers keeps the closure given to the pool copyable.
        auto shared = std::make_shared<decltype(done)>(std::move(done));
        auto rq = std::make_shared<httpx::Request>(std::move(req));
        utils::WorkerPool::Shared().Post([handler, rq, shared, ex] {
          httpx::Response resp;
          try {
            resp = handler(*rq);
          } catch (const std::exception& e) {
            // The exception's text goes to the log only; the peer sees a plain 500.
            utils::Logf("[cluster/http] handler: %s", utils::CutForLog(e.what(), utils::kLogErrorMax).c_str());
            resp = Plain(500, "internal error");
          }
          // The result is posted back to the coroutine's executor, so the stream is not touched
          // from a pool thread.
          asio::post(ex, [shared, resp = std::move(resp)]() mutable { (*shared)(std::move(resp)); });
        });
      },
      asio::use_awaitable);
}

asio::awaitable<void> TLSServer::Impl::Accept() {
  auto self = shared_from_this();
  for (;;) {
    beast::error_code ec;
    tcp::socket sock = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      if (!acceptor.is_open() || ec == asio::error::operation_aborted) co_return;
      // A lasting accept error, such as running out of file descriptors, would otherwise make this
      // loop spin; the pause spaces the attempts 50 ms apart.
      asio::steady_timer t(ioc, std::chrono::milliseconds(50));
      co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      continue;
    }
    // Each connection gets its own coroutine, so a slow handshake does not delay the next accept.
    asio::co_spawn(ioc, self->Serve(std::move(sock)), utils::LogEscaped{"cluster/http"});
  }
}

asio::awaitable<void> TLSServer::Impl::Serve(tcp::socket sock) {
  auto self = shared_from_this();
  std::string remote_ip, remote_addr;
  {
    beast::error_code ec;
    auto ep = sock.remote_endpoint(ec);
    if (!ec) {
      auto a = ep.address();
      remote_ip = utils::UnmapAddress(a.to_string());
      // An IPv6 address contains colons itself, so it is bracketed to keep the port separable.
      bool v6 = remote_ip.find(':') != std::string::npos;
      remote_addr = (v6 ? "[" + remote_ip + "]" : remote_ip) + ":" + std::to_string(ep.port());
    }
  }
  auto stream = std::make_shared<beast::ssl_stream<beast::tcp_stream>>(beast::tcp_stream(std::move(sock)), *ctx);
  // This pointer aims at the inner TCP stream but shares ownership of the whole TLS stream, so
  // Close can lock it without the object vanishing.
  std::shared_ptr<beast::tcp_stream> tcp_handle(stream, &stream->next_layer());
  {
    std::lock_guard lock(mu);
    // Testing closed and inserting happen under one lock: a connection is either in the set when
    // Close copies it or sees the flag and ends here.
    if (closed) co_return;
    conns.insert(tcp_handle);
  }
  // Removes the entry on every way out of the coroutine, including the early returns.
  struct Forget {
    Impl* impl;
    std::weak_ptr<beast::tcp_stream> w;
    ~Forget() {
      std::lock_guard lock(impl->mu);
      impl->conns.erase(w);
    }
  } forget{this, tcp_handle};

  auto& s = *stream;
  // The handshake must finish within this time, or the stream closes the socket and the handshake
  // fails.
  s.next_layer().expires_after(opts.header_timeout);
  beast::error_code hec;
  co_await s.async_handshake(ssl::stream_base::server, asio::redirect_error(asio::use_awaitable, hec));
  if (hec) co_return;
  std::optional<std::string> peer;
  // The certificate is borrowed from the connection and must not be freed. It is tested first
  // because OpenSSL also reports X509_V_OK when the peer sent none.
  if (X509* cert = SSL_get0_peer_certificate(s.native_handle())) {
    if (SSL_get_verify_result(s.native_handle()) == X509_V_OK) peer = CertCN(cert);
  }

  beast::flat_buffer buf;
  bool first = true;
  bool unread = false;  // a refused body is still on its way in
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(opts.header_limit));
    // The parser compares Content-Length with its limit while reading the head, when the route is
    // not yet known; the limit is lifted here and the route's own is set before the body is read.
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    // The first request must arrive within the header time-out; later ones on a kept connection
    // get the idle time-out, which covers both the wait and the reading of the head.
    s.next_layer().expires_after(first ? opts.header_timeout : opts.idle_timeout);
    beast::error_code ec;
    co_await http::async_read_header(s, buf, parser, asio::redirect_error(asio::use_awaitable, ec));
    httpx::Response resp;
    bool close = false;
    std::optional<httpx::Request> req;
    if (ec == http::error::header_limit) {
      resp = Plain(431, "431 Request Header Fields Too Large");
      close = true;
      unread = true;
    } else if (IsParseError(ec)) {
      resp = Plain(400, "400 Bad Request");
      close = true;
      unread = true;
    } else if (ec) {
      co_return;  // time-out, reset, a head never finished, bad syntax
    } else {
      auto& msg = parser.get();
      std::string target(msg.target());
      std::string method(msg.method_string());
      // The query is cut off for the lookup only, so "/a?b=1" is found as "/a" and the handler
      // still gets the full target.
      std::string path = target.substr(0, target.find('?'));
      auto it = routes.find(method + " " + path);
      if (it == routes.end()) {
        resp = paths.count(path) ? Plain(405, "Method Not Allowed") : Plain(404, "404 page not found");
        // An unread body would be parsed as the next request, so the connection is kept only when
        // the request had none left to read.
        close = !parser.is_done();
      } else {
        const RouteEntry& route = it->second;
        auto declared = parser.content_length();
        // With a limit of 65536, a declared length of 70000 is refused here without reading the
        // body. A chunked body declares no length and is stopped by the parser's limit during the
        // read.
        bool too_large = declared && *declared > route.body_limit;
        bool malformed = false;
        if (!too_large && !parser.is_done()) {
          parser.body_limit(route.body_limit);
          s.next_layer().expires_after(opts.header_timeout);
          beast::error_code bec;
          co_await http::async_read(s, buf, parser, asio::redirect_error(asio::use_awaitable, bec));
          if (bec == http::error::body_limit) {
            too_large = true;
          } else if (IsParseError(bec)) {
            malformed = true;
          } else if (bec) {
            co_return;
          }
        }
        if (too_large || malformed) {
          resp = too_large ? Plain(413, "request body too large") : Plain(400, "400 Bad Request");
          close = true;
          unread = true;
        } else {
          req = httpx::Request::Make(method, target, std::move(parser.get().body()));
          for (const auto& f : msg) req->headers.Add(std::string(f.name_string()), std::string(f.value()));
          req->version = msg.version();
          req->remote_addr = remote_addr;
          req->remote_ip = remote_ip;
          if (peer) req->values[kPeerKey] = *peer;
          req->deadline = utils::Deadline::In(opts.handler_timeout);
          // Close requests this token, so a long handler can notice that the server is ending.
          req->stop = stopping.get_token();
          close = !msg.keep_alive();
          resp = co_await RunHandler(route, std::move(*req));
        }
      }
    }
    http::response<http::string_body> res;
    res.version(11);
    res.result(static_cast<unsigned>(resp.status));
    // insert keeps repeated header names as separate fields, where set would leave only the last.
    for (const auto& [name, value] : resp.headers.Fields()) res.insert(name, value);
    if (!resp.headers.Has("Content-Type") && !resp.body.empty())
      res.set(http::field::content_type, "text/plain; charset=utf-8");
    close = close || resp.close;
    res.keep_alive(!close);
    res.body() = std::move(resp.body);
    // Computes Content-Length from the body, so it has to follow the move of the body into the
    // response.
    res.prepare_payload();
    s.next_layer().expires_after(opts.write_timeout);
    beast::error_code wec;
    co_await http::async_write(s, res, asio::redirect_error(asio::use_awaitable, wec));
    if (wec || close) break;
    first = false;
  }
  if (unread) {
    // Closing with unread bytes would reset the connection and could destroy
    // the answer in flight: half-close, then discard what still arrives for
    // a short while.
    auto& tcp_stream = s.next_layer();
    beast::error_code ec;
    tcp_stream.socket().shutdown(tcp::socket::shutdown_send, ec);
    // Set once before the loop, this is one second for the whole discard, not for each read. The
    // loop also ends at 64 MiB, and it reads the raw TCP stream, so nothing is decrypted.
    tcp_stream.expires_after(std::chrono::seconds(1));
    std::array<char, 16384> sink;
    size_t drained = 0;
    while (!ec && drained < (64u << 20)) {
      drained += co_await tcp_stream.async_read_some(asio::buffer(sink), asio::redirect_error(asio::use_awaitable, ec));
    }
    co_return;
  }
  // The TLS closing exchange gets one second, so a silent peer cannot hold the coroutine.
  s.next_layer().expires_after(std::chrono::seconds(1));
  beast::error_code sec;
  co_await s.async_shutdown(asio::redirect_error(asio::use_awaitable, sec));
}

void TLSServer::Impl::Close() {
  std::vector<std::shared_ptr<beast::tcp_stream>> live;
  {
    std::lock_guard lock(mu);
    // Later calls return at once, so the destructor may follow an explicit Close.
    if (closed) return;
    closed = true;
    stopping.request_stop();
    for (auto& w : conns) {
      if (auto sp = w.lock()) live.push_back(sp);
    }
  }
  // The io thread uses these sockets, so they are closed there and not on the caller's thread;
  // live keeps the streams in existence until that has run.
  asio::post(ioc, [self = shared_from_this(), live] {
    beast::error_code ec;
    self->acceptor.close(ec);
    for (auto& c : live) c->socket().close(ec);
  });
  // Every coroutine ends once its socket is closed (a handler still running
  // on the worker pool finishes first); run() then returns.
  for (auto& t : threads) {
    if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
  }
  threads.clear();
}

TLSServer::TLSServer(TLSServerOptions opts) : impl_(std::make_shared<Impl>()) { impl_->opts = opts; }

TLSServer::~TLSServer() { Close(); }

// Registering the same method and path again replaces the handler and its limit.
void TLSServer::Handle(const std::string& method, const std::string& path, httpx::Handler h, size_t body_limit) {
  impl_->routes[method + " " + path] = RouteEntry{std::move(h), body_limit};
  impl_->paths.insert(path);
}

// Zero until Listen has succeeded in binding.
int TLSServer::Port() const { return impl_->port; }

void TLSServer::Close() { impl_->Close(); }

namespace {

// Fills the context with this node's certificate and key, and with the CA that peers are verified
// against. OpenSSL takes its own references to the certificates and the key, so the local handles
// may free theirs on return.
utils::Status Configure(ssl::context& ctx, const CertBundle& b, bool send_ca) {
  SSL_CTX* c = ctx.native_handle();
  SSL_CTX_set_min_proto_version(c, TLS1_3_VERSION);
  auto cert = ParseCertPEM(b.NodeCertPEM);
  auto key = ParseKeyPEM(b.NodeKeyPEM);
  auto ca = ParseCertPEM(b.CACertPEM);
  if (!ca.ok()) return utils::Error("cluster/transport: CA cert inválido");
  if (!cert.ok() || !key.ok()) return utils::Error("cluster/transport: X509KeyPair: par inválido");
  if (SSL_CTX_use_certificate(c, cert->get()) != 1 || SSL_CTX_use_PrivateKey(c, key->get()) != 1 ||
      SSL_CTX_check_private_key(c) != 1)
    return utils::Error("cluster/transport: X509KeyPair: " + OpenSSLError());
  if (X509_STORE_add_cert(SSL_CTX_get_cert_store(c), ca->get()) != 1)
    return utils::Error("cluster/transport: CA cert inválido");
  // With send_ca the handshake also carries the CA certificate after the node's own.
  if (send_ca && SSL_CTX_add1_chain_cert(c, ca->get()) != 1)
    return utils::Error("cluster/transport: cadeia: " + OpenSSLError());
  SSL_CTX_set_verify(c, SSL_VERIFY_PEER, nullptr);
  // The CA's subject names the only acceptable issuer.
  STACK_OF(X509_NAME)* names = sk_X509_NAME_new_null();
  // The list owns its elements, so the name is duplicated instead of borrowed from the
  // certificate; the context then takes over the list, which is why it is not freed here.
  sk_X509_NAME_push(names, X509_NAME_dup(X509_get_subject_name(ca->get())));
  SSL_CTX_set_client_CA_list(c, names);
  return utils::Status::Ok();
}

}  // namespace

utils::Status TLSServer::Listen(int port, const CertBundle& bundle, bool send_ca) {
  std::string addr = utils::Format(":%d", port);
  auto& impl = *impl_;
  impl.ctx.emplace(ssl::context::tls_server);
  // The bundle is checked before a socket is opened, so bad certificates leave no port bound.
  if (auto st = Configure(*impl.ctx, bundle, send_ca); !st.ok()) return st;
  beast::error_code ec;
  tcp::endpoint ep(asio::ip::address_v6::any(), static_cast<unsigned short>(port));
  impl.acceptor.open(ep.protocol(), ec);
  // Clearing v6_only lets the one IPv6 socket accept IPv4 connections as well.
  if (!ec) impl.acceptor.set_option(asio::ip::v6_only(false), ec);
  // Where IPv6 cannot be opened or made dual, the server falls back to IPv4 only; the close also
  // overwrites the earlier error, so the steps below start afresh.
  if (ec) {
    ep = tcp::endpoint(asio::ip::address_v4::any(), static_cast<unsigned short>(port));
    impl.acceptor.close(ec);
    impl.acceptor.open(ep.protocol(), ec);
  }
  // Must precede the bind to have effect; it allows a restart while old connections on the port
  // are still timing out.
  if (!ec) impl.acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) impl.acceptor.bind(ep, ec);
  if (!ec) impl.acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return utils::Error(utils::Format("cluster/transport: listen %s: %s", addr.c_str(), ec.message().c_str()));
  // Read back from the socket because a requested port of 0 lets the system choose one.
  impl.port = impl.acceptor.local_endpoint().port();
  asio::co_spawn(impl.ioc, impl_->Accept(), asio::detached);
  // With a single thread running the context, coroutines and the work Close posts never run at the
  // same moment, so the streams need no strand.
  for (int i = 0; i < 1; ++i)  // see TLSServerOptions::io_threads
    impl.threads.emplace_back([p = impl_.get()] { utils::RunGuarded("cluster/http", [p] { p->ioc.run(); }); });
  return utils::Status::Ok();
}

}  // namespace cluster

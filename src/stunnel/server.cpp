/*
 * Accepts TLS connections on the configured ports and hands each on once its handshake succeeds.
 * Start binds the ports and runs an acceptLoop for each; an accepted socket passes admit, which
 * may refuse it, then handleTLSConn, which picks one of two paths: an Asio TLS stream given to
 * handler_, or the directHandshake coroutine, which drives a TlsConn over the descriptor and gives
 * socket and session to direct_. Pending accepts and handshakes hold shared references to the
 * server, so a shared_ptr must own it. Close ends the accept loops, while connections already
 * accepted go on.
 */
#include "stunnel/server.hpp"

#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "internal/utils/address.hpp"
#include "internal/utils/format.hpp"
#include "internal/utils/guard.hpp"
#include "internal/utils/log.hpp"
#include "stunnel/cert.hpp"

namespace stunnel {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

// Used when the caller passes no io_context. With more than one thread, handlers can run in
// parallel, which is why sockets and acceptors below get strands.
constexpr int kOwnIoThreads = 2;

// "ip:port" (IPv6 in brackets); IPv4-mapped IPv6 addresses are unmapped.
std::string EndpointText(const tcp::endpoint& ep) {
  asio::ip::address addr = ep.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
  }
  if (addr.is_v6()) return "[" + addr.to_string() + "]:" + std::to_string(ep.port());
  return addr.to_string() + ":" + std::to_string(ep.port());
}

// Creates dir and its parents with mode 0700.
utils::Status MakeCertDir(const std::string& dir) {
  std::error_code ec;
  std::filesystem::path path(dir);
  std::filesystem::path partial;
  // For "/etc/lumo/stunnel" partial grows through "/", "/etc", "/etc/lumo" and the full path.
  // Directories that already exist keep their mode.
  for (const auto& part : path) {
    partial /= part;
    if (std::filesystem::is_directory(partial, ec)) continue;
    // EEXIST is accepted because another process may create the directory between the check and
    // the call. A plain file of that name gives it too, and the check after the loop catches that
    // case.
    if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) {
      return utils::Error("mkdir " + partial.string() + ": " + std::strerror(errno));
    }
  }
  if (!std::filesystem::is_directory(path, ec)) return utils::Error("mkdir " + dir + ": not a directory");
  return utils::Status::Ok();
}

}  // namespace

// A null ioc makes the server create its own io_context, which Start then runs on its own threads.
// The factories below set exactly one of handler and direct. ownIoc_ has to be initialised before
// ioc_, which refers to its object.
Server::Server(Config cfg, asio::ssl::context tls, ConnHandler handler, DirectHandler direct,
               asio::io_context* ioc, Private)
    : cfg_(std::move(cfg)),
      tlsCfg_(std::move(tls)),
      handler_(std::move(handler)),
      direct_(std::move(direct)),
      ownIoc_(ioc == nullptr ? std::make_shared<asio::io_context>() : nullptr),
      ioc_(ioc == nullptr ? *ownIoc_ : *ioc) {}

Server::~Server() {
  if (!ownIoc_) return;
  // Makes run() return on our threads without waiting for pending handlers; it has to come before
  // the threads are let go.
  ownIoc_->stop();
  // The last reference may go inside a completion handler on one of our own
  // threads: that thread cannot join itself, and it holds the io_context.
  for (auto& t : threads_) {
    if (t.get_id() == std::this_thread::get_id()) t.detach();
  }
  threads_.clear();
}

utils::Result<std::shared_ptr<Server>> Server::NewServer(Config cfg, ConnHandler handler,
                                                         asio::io_context* ioc) {
  // Checked first, so a missing handler causes no directory or certificate to be created.
  if (!handler) return utils::Error("handler não pode ser nil");
  // serverContext fills the defaults into cfg itself, so it must run before cfg is moved into the
  // server.
  auto tls = serverContext(cfg);
  if (!tls.ok()) return tls.error();
  return std::make_shared<Server>(std::move(cfg), std::move(*tls), std::move(handler), DirectHandler{}, ioc,
                                  Private{});
}

utils::Result<std::shared_ptr<Server>> Server::NewDirectServer(Config cfg, DirectHandler handler,
                                                               asio::io_context* ioc) {
  if (!handler) return utils::Error("handler não pode ser nil");
  auto tls = serverContext(cfg);
  if (!tls.ok()) return tls.error();
  return std::make_shared<Server>(std::move(cfg), std::move(*tls), ConnHandler{}, std::move(handler), ioc,
                                  Private{});
}

utils::Result<asio::ssl::context> Server::serverContext(Config& cfg) {
  // The order matters: the defaults supply CertDir, and the directory must exist before
  // buildTLSConfig writes a pair there. It is created for an operator's own pair as well.
  ApplyDefaults(cfg);
  if (auto st = MakeCertDir(cfg.CertDir); !st.ok()) {
    return st.error().Wrap("falha ao criar dir de certs: ");
  }
  auto ctx = buildTLSConfig(cfg);
  if (!ctx.ok()) return ctx.error().Wrap("falha na configuração TLS: ");
  // The Asio context takes over the OpenSSL handle.
  return asio::ssl::context(std::move(ctx).value().release());
}

utils::Status Server::Start() {
  uint32_t expected = 0;
  // Lets one caller through. A failed bind sets the flag back to 0, so Start can be tried again;
  // Close leaves it at 1, so a closed server does not start again.
  if (!running_.compare_exchange_strong(expected, 1)) return utils::Error("stunnel já está rodando");
  std::lock_guard lock(mu_);
  for (int port : cfg_.Ports) {
    std::string addr = utils::Format("%s:%d", cfg_.BindAddr.c_str(), port);
    auto listener = std::make_shared<tcp::acceptor>(asio::make_strand(ioc_));
    error_code ec;
    const char* op = "listen";
    auto ip = asio::ip::make_address(cfg_.BindAddr, ec);
    if (!ec) {
      tcp::endpoint ep(ip, static_cast<uint16_t>(port));
      op = "socket";
      listener->open(ep.protocol(), ec);
      // Lets a restarted process bind while connections of the previous one are still in
      // TIME_WAIT.
      if (!ec) listener->set_option(asio::socket_base::reuse_address(true), ec);
      if (!ec) {
        op = "bind";
        listener->bind(ep, ec);
      }
      if (!ec) {
        op = "listen";
        listener->listen(asio::socket_base::max_listen_connections, ec);
      }
    }
    if (ec) {
      // Start is all or nothing: if the second of two ports fails, the first is closed too. It
      // already has an accept pending, so the close goes through its strand.
      for (auto& l : listeners_) {
        asio::post(l->get_executor(), [l] {
          error_code ignored;
          l->close(ignored);
        });
      }
      listeners_.clear();
      running_ = 0;
      std::string why = ec.message();
      if (!why.empty()) why[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(why[0])));
      return utils::Error(utils::Format("falha ao escutar em %s: listen tcp %s: %s: %s", addr.c_str(),
                                        addr.c_str(), op, why.c_str()));
    }
    listeners_.push_back(listener);
    acceptLoop(listener, port);
    utils::Logf("[STUNNEL] TLS ativo em %s (self-signed)", addr.c_str());
  }
  // Started after the last port is bound, so a failed Start leaves no threads behind. Each thread
  // holds the io_context, not the server, and so does not prolong the server's life.
  if (ownIoc_ && threads_.empty()) {
    for (int i = 0; i < kOwnIoThreads; ++i) {
      threads_.emplace_back([ioc = ownIoc_] {
        // Keeps run() from returning while there is no work, for example once the listeners are
        // closed; the destructor's stop() still ends it.
        auto guard = asio::make_work_guard(*ioc);
        utils::RunGuarded("STUNNEL", [&] { ioc->run(); });
      });
    }
  }
  return utils::Status::Ok();
}

void Server::Close() {
  // Set before the closes are posted, so an accept that fails meanwhile ends its loop instead of
  // logging and retrying.
  closed_ = true;
  std::lock_guard lock(mu_);
  for (auto& l : listeners_) {
    // An acceptor must not be used from two threads at once, so the close runs on the strand that
    // also runs its accept handler.
    asio::post(l->get_executor(), [l] {
      error_code ignored;
      l->close(ignored);
    });
  }
}

void Server::acceptLoop(std::shared_ptr<tcp::acceptor> listener, int port) {
  // Each new socket gets a strand of its own, shared by its handshake and its deadline timer. The
  // handler holds the server and the listener, so both live as long as an accept is pending.
  listener->async_accept(asio::make_strand(ioc_), [self = shared_from_this(), listener, port](
                                                      error_code ec, tcp::socket sock) {
    if (ec) {
      if (self->closed_ || ec == asio::error::operation_aborted || !listener->is_open()) return;
      utils::Logf("[STUNNEL:%d] Accept error: %s", port, ec.message().c_str());
      // Out of descriptors: accepting again at once would only spin.
      if (auto pause = proxy::AcceptPause(ec); pause.count() > 0) {
        auto timer = std::make_shared<asio::steady_timer>(listener->get_executor(), pause);
        // The handler holds the timer so that it survives until it fires. If Close runs during the
        // pause, the next accept fails and the closed_ check ends the loop.
        timer->async_wait([self, listener, port, timer](error_code) { self->acceptLoop(listener, port); });
        return;
      }
    } else {
      // This only starts the handshake, so a slow client does not hold up the next accept.
      self->admit(std::move(sock), port);
    }
    self->acceptLoop(listener, port);
  });
}

void Server::admit(tcp::socket sock, int port) {
  proxy::PreLoginPermit permit;
  if (gate_) {
    error_code ec;
    auto peer = sock.remote_endpoint(ec);
    // The gate gets the host without the port, so connections from one client share the same text;
    // it is empty when the peer address cannot be read.
    permit = gate_->Admit(sock.native_handle(), ec ? std::string() : utils::HostOf(EndpointText(peer)));
    if (!permit.Held()) return;  // refused: the socket closes here, before any handshake
  }
  handleTLSConn(std::move(sock), port, std::move(permit));
}

void Server::handleTLSConn(tcp::socket sock, int port, proxy::PreLoginPermit permit) {
  error_code ec;
  auto peer = sock.remote_endpoint(ec);
  std::string remote = ec ? std::string("unknown") : EndpointText(peer);
  if (direct_) {
    auto ex = sock.get_executor();
    // A failure inside one connection's handshake ends that connection only.
    asio::co_spawn(ex, directHandshake(std::move(sock), port, std::move(remote), std::move(permit)),
                   [](std::exception_ptr) {});
    return;
  }
  // This handler takes no admission: it is held until the handshake ends.
  auto held = std::make_shared<proxy::PreLoginPermit>(std::move(permit));
  auto stream = std::make_shared<TLSStream>(std::move(sock), tlsCfg_);
  // The handshake's deadline covers reads and writes: the socket is closed
  // when it passes.
  auto timer = std::make_shared<asio::steady_timer>(stream->get_executor(), cfg_.HandshakeTimeout);
  // The handler holds the stream, so the socket is still there when the deadline passes. A
  // cancelled wait arrives with tec set and does nothing.
  timer->async_wait([stream](error_code tec) {
    if (tec) return;
    error_code ignored;
    stream->lowest_layer().close(ignored);
  });
  stream->async_handshake(
      asio::ssl::stream_base::server,
      [self = shared_from_this(), stream, timer, port, remote, held](error_code hec) {
        // Comes first: a timer left running would close the connection later, while handler_'s
        // side is using it.
        timer->cancel();
        held->Pass();  // the handler goes on outside the count
        if (hec) {
          if (self->cfg_.Debug) {
            utils::Logf("[STUNNEL:%d] Handshake falhou de %s: %s", port, utils::HostOf(remote).c_str(),
                        hec.message().c_str());
          }
          error_code ignored;
          stream->lowest_layer().close(ignored);
          return;
        }
        self->logHandshake(stream->native_handle(), port, remote);
        self->handler_(stream, remote);
      });
}

void Server::logHandshake(SSL* ssl, int port, const std::string& remote) {
  if (!cfg_.Debug) return;
  // Null when the client sent no server name, which is logged as empty text. The name is chosen by
  // the client, so it is cut before logging.
  const char* sni = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
  utils::Logf("[STUNNEL:%d] %s → TLS %s | SNI: %s", port, utils::HostOf(remote).c_str(),
              tlsVersionName(static_cast<uint16_t>(SSL_version(ssl))).c_str(),
              utils::CutForLog(sni == nullptr ? "" : sni).c_str());
}

asio::awaitable<void> Server::directHandshake(tcp::socket socket, int port, std::string remote,
                                             proxy::PreLoginPermit permit) {
  // Keeps cfg_ and tlsCfg_ alive while the coroutine is suspended.
  auto self = shared_from_this();
  // Shared with the deadline handler, which can still be queued after this coroutine has ended.
  auto sock = std::make_shared<tcp::socket>(std::move(socket));
  // OpenSSL reads the descriptor itself: it must never block.
  error_code nb;
  sock->native_non_blocking(true, nb);
  auto tls = std::make_unique<TlsConn>(tlsCfg_.native_handle(), sock->native_handle());
  // The handshake's deadline covers reads and writes: the socket is closed
  // when it passes, which ends the pending wait.
  asio::steady_timer timer(sock->get_executor(), cfg_.HandshakeTimeout);
  timer.async_wait([sock](error_code tec) {
    if (tec) return;
    error_code ignored;
    sock->close(ignored);
  });
  std::string why;
  bool done = false;
  while (tls->ok() && sock->is_open()) {
    // Each pass takes the handshake as far as the received data allows. Before the client's first
    // message arrives the result is kWantRead; the loop then waits for input and tries again until
    // kOk. Any other status ends it as a failure.
    TlsConn::Status st = tls->Handshake();
    // Flushing comes before the status is judged, so output left by a finished or failed step is
    // sent before the loop ends.
    error_code ec = co_await FlushAll(*sock, *tls);
    if (ec) {
      why = ec.message();
      break;
    }
    if (st == TlsConn::Status::kOk) {
      done = true;
      break;
    }
    if (st != TlsConn::Status::kWantRead) {
      why = tls->LastError();
      break;
    }
    co_await sock->async_wait(tcp::socket::wait_read, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      why = ec.message();
      break;
    }
    permit.Touch();  // the client is moving: not a stalled connection
  }
  timer.cancel();
  // done alone is not enough: the deadline may have closed the socket during the last flush. If
  // the session could not be set up, the loop never ran and why is empty.
  if (!done || !sock->is_open()) {
    if (cfg_.Debug) {
      utils::Logf("[STUNNEL:%d] Handshake falhou de %s: %s", port, utils::HostOf(remote).c_str(),
                  why.empty() ? "Operation canceled" : why.c_str());
    }
    error_code ignored;
    sock->close(ignored);
    co_return;
  }
  logHandshake(tls->native_handle(), port, remote);
  // Moving out of *sock leaves the shared object without a descriptor, so a late deadline handler
  // cannot close the connection handed on. The permit goes along, so the receiver decides when it
  // ends, unlike the stream path, which passes it when the handshake ends.
  direct_(std::move(*sock), std::move(tls), remote, std::move(permit));
}

namespace {

// Makes a server with the given settings (the defaults without them) and
// starts it.
template <class Make>
utils::Result<std::shared_ptr<Server>> MakeAndStart(const Config* cfg, Make&& make) {
  // Works on a copy, so the defaults filled in later do not show up in the caller's settings.
  Config use = cfg == nullptr ? DefaultConfig() : *cfg;
  auto srv = make(std::move(use));
  if (!srv.ok()) return srv.error().Wrap("stunnel: ");
  if (auto st = (*srv)->Start(); !st.ok()) return st.error().Wrap("stunnel start: ");
  return srv;
}

}  // namespace

utils::Result<std::shared_ptr<Server>> StartIntegrated(const Config* cfg, ConnHandler handler,
                                                       asio::io_context* ioc) {
  // Capturing by reference and moving out of handler is sound because MakeAndStart calls the
  // lambda once, before this function returns.
  return MakeAndStart(cfg, [&](Config use) { return Server::NewServer(std::move(use), std::move(handler), ioc); });
}

utils::Result<std::shared_ptr<Server>> StartIntegratedDirect(const Config* cfg, DirectHandler handler,
                                                             asio::io_context* ioc,
                                                             std::shared_ptr<proxy::PreLoginGate> gate) {
  return MakeAndStart(cfg, [&](Config use) {
    auto srv = Server::NewDirectServer(std::move(use), std::move(handler), ioc);
    // The gate is set before MakeAndStart calls Start, so the very first connection already passes
    // through it.
    if (srv.ok()) (*srv)->SetGate(std::move(gate));
    return srv;
  });
}

}  // namespace stunnel

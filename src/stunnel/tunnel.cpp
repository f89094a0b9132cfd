#include "stunnel/tunnel.hpp"

#include "internal/utils/guard.hpp"
#include "internal/utils/log.hpp"
#include "internal/utils/no_destructor.hpp"
#include "internal/utils/paths.hpp"
#include "proxy/bridge.hpp"
#include "proxy/start.hpp"

namespace stunnel {

namespace asio = proxy::asio;
using proxy::error_code;
using proxy::IoResult;

asio::awaitable<IoResult> TLSClientStream::ReadSome(asio::mutable_buffer buf) {
  IoResult r;
  r.n = co_await s_->async_read_some(buf, asio::redirect_error(asio::use_awaitable, r.ec));
  // A peer that ends without close_notify is an end of stream like any other.
  if (r.ec == asio::ssl::error::stream_truncated) r.ec = asio::error::eof;
  co_return r;
}

asio::awaitable<IoResult> TLSClientStream::WriteAll(asio::const_buffer buf) {
  IoResult r;
  r.n = co_await asio::async_write(*s_, buf, asio::redirect_error(asio::use_awaitable, r.ec));
  co_return r;
}

void TLSClientStream::ShutdownWrite() {
  error_code ec;
  s_->lowest_layer().shutdown(asio::ip::tcp::socket::shutdown_send, ec);
}

void TLSClientStream::Cancel() {
  error_code ec;
  s_->lowest_layer().cancel(ec);
}

std::size_t TLSClientStream::ReadyBytes() {
  // Decrypted bytes held by OpenSSL, or encrypted ones waiting in the socket.
  int pending = SSL_pending(s_->native_handle());
  if (pending > 0) return static_cast<std::size_t>(pending);
  error_code ec;
  std::size_t raw = s_->lowest_layer().available(ec);
  return ec ? 0 : raw;
}

void TLSClientStream::Close() {
  error_code ec;
  s_->lowest_layer().close(ec);
}

void initStunnel(const std::shared_ptr<proxy::TunnelEnv>& env) {
  // The front end lives as long as the process.
  static utils::NoDestructor<std::shared_ptr<Server>> running;
  Config cfg;
  cfg.Ports = {utils::TLSPort()};
  cfg.BindAddr = "0.0.0.0";
  cfg.CertDir = utils::EtcPath("stunnel");
  cfg.Debug = false;
  auto handler = [env](std::shared_ptr<TLSStream> tls, std::string remote) {
    std::shared_ptr<proxy::Stream> stream = std::make_shared<TLSClientStream>(std::move(tls));
    auto ex = stream->Executor();
    asio::co_spawn(ex, proxy::ServeClient(std::move(stream), std::move(remote), env),
                   utils::LogEscaped{"STUNNEL"});
  };
  auto srv = StartIntegrated(&cfg, handler, &proxy::TunnelIO());
  if (!srv.ok()) {
    utils::Logf("[STUNNEL] Aviso: %s (continuando sem stunnel nativo)", srv.error().message.c_str());
    return;
  }
  *running = *srv;
}

}  // namespace stunnel

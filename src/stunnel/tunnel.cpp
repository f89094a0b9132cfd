/*
 * Connects the TLS server to the tunnel and carries each connection through its two phases. First
 * a stream object reads and writes it in coroutines, waiting on the Asio socket whenever TlsConn
 * cannot go on. Detach then moves the bare descriptor and the TLS state into an object whose calls
 * return a wait status instead of suspending. The TLS state has one owner at a time, so the stream
 * must not be used for traffic after a successful Detach.
 */
#include "stunnel/tunnel.hpp"

#include <sys/socket.h>
#include <unistd.h>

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

namespace {

// A TLS connection served by its own thread: owns the descriptor.
class DetachedTLS final : public proxy::DetachedConn {
 public:
  DetachedTLS(int fd, std::unique_ptr<TlsConn> tls) : fd_(fd), tls_(std::move(tls)) {}
  // The TLS state refers to the descriptor, so it goes first. Records still queued are dropped,
  // not sent.
  ~DetachedTLS() override {
    tls_.reset();
    ::close(fd_);
  }
  int Fd() const override { return fd_; }
  Io Read(char* buf, std::size_t len, std::size_t& n) override {
    switch (tls_->Read(buf, len, n)) {
      case TlsConn::Status::kOk:
        return Io::kOk;
      case TlsConn::Status::kWantRead:
      case TlsConn::Status::kWantWrite:
        return Io::kWait;
      case TlsConn::Status::kEof:
        return Io::kEof;
      default:
        return Io::kError;
    }
  }
  // True means the records are queued; Flush does the sending.
  bool Write(const char* data, std::size_t len) override {
    return tls_->Write(data, len) == TlsConn::Status::kOk;
  }
  Io Flush() override {
    switch (tls_->Flush()) {
      case TlsConn::Status::kOk:
        return Io::kOk;
      case TlsConn::Status::kWantWrite:
        return Io::kWait;
      default:
        return Io::kError;
    }
  }
  std::size_t Queued() const override { return tls_->Queued(); }
  // Ends only the TCP sending direction and does not touch the queue, so records must be flushed
  // before this call.
  void ShutdownWrite() override { ::shutdown(fd_, SHUT_WR); }
  void ReleaseBuffers() override { tls_->ReleaseBuffers(); }

 private:
  int fd_;
  std::unique_ptr<TlsConn> tls_;
};

}  // namespace

asio::awaitable<IoResult> DirectTLSStream::ReadSome(asio::mutable_buffer buf) {
  IoResult r;
  for (;;) {
    if (!sock_.is_open()) {
      r.ec = asio::error::bad_descriptor;
      co_return r;
    }
    TlsConn::Status st = tls_->Read(static_cast<char*>(buf.data()), buf.size(), r.n);
    // Reading may have produced records to send (a key update's answer).
    if (tls_->Queued() > 0) {
      error_code ec = co_await FlushAll(sock_, *tls_);
      // When bytes were decrypted they are delivered and the send error is put aside; the unsent
      // records stay queued, so the next call meets the error again.
      if (ec && r.n == 0) {
        r.ec = ec;
        co_return r;
      }
    }
    if (r.n > 0) co_return r;
    if (st == TlsConn::Status::kEof) {
      r.ec = asio::error::eof;
      co_return r;
    }
    // Covers kError, and also kOk with no bytes, which is what an empty buffer yields: buf must
    // have room for at least one byte.
    if (st != TlsConn::Status::kWantRead) {
      r.ec = asio::error::connection_reset;
      co_return r;
    }
    co_await sock_.async_wait(asio::ip::tcp::socket::wait_read, asio::redirect_error(asio::use_awaitable, r.ec));
    if (r.ec) co_return r;
  }
}

// All or nothing for the caller: n is the full size on success and stays 0 on failure, even if
// part of the data was already sent.
asio::awaitable<IoResult> DirectTLSStream::WriteAll(asio::const_buffer buf) {
  IoResult r;
  if (!sock_.is_open()) {
    r.ec = asio::error::bad_descriptor;
    co_return r;
  }
  if (tls_->Write(static_cast<const char*>(buf.data()), buf.size()) != TlsConn::Status::kOk) {
    r.ec = asio::error::connection_reset;
    co_return r;
  }
  r.ec = co_await FlushAll(sock_, *tls_);
  if (!r.ec) r.n = buf.size();
  co_return r;
}

// Counts decrypted bytes first, otherwise the encrypted bytes waiting in the socket. The second
// figure is only a hint, since it includes record overhead and perhaps an incomplete record.
std::size_t DirectTLSStream::ReadyBytes() {
  if (std::size_t pending = tls_->Pending(); pending > 0) return pending;
  error_code ec;
  std::size_t raw = sock_.available(ec);
  return ec ? 0 : raw;
}

std::unique_ptr<proxy::DetachedConn> DirectTLSStream::Detach() {
  if (!sock_.is_open()) return nullptr;
  error_code ec;
  // release gives up the descriptor without closing it, so from here DetachedTLS must close it. If
  // it fails, tls_ stays with the stream.
  int fd = sock_.release(ec);
  if (ec || fd < 0) return nullptr;
  return std::make_unique<DetachedTLS>(fd, std::move(tls_));
}

void initStunnel(const std::shared_ptr<proxy::TunnelEnv>& env) {
  // The front end lives as long as the process.
  static utils::NoDestructor<std::shared_ptr<Server>> running;
  Config cfg;
  cfg.Ports = {utils::TLSPort()};
  cfg.BindAddr = "0.0.0.0";
  cfg.CertDir = utils::EtcPath("stunnel");
  cfg.Debug = false;
  DirectHandler handler = [env](asio::ip::tcp::socket sock, std::unique_ptr<TlsConn> tls, std::string remote,
                                proxy::PreLoginPermit permit) {
    std::shared_ptr<proxy::Stream> stream = std::make_shared<DirectTLSStream>(std::move(sock), std::move(tls));
    // Fetched before co_spawn because the order of evaluating arguments is unspecified, and
    // another argument moves stream away.
    auto ex = stream->Executor();
    asio::co_spawn(ex, proxy::ServeClient(std::move(stream), std::move(remote), env, std::move(permit)),
                   utils::LogEscaped{"STUNNEL"});
  };
  // The same admission as the proxy ports: one gate for every tunnel listener.
  auto srv = StartIntegratedDirect(&cfg, handler, &proxy::TunnelIO(), env->gate);
  if (!srv.ok()) {
    utils::Logf("[STUNNEL] Aviso: %s (continuando sem stunnel nativo)", srv.error().message.c_str());
    return;
  }
  *running = *srv;
}

}  // namespace stunnel

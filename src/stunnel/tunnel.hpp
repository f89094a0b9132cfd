#pragma once
// The TLS front end as the tunnel side runs it: port utils::TLSPort() on all
// addresses, certificates under EtcPath("stunnel"), each decrypted stream
// served by the tunnel's classifier exactly like a proxy-port client.
#include <memory>

#include "proxy/env.hpp"
#include "proxy/stream.hpp"
#include "stunnel/server.hpp"

namespace stunnel {

// A decrypted TLS connection as the classifier and the bridge see it.
// ShutdownWrite half-closes the TCP connection (no close_notify: sending one
// would need a read of the peer's alert, racing the bridge's own read).
class TLSClientStream final : public proxy::Stream {
 public:
  explicit TLSClientStream(std::shared_ptr<TLSStream> s) : s_(std::move(s)) {}
  proxy::asio::any_io_executor Executor() override { return s_->get_executor(); }
  proxy::asio::awaitable<proxy::IoResult> ReadSome(proxy::asio::mutable_buffer buf) override;
  proxy::asio::awaitable<proxy::IoResult> WriteAll(proxy::asio::const_buffer buf) override;
  void ShutdownWrite() override;
  void Cancel() override;
  void Close() override;
  std::size_t ReadyBytes() override;

 private:
  std::shared_ptr<TLSStream> s_;
};

// initStunnel starts the TLS front end for the tunnel (the start-up's TLS
// hook). A failure is logged as "[STUNNEL] Aviso: ... (continuando sem
// stunnel nativo)" and the tunnel side goes on without it.
void initStunnel(const std::shared_ptr<proxy::TunnelEnv>& env);

}  // namespace stunnel

#pragma once
// The TLS front end as the tunnel side runs it: port utils::TLSPort() on all
// addresses, certificates under EtcPath("stunnel"), each decrypted stream
// served by the tunnel's classifier exactly like a proxy-port client.
#include <memory>

#include "proxy/env.hpp"
#include "proxy/stream.hpp"
#include "stunnel/server.hpp"

namespace stunnel {

// A TLS connection whose handshake TlsConn drove: the classifier reads and
// writes it on the I/O threads; at the hand-over Detach gives the socket and
// its TLS state to one thread that pumps it end to end (no record ever
// crosses between threads).
class DirectTLSStream final : public proxy::SocketStream {
 public:
  DirectTLSStream(boost::asio::ip::tcp::socket sock, std::unique_ptr<TlsConn> tls)
      : SocketStream(std::move(sock)), tls_(std::move(tls)) {}
  proxy::asio::awaitable<proxy::IoResult> ReadSome(proxy::asio::mutable_buffer buf) override;
  proxy::asio::awaitable<proxy::IoResult> WriteAll(proxy::asio::const_buffer buf) override;
  std::size_t ReadyBytes() override;
  std::unique_ptr<proxy::DetachedConn> Detach() override;

 private:
  std::unique_ptr<TlsConn> tls_;
};

// initStunnel starts the TLS front end for the tunnel (the start-up's TLS
// hook). A failure is logged as "[STUNNEL] Aviso: ... (continuando sem
// stunnel nativo)" and the tunnel side goes on without it.
void initStunnel(const std::shared_ptr<proxy::TunnelEnv>& env);

}  // namespace stunnel

#pragma once
// The TLS front end: listens with TLS on the configured ports, completes each
// client's handshake within HandshakeTimeout and hands the decrypted stream
// to a handler (the tunnel's classifier), exactly like a proxy-port client.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>

#include "internal/utils/result.hpp"
#include "proxy/admission.hpp"
#include "stunnel/config.hpp"
#include "stunnel/tls_conn.hpp"

namespace stunnel {

using TLSStream = boost::asio::ssl::stream<boost::asio::ip::tcp::socket>;

// ConnHandler serves one connection after its TLS handshake, to the end, and
// closes it. It is called on an I/O thread of the server's io_context.
// remoteAddr is "ip:port".
using ConnHandler = std::function<void(std::shared_ptr<TLSStream> conn, std::string remoteAddr)>;

// DirectHandler: the same, for a connection whose handshake was driven with
// OpenSSL directly (see TlsConn): the socket (on its own strand) and its
// TLS state, which the handler may later take off the I/O threads, and the
// connection's admission (empty when the server has no gate).
using DirectHandler = std::function<void(boost::asio::ip::tcp::socket sock, std::unique_ptr<TlsConn> tls,
                                         std::string remoteAddr, proxy::PreLoginPermit permit)>;

class Server : public std::enable_shared_from_this<Server> {
  struct Private {};

 public:
  Server(Config cfg, boost::asio::ssl::context tls, ConnHandler handler, DirectHandler direct,
         boost::asio::io_context* ioc, Private);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // NewServer fills the defaults, creates CertDir (0700), builds the TLS
  // settings (creating or renewing the certificate) and returns a server
  // ready to start. Connections run on ioc when given, else on the server's
  // own I/O threads.
  static utils::Result<std::shared_ptr<Server>> NewServer(Config cfg, ConnHandler handler,
                                                          boost::asio::io_context* ioc = nullptr);
  // The same, with every connection's handshake driven by TlsConn.
  static utils::Result<std::shared_ptr<Server>> NewDirectServer(Config cfg, DirectHandler handler,
                                                                boost::asio::io_context* ioc = nullptr);

  // Start opens every listener and starts accepting. Fails when already
  // started or when a port cannot be opened (then no listener stays open).
  utils::Status Start();

  // Close ends the accept loops and closes the listeners (connections
  // already handed over are not touched).
  void Close();

  // Admission of accepted connections (set before Start): a connection the
  // gate refuses is closed before its handshake; an admitted one holds its
  // permit through the handshake and hands it to the handler.
  void SetGate(std::shared_ptr<proxy::PreLoginGate> gate) { gate_ = std::move(gate); }

 private:
  static utils::Result<boost::asio::ssl::context> serverContext(Config& cfg);
  void acceptLoop(std::shared_ptr<boost::asio::ip::tcp::acceptor> listener, int port);
  void admit(boost::asio::ip::tcp::socket sock, int port);
  void handleTLSConn(boost::asio::ip::tcp::socket sock, int port, proxy::PreLoginPermit permit);
  boost::asio::awaitable<void> directHandshake(boost::asio::ip::tcp::socket sock, int port, std::string remote,
                                               proxy::PreLoginPermit permit);
  void logHandshake(SSL* ssl, int port, const std::string& remote);

  Config cfg_;
  boost::asio::ssl::context tlsCfg_;
  ConnHandler handler_;   // one of the two is set
  DirectHandler direct_;
  std::shared_ptr<proxy::PreLoginGate> gate_;
  std::shared_ptr<boost::asio::io_context> ownIoc_;  // when no io_context was given
  boost::asio::io_context& ioc_;
  std::mutex mu_;
  std::vector<std::shared_ptr<boost::asio::ip::tcp::acceptor>> listeners_;
  std::atomic<uint32_t> running_{0};
  std::atomic<bool> closed_{false};
  std::vector<std::jthread> threads_;
};

// StartIntegrated: NewServer then Start with cfg (DefaultConfig when none).
// Errors come back as "stunnel: %w" and "stunnel start: %w".
utils::Result<std::shared_ptr<Server>> StartIntegrated(const Config* cfg, ConnHandler handler,
                                                       boost::asio::io_context* ioc = nullptr);
utils::Result<std::shared_ptr<Server>> StartIntegratedDirect(const Config* cfg, DirectHandler handler,
                                                             boost::asio::io_context* ioc = nullptr,
                                                             std::shared_ptr<proxy::PreLoginGate> gate = nullptr);

}  // namespace stunnel

#pragma once
// The cluster's internal HTTPS server: HTTP/1.1 over TLS 1.3 that asks every
// client for a certificate and verifies one against the cluster CA when it is
// given (a connection without one is accepted; the routes decide). Handlers
// are the system's plain httpx handlers, run on the worker pool; the verified
// client certificate's common name reaches them as PeerCN(req).
#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "internal/cluster/certs.hpp"
#include "internal/cluster/model.hpp"
#include "internal/httpx/http.hpp"

namespace cluster {

struct TLSServerOptions {
  Ms header_timeout{10000};  // TLS handshake, then each request's head and body
  Ms write_timeout{10000};
  Ms idle_timeout{60000};
  size_t header_limit = 16 * 1024;
  // One thread: the acceptor and the connections are closed from posted
  // work that must never run beside their coroutines. The handlers run on
  // the worker pool either way.
  int io_threads = 1;
  Ms handler_timeout{10000};  // each request's deadline (req.deadline)
};

// The common name of the client certificate the TLS layer verified, or
// nothing when the request came without one.
std::optional<std::string> PeerCN(const httpx::Request& req);

class TLSServer {
 public:
  explicit TLSServer(TLSServerOptions opts = {});
  ~TLSServer();
  TLSServer(const TLSServer&) = delete;
  TLSServer& operator=(const TLSServer&) = delete;

  // Handle mounts a handler for exactly this method and path, reading at
  // most body_limit bytes of body (413 beyond).
  void Handle(const std::string& method, const std::string& path, httpx::Handler h, size_t body_limit);

  // Listen builds the TLS settings from the bundle and starts serving on
  // every address at port. With send_ca the server sends the CA certificate
  // after its own (lets a pinning client check the chain).
  // Error: "cluster/transport: listen %s: %w".
  utils::Status Listen(int port, const CertBundle& bundle, bool send_ca);
  int Port() const;

  // Close stops accepting and drops every open connection; safe to repeat.
  void Close();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace cluster

#pragma once
// The portable gateway server: serves the frame protocol on ordinary
// sockets, on one I/O thread of its own (Asio), with no thread per client or
// per flow. Every client's flows are kept in least-recently-used order and a
// client is closed when it sends no frame for ClientDisconnectTimeout.
//
// Thread rules: Listen, Start, ListenAndServe and Close may be called from any
// thread (not from the server's own callbacks, such as the Logger). The
// server's I/O thread lives until the Server is destroyed; destruction closes
// every client.
#include <memory>
#include <string>

#include "udpgw/gateway.hpp"

namespace udpgw {

class Server : public UDPGateway {
 public:
  // Applies the defaults to its copy of cfg. Holds no socket until Listen.
  explicit Server(ServerConfig cfg);
  ~Server() override;
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Listen, then Start, then wait until Close. After Close (even one made
  // before the call) it returns no error.
  utils::Status ListenAndServe(const std::string& addr) override;
  // Gives the stop signal and closes the listener (its close error is
  // returned). Clients already connected are not touched.
  utils::Status Close() override;

  // Binds and listens on "host:port" without accepting yet; a failure is
  // "udpgw: listen <addr>: <cause>".
  utils::Status Listen(const std::string& addr);
  // Starts accepting on the server's I/O thread and returns at once.
  void Start();

  const ServerConfig& config() const;

  struct State;  // defined in server.cpp

 private:
  std::unique_ptr<State> state_;
};

// NewServer returns the portable server with defaults applied.
std::shared_ptr<Server> NewServer(ServerConfig cfg);

}  // namespace udpgw

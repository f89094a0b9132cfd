#pragma once
// The CheckUser HTTP service: one per process, off until started on the port
// the administrator chooses. Start/Stop/IsActive/Port may be called from any
// thread.
#include <memory>
#include <mutex>
#include <string>

#include "database/pool.hpp"
#include "internal/httpx/server.hpp"
#include "internal/utils/result.hpp"

namespace checkuser {

class Server {
 public:
  Server() = default;
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Starts serving on ":port" (all addresses). The port is bound before
  // Start returns: a port that cannot be opened is an error and the service
  // stays off. Already active: no change on the same port, an error on
  // another.
  utils::Status Start(std::shared_ptr<database::Pool> pool, int port);

  // Graceful stop (5 s for requests in progress); returns the shutdown's
  // error. Nothing to do when not active.
  utils::Status Stop();

  bool IsActive() const;
  int Port() const;

 private:
  mutable std::mutex mu_;
  std::unique_ptr<httpx::Server> srv_;
  std::shared_ptr<database::Pool> db_;
  bool active_ = false;
  int port_ = 0;
};

// The process-wide CheckUser server, created on first use.
Server& GetServer();

// Starts the service at start-up when the settings say so
// (checkuser_ativo = "true", checkuser_porta a port); logs and returns
// otherwise.
void InitFromDB(std::shared_ptr<database::Pool> pool);

// The decimal number at the start of text (leading blanks skipped, anything
// after it ignored); 0 without one.
long long ParsePortText(const std::string& text);

}  // namespace checkuser

#pragma once
// The HTTP/1.1 server component. One instance per listening address; it owns
// its I/O threads. For each request it reads the head, asks the route hook
// for the handler and the body limit, reads the body within that limit, runs
// the handler on the shared worker pool or, for a route that never blocks, on
// the I/O thread itself, and writes the answer. No worker waits on a
// client's bytes: a body past its limit is refused without being read, and
// the handler sees the refusal through ReadBody.
//
// Time-outs: `read_timeout` bounds reading one request (head and body) from
// its first byte; `write_timeout` bounds writing one answer from the moment
// it starts; `idle_timeout` bounds the wait for the next request on a kept
// connection.
//
// Refusals: a head past `header_limit` gets 431, a head that does not parse
// 400, and the connection closes after the answer. The head is never allowed
// past kMaxHeaderBlock, whatever `header_limit` says: the parser keeps each
// field in 16-bit offsets and would throw on a longer field instead of
// refusing it. Requests sent back to back on one connection (pipelined) are
// answered one after the other, in order.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "internal/httpx/http.hpp"
#include "internal/utils/deadline.hpp"
#include "internal/utils/result.hpp"
#include "internal/utils/worker_pool.hpp"

namespace httpx {

struct Route {
  Handler handler;
  size_t body_limit = 1 << 20;
  // The pool that runs the handler; null: utils::WorkerPool::Shared(). A
  // route with costly work (password hashing) can get a pool of its own so
  // that a burst of it never starves the other routes.
  utils::WorkerPool* pool = nullptr;
  // The handler never blocks (no query, no hash, no body read): it runs on
  // the connection's I/O thread, answering without a hop to a pool and back.
  // Ignored for a request that carries a body.
  bool run_inline = false;
  // Whose request it is, for a pool that shares its threads fairly between
  // clients (the login's); empty for every other route.
  utils::FairKey fair = {};
};

// Sees the request head (no body yet) and picks the handler and body limit.
// Runs on an I/O thread: it must not block.
using RouteHook = std::function<Route(const Request&)>;

// The largest request head the parser is given (request line, every field
// and the blank line): below the parser's own per-field bound of 65,533 bytes.
inline constexpr size_t kMaxHeaderBlock = 64 * 1024;

struct ServerOptions {
  std::chrono::steady_clock::duration read_timeout = std::chrono::seconds(10);
  std::chrono::steady_clock::duration write_timeout = std::chrono::seconds(10);
  std::chrono::steady_clock::duration idle_timeout = std::chrono::seconds(60);
  size_t header_limit = kMaxHeaderBlock;  // capped at kMaxHeaderBlock
  size_t body_limit = 1 << 20;  // used by the Handler-only constructor
  int io_threads = 2;  // 0: one per processor of the machine
  // Requests one client address (utils::AddressKey: an IPv6 client as its
  // /64) may have on their way in (head or body not yet read) at once; a
  // further one is answered 429 before it is looked at.
  int max_reading_per_address = 32;
  // A peer for which `forwards` is true is a proxy speaking for many clients
  // (a trusted proxy): its requests are not counted against the peer's
  // address but, once the head is read, against client_of(head), the
  // client the proxy names (a body still to come then counts there; an
  // excess is answered 429). Without these, every request counts for its
  // TCP peer.
  std::function<bool(const std::string& peer_ip)> forwards;
  std::function<std::string(const Request& head)> client_of;
};

class Server {
 public:
  Server(RouteHook hook, ServerOptions opts = {});
  Server(Handler handler, ServerOptions opts = {});
  ~Server();  // stops hard if Shutdown was not called
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Listen binds and starts accepting. `addr` is "host:port", ":port" (every
  // address, IPv6 and IPv4), "[v6]:port"; port 0 picks a free port.
  // Errors read like "listen tcp :81: bind: address already in use".
  utils::Status Listen(const std::string& addr);

  // The bound port (after Listen).
  int Port() const;

  // Shutdown stops accepting, closes idle connections, lets requests in
  // flight finish until the deadline, then closes everything. Returns an
  // error when the deadline cut requests off. Safe to call more than once.
  utils::Status Shutdown(utils::Deadline deadline);

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace httpx

#pragma once
// The bridge between a classified client stream and its SSH session thread:
// the session thread gets one end of a socketpair; two pumps on the client's
// executor copy between the stream and the other end. The client's side
// first passes through the version-line filter.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "proxy/env.hpp"
#include "proxy/stream.hpp"

namespace proxy {

// What the bridge tells the session thread: when the client last sent bytes
// (steady-clock nanoseconds), which the keepalive takes as the client's answer.
struct BridgeLink {
  std::atomic<int64_t> last_client_rx{0};
  void Touch();
  int64_t Last() const { return last_client_rx.load(std::memory_order_relaxed); }
};

int64_t SteadyNanos();

// VersionLineFilter: before the client's SSH version line, lines that do not
// begin with "SSH-" are dropped; the version line must end within the first
// 255 bytes of the stream. Everything from the version line on passes as is.
class VersionLineFilter {
 public:
  // Appends to `out` what may pass; false when the limit was exceeded.
  bool Feed(std::string_view in, std::string& out);
  bool Done() const { return done_; }

 private:
  bool done_ = false;
  std::string line_;
  std::size_t consumed_ = 0;
};

// Starts the SSH session thread on `fd` (it takes ownership). Defined by the
// SSH server.
void StartSSH(int fd, std::string remote, std::shared_ptr<TunnelEnv> env,
              std::shared_ptr<BridgeLink> link);

// RunBridge serves a classified client until both sides are done. `replay`
// goes to the SSH side first. `start` launches the session on its end of the
// pair (StartSSH in production).
using StartSessionFn = std::function<void(int fd, std::string remote, std::shared_ptr<BridgeLink>)>;
asio::awaitable<void> RunBridge(std::shared_ptr<Stream> client, std::string replay, std::string remote,
                                StartSessionFn start);

// ServeClient: the entry point for any client stream (plain TCP or
// decrypted TLS): classifier, handshake, bridge and SSH session. Closes the
// stream when done. `remote` is the client's "ip:port".
asio::awaitable<void> ServeClient(std::shared_ptr<Stream> stream, std::string remote,
                                  std::shared_ptr<TunnelEnv> env);

}  // namespace proxy

#pragma once
// How a classified client reaches its SSH session thread. A plain TCP
// client whose pending bytes already hold its version line goes straight to
// libssh: the lines before that line are taken from the socket and the
// session thread reads the client's own socket. Any other client (TLS, or a
// TCP client that has not yet sent its whole version line) goes through the
// bridge: the session thread gets one end of a socketpair; two pumps on the
// client's executor copy between the stream and the other end in large
// chunks, the client's side first through the version-line filter.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "proxy/env.hpp"
#include "proxy/stream.hpp"

namespace proxy {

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

// Starts the SSH session thread on `fd` (it takes ownership). The session
// gives `permit` back once the client has logged in, or when it ends first.
// Defined by the SSH server.
void StartSSH(int fd, std::string remote, std::shared_ptr<TunnelEnv> env, PreLoginPermit permit = {});

// TakeClientSocket: for a peeked plain TCP client whose socket's next byte
// is the first to replay. When the bytes already there hold a line that
// begins with "SSH-" and ends within the first 255 bytes, takes the lines
// before it and returns the descriptor (the stream gives it up). Otherwise
// -1: deciding would mean waiting for bytes that belong to the SSH stream.
int TakeClientSocket(TcpStream& tcp);

// RunBridge serves a classified client until both sides are done. `replay`
// goes to the SSH side first. `start` launches the session on its end of the
// pair (StartSSH in production).
using StartSessionFn = std::function<void(int fd, std::string remote)>;
asio::awaitable<void> RunBridge(std::shared_ptr<Stream> client, std::string replay, std::string remote,
                                StartSessionFn start);

// MakeSessionPair: the socketpair between a bridge and its session, with
// 1 MiB buffers each way; false when none can be made.
bool MakeSessionPair(int fds[2]);

// RunDetachedBridge: the same bridge for a connection taken off the I/O
// threads (Stream::Detach): one small thread pumps both directions between
// the connection and the pair with its own poll loop, in large batches.
// Returns at once.
void RunDetachedBridge(std::unique_ptr<DetachedConn> client, std::string replay, std::string remote,
                       StartSessionFn start);

// ServeClient: the entry point for any client stream (plain TCP or
// decrypted TLS): classifier, handshake, bridge and SSH session. Closes the
// stream when done. `remote` is the client's "ip:port". `permit` (the
// connection's admission) goes to the SSH session at the hand-over; a
// connection that never gets there gives it back when it closes.
asio::awaitable<void> ServeClient(std::shared_ptr<Stream> stream, std::string remote,
                                  std::shared_ptr<TunnelEnv> env, PreLoginPermit permit = {});

}  // namespace proxy

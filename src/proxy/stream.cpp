/*
 * Runs plain TCP connections as Asio coroutines and holds the socket options and endpoint text
 * they share. Reads, writes and waits suspend the caller and hand a failure back as an error code
 * instead of throwing it. The raw descriptor leaves in two ways: peeking lends it while the stream
 * still owns it, and releasing passes ownership to the caller.
 */
#include "proxy/stream.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace proxy {

asio::awaitable<IoResult> TcpStream::ReadSome(asio::mutable_buffer buf) {
  IoResult r;
  r.n = co_await sock_.async_read_some(buf, asio::redirect_error(asio::use_awaitable, r.ec));
  co_return r;
}

asio::awaitable<IoResult> TcpStream::WriteAll(asio::const_buffer buf) {
  IoResult r;
  r.n = co_await asio::async_write(sock_, buf, asio::redirect_error(asio::use_awaitable, r.ec));
  co_return r;
}

asio::awaitable<error_code> TcpStream::WaitReadable() {
  error_code ec;
  co_await sock_.async_wait(asio::socket_base::wait_read, asio::redirect_error(asio::use_awaitable, ec));
  co_return ec;
}

int TcpStream::BeginPeeking() {
  if (!sock_.is_open()) return -1;
  peeking_ = true;
  return sock_.native_handle();
}

// Blocking mode is restored first, while the socket object still holds the descriptor. The caller
// must close what it gets; -1 means the stream was already closed.
int TcpStream::Release() {
  if (!sock_.is_open()) return -1;
  error_code ec;
  sock_.native_non_blocking(false, ec);
  return sock_.release(ec);
}

void SocketStream::ShutdownWrite() {
  error_code ec;
  sock_.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
}

void SocketStream::Cancel() {
  error_code ec;
  sock_.cancel(ec);
}

void SocketStream::Close() {
  error_code ec;
  sock_.close(ec);
}

void TcpStream::Tune() {
  if (sock_.is_open()) TuneConn(sock_.native_handle(), 2 << 20, 2 << 20);
}

std::string EndpointText(const asio::ip::tcp::endpoint& ep) {
  auto addr = ep.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped())
    addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
  if (addr.is_v6()) return "[" + addr.to_string() + "]:" + std::to_string(ep.port());
  return addr.to_string() + ":" + std::to_string(ep.port());
}

void TuneConn(int fd, int rcvbuf, int sndbuf) {
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // Linger on with zero seconds makes close() drop unsent data and reset the connection, leaving
  // no TIME_WAIT behind.
  linger lg{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
  setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
  // The first probe goes out after 30 idle seconds, and unanswered ones repeat every 30.
  int period = 30;
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &period, sizeof period);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &period, sizeof period);
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
  setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
  int busy = 50;
  setsockopt(fd, SOL_SOCKET, SO_BUSY_POLL, &busy, sizeof busy);
  int cpu = 0;
  setsockopt(fd, SOL_SOCKET, SO_INCOMING_CPU, &cpu, sizeof cpu);
}

void TuneListener(int fd) {
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
  int rcv = 4 << 20;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcv, sizeof rcv);
}

}  // namespace proxy

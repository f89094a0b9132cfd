#pragma once
// The byte stream a tunnel client arrives on, as the classifier and the
// bridge see it: a plain TCP socket here, a decrypted TLS stream in the TLS
// front end. All operations run on the stream's executor (one strand per
// connection); Cancel aborts the pending read or write, which then completes
// with operation_aborted.
#include <utility>  // before Asio: its awaitable needs std::exchange

#include <boost/asio.hpp>
#include <cstddef>
#include <memory>
#include <string>

namespace proxy {

namespace asio = boost::asio;
using error_code = boost::system::error_code;

struct IoResult {
  std::size_t n = 0;
  error_code ec;
};

// A client connection taken off the I/O threads so that one thread can
// serve it end to end with its own poll loop. Every call returns at once;
// the destructor closes the connection.
class DetachedConn {
 public:
  enum class Io { kOk, kWait, kEof, kError };
  virtual ~DetachedConn() = default;
  // The descriptor to poll.
  virtual int Fd() const = 0;
  // Reads up to `len` bytes into `buf` and sets `n`. kOk: more may be ready
  // at once; kWait: wait until Fd() is readable (n may still be > 0); kEof
  // and kError only with n == 0.
  virtual Io Read(char* buf, std::size_t len, std::size_t& n) = 0;
  // Takes all of `data`, queueing what the socket cannot take now; false
  // when the connection is broken.
  virtual bool Write(const char* data, std::size_t len) = 0;
  // Sends what Write queued: kOk when nothing is left, kWait when Fd() must
  // become writable first, kError.
  virtual Io Flush() = 0;
  virtual std::size_t Queued() const = 0;
  // Ends the sending direction (TCP half-close).
  virtual void ShutdownWrite() = 0;
  // Gives back the memory of buffers an idle connection does not need.
  virtual void ReleaseBuffers() {}
};

class Stream {
 public:
  virtual ~Stream() = default;
  virtual asio::any_io_executor Executor() = 0;
  // Reads at least one byte (n > 0), or fails (ec set; eof at the end).
  virtual asio::awaitable<IoResult> ReadSome(asio::mutable_buffer buf) = 0;
  // Writes the whole buffer or fails.
  virtual asio::awaitable<IoResult> WriteAll(asio::const_buffer buf) = 0;
  // Ends the sending direction (TCP half-close; TLS close_notify).
  virtual void ShutdownWrite() = 0;
  virtual void Cancel() = 0;
  virtual void Close() = 0;
  // Socket tuning for plain TCP sockets (2 MiB buffers); a no-op otherwise.
  virtual void Tune() {}
  // Bytes a read would return now without waiting (0 when unknown).
  virtual std::size_t ReadyBytes() { return 0; }
  // Waits until the stream has bytes to read (or its end, or an error).
  virtual asio::awaitable<error_code> WaitReadable() { co_return asio::error::operation_not_supported; }
  // A stream whose bytes can be looked at without taking them (plain TCP)
  // returns its descriptor and from then on keeps unread whatever the
  // classifier does not drop itself; others return -1.
  virtual int BeginPeeking() { return -1; }
  bool Peeking() const { return peeking_; }
  // A stream that can be served off the I/O threads gives up its
  // connection here (the stream is closed from then on); others return
  // null.
  virtual std::unique_ptr<DetachedConn> Detach() { return nullptr; }

 protected:
  bool peeking_ = false;
};

// SocketStream: a stream over one TCP socket of its own; shutting down,
// cancelling and closing act on that socket, errors ignored.
class SocketStream : public Stream {
 public:
  explicit SocketStream(asio::ip::tcp::socket sock) : sock_(std::move(sock)) {}
  asio::any_io_executor Executor() override { return sock_.get_executor(); }
  void ShutdownWrite() override;
  void Cancel() override;
  void Close() override;

 protected:
  asio::ip::tcp::socket sock_;
};

// TcpStream: a plain TCP connection.
class TcpStream final : public SocketStream {
 public:
  explicit TcpStream(asio::ip::tcp::socket sock) : SocketStream(std::move(sock)) {}
  asio::awaitable<IoResult> ReadSome(asio::mutable_buffer buf) override;
  asio::awaitable<IoResult> WriteAll(asio::const_buffer buf) override;
  void Tune() override;
  asio::awaitable<error_code> WaitReadable() override;
  int BeginPeeking() override;
  asio::ip::tcp::socket& Socket() { return sock_; }
  // Gives up the descriptor (blocking mode restored); the stream is closed.
  int Release();
};

// The text "ip:port" of an endpoint (IPv4-mapped IPv6 addresses unmapped,
// IPv6 hosts in brackets).
std::string EndpointText(const asio::ip::tcp::endpoint& ep);

// Socket tuning of plain TCP sockets; every error is ignored.
void TuneConn(int fd, int rcvbuf, int sndbuf);
void TuneListener(int fd);

}  // namespace proxy

#pragma once
// One TLS server connection driven with OpenSSL directly on a non-blocking
// socket. Records are read straight from the socket with read-ahead into a
// large buffer, so a burst of records costs one read; the records OpenSSL
// writes are gathered in memory and Flush sends them in large writes. No
// call ever waits: the caller waits for the socket (an Asio wait on the I/O
// threads during the handshake and the classification, a poll loop on the
// connection's own thread afterwards).
#include <openssl/ssl.h>

#include <cstddef>
#include <string>
#include <utility>  // before Asio: its awaitable needs std::exchange

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace stunnel {

class TlsConn {
 public:
  enum class Status { kOk, kWantRead, kWantWrite, kEof, kError };

  // A server connection on `fd` (not owned: whoever owns the descriptor
  // must outlive every call) with the settings of `ctx`.
  TlsConn(SSL_CTX* ctx, int fd);
  ~TlsConn();
  TlsConn(const TlsConn&) = delete;
  TlsConn& operator=(const TlsConn&) = delete;

  bool ok() const { return ssl_ != nullptr; }
  SSL* native_handle() { return ssl_; }
  int Fd() const { return fd_; }

  // One step of the server handshake: kOk when it is complete, kWantRead
  // (Flush first, then wait for the socket), kError.
  Status Handshake();
  // Decrypts up to `len` bytes into `buf` and sets `n`: kOk when more may
  // be ready at once, kWantRead when the socket must be waited on (n may
  // be > 0); kEof (close_notify or a peer that just closed) and kError
  // only once no byte is returned.
  Status Read(char* buf, std::size_t len, std::size_t& n);
  // Encrypts all of `data` into the queue of records to send.
  Status Write(const char* data, std::size_t len);
  // Sends queued records: kOk when none is left, kWantWrite, kError.
  Status Flush();
  std::size_t Queued() const { return out_.size() - out_off_; }
  // Decrypted bytes OpenSSL holds, readable without the socket.
  std::size_t Pending() const;
  // Frees the queue's memory when it is empty.
  void ReleaseBuffers();
  // Why the last call failed (OpenSSL's text), for the debug log.
  const std::string& LastError() const { return last_error_; }

  // Appends records to the queue (the write side of the connection's BIO).
  void Queue(const char* data, std::size_t len) { out_.append(data, len); }

 private:
  Status Fail(int rc);

  SSL* ssl_ = nullptr;
  int fd_;
  std::string out_;
  std::size_t out_off_ = 0;
  Status sticky_ = Status::kOk;  // an end already seen
  std::string last_error_;
};

// Sends everything queued on `tls`, waiting on `sock` (the same descriptor)
// while it is full. Fails with the socket's error, or with
// connection_reset when the connection broke.
boost::asio::awaitable<boost::system::error_code> FlushAll(boost::asio::ip::tcp::socket& sock, TlsConn& tls);

}  // namespace stunnel

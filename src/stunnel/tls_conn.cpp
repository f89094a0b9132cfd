/*
 * Drives one TLS server connection over a non-blocking socket. Incoming records go from the socket
 * through OpenSSL's read-ahead buffer into the caller's memory, while outgoing ones, handshake
 * messages included, pass through a custom BIO into a string queue held by the connection. Nothing
 * reaches the peer until Flush sends that queue, so a caller flushes after Handshake, Read or
 * Write whenever bytes are queued. OpenSSL failures go through Fail, which remembers the end of
 * the stream so that later reads report it again.
 */
#include "stunnel/tls_conn.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <sys/socket.h>

#include <cerrno>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "internal/utils/openssl_error.hpp"

namespace stunnel {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

// Size of the read-ahead buffer: one read takes several full records.
constexpr long kReadAhead = 128 * 1024;

// The write side of every connection: appends each record to its
// TlsConn's queue and never blocks.
int QueueWrite(BIO* b, const char* data, int len) {
  static_cast<TlsConn*>(BIO_get_data(b))->Queue(data, static_cast<std::size_t>(len));
  return len;
}

// Answers 1 to a flush because OpenSSL flushes its handshake messages and takes a lower result as
// unfinished; the real sending is left to TlsConn::Flush.
long QueueCtrl(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }

// BIO_write refuses a BIO that is not marked initialised.
int QueueCreate(BIO* b) {
  BIO_set_init(b, 1);
  return 1;
}

const BIO_METHOD* QueueMethod() {
  static const BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "lumo record queue");
    BIO_meth_set_write(m, QueueWrite);
    BIO_meth_set_ctrl(m, QueueCtrl);
    BIO_meth_set_create(m, QueueCreate);
    return m;
  }();
  return method;
}

std::string OpenSSLText() { return utils::TakeOpenSSLError().value_or("connection closed"); }

}  // namespace

TlsConn::TlsConn(SSL_CTX* ctx, int fd) : fd_(fd) {
  SSL* ssl = SSL_new(ctx);
  if (!ssl) return;
  BIO* rbio = BIO_new_socket(fd, BIO_NOCLOSE);
  BIO* wbio = BIO_new(QueueMethod());
  if (!rbio || !wbio) {
    BIO_free(rbio);
    BIO_free(wbio);
    SSL_free(ssl);
    return;
  }
  // The BIO keeps a raw pointer to this object, which must therefore stay at the same address
  // while ssl_ lives. SSL_set_bio hands both BIOs to the SSL, so SSL_free releases them.
  BIO_set_data(wbio, this);
  SSL_set_bio(ssl, rbio, wbio);
  // Idle connections keep no record buffers.
  SSL_set_mode(ssl, SSL_MODE_RELEASE_BUFFERS);
  SSL_set_read_ahead(ssl, 1);
  SSL_set_default_read_buffer_len(ssl, kReadAhead);
  ssl_ = ssl;
}

TlsConn::~TlsConn() {
  if (ssl_) SSL_free(ssl_);
}

// SSL_get_error also looks at the thread's error queue, which is why the callers clear it before
// calling OpenSSL. Want-read and want-write are passing states and leave sticky_ alone.
TlsConn::Status TlsConn::Fail(int rc) {
  int err = SSL_get_error(ssl_, rc);
  switch (err) {
    case SSL_ERROR_WANT_READ:
      return Status::kWantRead;
    case SSL_ERROR_WANT_WRITE:
      return Status::kWantWrite;
    case SSL_ERROR_ZERO_RETURN:
      sticky_ = Status::kEof;
      return sticky_;
    default:
      break;
  }
  // A peer that goes away without close_notify ends its stream like any
  // other: OpenSSL reports it as an unexpected end of file.
  unsigned long e = ERR_peek_error();
  bool eof = (err == SSL_ERROR_SYSCALL && e == 0 && errno == 0) ||
             (err == SSL_ERROR_SSL && ERR_GET_REASON(e) == SSL_R_UNEXPECTED_EOF_WHILE_READING);
  // Takes the error off the queue, so the end-of-file test above has to come first.
  last_error_ = OpenSSLText();
  sticky_ = eof ? Status::kEof : Status::kError;
  return sticky_;
}

TlsConn::Status TlsConn::Handshake() {
  ERR_clear_error();
  errno = 0;
  int rc = SSL_accept(ssl_);
  return rc == 1 ? Status::kOk : Fail(rc);
}

TlsConn::Status TlsConn::Read(char* buf, std::size_t len, std::size_t& n) {
  n = 0;
  if (sticky_ != Status::kOk) return sticky_;
  ERR_clear_error();
  while (n < len) {
    std::size_t got = 0;
    errno = 0;
    int rc = SSL_read_ex(ssl_, buf + n, len - n, &got);
    if (rc == 1) {
      n += got;
      continue;
    }
    Status st = Fail(rc);
    // Bytes already decrypted stay counted in n: with 1000 bytes read before the socket runs dry,
    // the caller gets kWantRead and n = 1000.
    if (st == Status::kWantRead || st == Status::kWantWrite) return Status::kWantRead;
    // The end is reported by the next call, once these bytes are taken.
    return n > 0 ? Status::kOk : st;
  }
  return Status::kOk;
}

TlsConn::Status TlsConn::Write(const char* data, std::size_t len) {
  // kEof does not stop writing: a peer that ended its own sending may still receive.
  if (sticky_ == Status::kError) return sticky_;
  ERR_clear_error();
  std::size_t done = 0;
  while (done < len) {
    std::size_t w = 0;
    int rc = SSL_write_ex(ssl_, data + done, len - done, &w);
    if (rc != 1) {
      Fail(rc);
      return Status::kError;
    }
    done += w;
  }
  return Status::kOk;
}

TlsConn::Status TlsConn::Flush() {
  while (out_off_ < out_.size()) {
    ssize_t n = ::send(fd_, out_.data() + out_off_, out_.size() - out_off_, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      // After a partial send only the offset moves: with 10000 bytes queued and 4000 sent,
      // Queued() is 6000 and the next send starts at byte 4000.
      out_off_ += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Status::kWantWrite;
    return Status::kError;
  }
  out_.clear();
  out_off_ = 0;
  return Status::kOk;
}

std::size_t TlsConn::Pending() const { return static_cast<std::size_t>(SSL_pending(ssl_)); }

void TlsConn::ReleaseBuffers() {
  // clear() would keep the capacity; swapping with an empty string gives the memory back.
  if (Queued() == 0) std::string().swap(out_);
}

asio::awaitable<error_code> FlushAll(asio::ip::tcp::socket& sock, TlsConn& tls) {
  for (;;) {
    TlsConn::Status st = tls.Flush();
    if (st == TlsConn::Status::kOk) co_return error_code{};
    if (st != TlsConn::Status::kWantWrite) co_return asio::error::connection_reset;
    error_code ec;
    co_await sock.async_wait(asio::socket_base::wait_write, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return ec;
  }
}

}  // namespace stunnel

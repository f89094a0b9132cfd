#pragma once
// The connection classifier: reads a tunnel client's first header, tells raw
// SSH from an HTTP payload, writes the handshake the client app expects and
// hands the stream to the SSH server with every byte it read and did not
// consume. Works on any Stream, so the TLS front end reuses it unchanged.
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "proxy/env.hpp"
#include "proxy/stream.hpp"

namespace proxy {

// ClassifierConn: a stream plus the bytes read ahead of the consumer (a
// buffered reader of up to 4,096 bytes per read). Reads are bounded by a
// time-out; a time-out is reported as asio::error::timed_out.
//
// On a stream that can be peeked (plain TCP) nothing is taken from the
// socket while classifying: bytes are looked at with MSG_PEEK, and only
// those the classifier drops (a header, a request answered during the
// drain, an exchange's payload) are taken. At the hand-over the socket
// still holds exactly the bytes to replay followed by the rest of the
// client's stream, so the SSH server can read the socket itself.
class ClassifierConn {
 public:
  ClassifierConn(std::shared_ptr<Stream> s, std::string remote);

  Stream& stream() { return *stream_; }
  const std::string& Remote() const { return remote_; }
  const std::string& Host() const { return host_; }

  // Bytes read and not yet consumed.
  std::string& Buffered() { return buf_; }
  // Takes everything buffered.
  std::string TakeBuffered();
  // Reads once more (appending at least one byte to Buffered()), waiting at
  // most `timeout`.
  asio::awaitable<error_code> Fill(std::chrono::steady_clock::duration timeout);
  // Reads up to `max` bytes: from the buffer first, else one read.
  asio::awaitable<error_code> ReadUpTo(std::size_t max, std::chrono::steady_clock::duration timeout,
                                       std::string& out);
  asio::awaitable<error_code> Write(std::string_view data);

  // Every byte taken out of Buffered() so far is dropped: it will not be
  // replayed. Takes them from a peeked socket; nothing to do otherwise.
  void DropTaken();
  // The hand-over replays `replay_len` bytes: the last ones pulled so far.
  // On a peeked socket everything before them is taken, so the socket's next
  // byte is the replay's first.
  void KeepOnly(std::size_t replay_len);

 private:
  asio::awaitable<error_code> PeekFill(std::chrono::steady_clock::duration timeout);
  void TakeFromSocket(std::size_t upto);

  std::shared_ptr<Stream> stream_;
  std::string remote_;
  std::string host_;
  std::string buf_;
  // Peeked socket: its descriptor, the stream offset of its next unread
  // byte, and the offset just past the last byte pulled into buf_.
  int peek_fd_ = -1;
  std::size_t taken_ = 0;
  std::size_t pulled_ = 0;
};

// The first header: its text, whether it is raw SSH, or the reason it could
// not be read ("header muito grande", "header vazio", a read error).
struct Header {
  std::string text;
  bool raw_ssh = false;
  std::string error;
};

// Classifier time limits; tests shorten them.
struct ClassifierTimeouts {
  std::chrono::milliseconds header{10'000};
  std::chrono::milliseconds line_gap{800};
  std::chrono::milliseconds drain{600};
};

inline constexpr std::size_t kMaxHeader = 4096;

// The header must be whole by `deadline` (the zero time: t.header from
// now), however slowly it trickles: past it the header fails ("header
// incompleto") and the connection is closed. A client that stops between
// lines for t.line_gap is classified with what it sent.
asio::awaitable<Header> ReadHTTPHeader(ClassifierConn& c, const ClassifierTimeouts& t,
                                       std::chrono::steady_clock::time_point deadline = {});

// After the default reply: up to 5 reads of at most 1,024 bytes, each
// waiting at most `t.drain`; a complete second request gets another reply.
// Returns the bytes to replay before what the buffer still holds.
asio::awaitable<std::string> DrainHTTPExchanges(ClassifierConn& c, const std::string& reply,
                                                const ClassifierTimeouts& t);

// The default "101" reply for a status line.
std::string DefaultReply(const std::string& status_line);

bool LooksLikeHTTP(std::string_view b);
bool IsHTTPComplete(std::string_view b);
bool IsPatternMatch(std::string_view b, std::string_view pattern);
std::string ExtractFirstLine(std::string_view s);
std::string ProcessPayloadMarkers(std::string s);
bool NeedsSplitSending(std::string_view s);

// HandOver: what the SSH side receives: the stream and the bytes to replay.
// It runs the session to its end.
using HandOverFn = std::function<asio::awaitable<void>(std::shared_ptr<Stream>, std::string replay,
                                                       std::string remote)>;

// What the classifier tells its caller about one connection: when it was
// accepted (the header's time counts from then; the zero time: from the
// start of HandleConn), and how far the client has got (its header read,
// its SSH version seen), for the pre-login gate.
struct ClassifierHooks {
  std::chrono::steady_clock::time_point accepted{};
  std::function<void(Progress)> progress;
};

// HandleConn classifies one connection, answers its handshake and hands it
// over; the stream is closed on every path when it returns.
asio::awaitable<void> HandleConn(std::shared_ptr<Stream> stream, std::string remote,
                                 std::shared_ptr<TunnelEnv> env, HandOverFn handover,
                                 ClassifierTimeouts t = {}, ClassifierHooks hooks = {});

}  // namespace proxy

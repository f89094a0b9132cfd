// Clients and flows of the portable server (see server_internal.hpp).
#include <cerrno>
#include <cstring>

#include "udpgw/frame.hpp"
#include "udpgw/server_internal.hpp"

namespace udpgw {

namespace {

// Free space asked of the read buffer before each read, and its first size.
constexpr size_t kReadRoom = 4096;
constexpr size_t kInitialReadBuffer = 16384;
// Answers queued for one client beyond which its flows stop reading their
// sockets (the kernel's receive buffers then hold or drop datagrams, as UDP
// does), and the level at which they resume.
constexpr size_t kMaxQueuedBytes = 256 * 1024;
// The gap between the two levels keeps flows from pausing and resuming around a single threshold.
constexpr size_t kResumeQueuedBytes = 64 * 1024;
// Datagrams read per wake-up of one flow.
constexpr int kDatagramsPerWake = 16;

// Receive errors that report something about one earlier datagram (an ICMP
// answer) rather than the socket: reading goes on after them.
bool TransientReceiveError(const boost::system::error_code& ec) {
  // The errno values below have this meaning only in the system category.
  if (ec.category() != boost::system::system_category()) return false;
  switch (ec.value()) {
    case ECONNREFUSED:
    case EHOSTUNREACH:
    case ENETUNREACH:
    case EHOSTDOWN:
    case ENETDOWN:
    case EMSGSIZE:
    case ENOBUFS:
    case ENOMEM:
    case EINTR:
      return true;
    default:
      return false;
  }
}

SteadyClock::time_point DeadlineAfter(std::chrono::nanoseconds timeout) {
  using namespace std::chrono;
  auto now = SteadyClock::now();
  // The cap of 100 years keeps now + timeout from overflowing the clock's 64-bit nanosecond count,
  // which spans about 292 years.
  constexpr auto kLongest = hours(24 * 365 * 100);
  if (timeout > kLongest) return now + kLongest;
  return now + duration_cast<SteadyClock::duration>(timeout);
}

}  // namespace

// ---- ServerConn ----

ServerConn::ServerConn(ServerClient* client, uint16_t conid, UDPAddr dest, UDPAddr orig, udp::socket sock)
    : client_(client), conid_(conid), dest_(dest), orig_(orig), sock_(std::move(sock)) {}

// The handler's shared pointer keeps the flow alive until the wait completes, even if the client
// has dropped it meanwhile. OnReadable starts the next wait, so one is pending at a time.
void ServerConn::WaitReadable() {
  if (closed_) return;
  sock_.async_wait(udp::socket::wait_read,
                   [self = shared_from_this()](const boost::system::error_code& ec) { self->OnReadable(ec); });
}

void ServerConn::OnReadable(const boost::system::error_code& ec) {
  // This check must come before any use of client_, which may be gone once the flow is closed.
  if (closed_) return;
  const ServerConfig& cfg = client_->server()->cfg;
  if (ec) {
    Logf(cfg, kPortableTag, "ERROR UDP recv from %s: %s", dest_.String().c_str(), ec.message().c_str());
    return;
  }
  // One buffer serves every flow: each datagram is framed by SendFrame before the next receive
  // overwrites it.
  std::vector<uint8_t>& buf = client_->server()->recv_buf;
  // The bound lets other flows and clients have their turn on the I/O thread. Congestion is
  // checked only after the loop, so one wake-up can pass the queue limit by up to 16 answers.
  for (int i = 0; i < kDatagramsPerWake; ++i) {
    boost::system::error_code rec;
    // A datagram longer than the buffer (UDPMTU bytes) is cut to its size.
    size_t n = sock_.receive(asio::buffer(buf), 0, rec);
    if (rec == asio::error::would_block || rec == asio::error::try_again) break;
    if (rec) {
      if (closed_) return;
      Logf(cfg, kPortableTag, "ERROR UDP recv from %s: %s", dest_.String().c_str(), rec.message().c_str());
      if (TransientReceiveError(rec)) continue;
      return;  // the flow stays, but its answers are no longer read
    }
    client_->SendFrame(conid_, orig_, std::span<const uint8_t>(buf.data(), n));
    if (closed_) return;
  }
  // A parked flow has no wait pending; OnWrite starts one again when the queue has drained.
  if (client_->Congested()) {
    client_->Park(shared_from_this());
    return;
  }
  WaitReadable();
}

void ServerConn::Write(std::span<const uint8_t> payload) {
  if (closed_) return;
  boost::system::error_code ec;
  // The socket is non-blocking, so a full send buffer costs this datagram and a log line but does
  // not stall the thread.
  sock_.send(asio::buffer(payload.data(), payload.size()), 0, ec);
  if (ec) {
    Logf(client_->server()->cfg, kPortableTag, "ERROR UDP write to %s: %s", dest_.String().c_str(),
         ec.message().c_str());
  }
}

void ServerConn::Close() {
  if (closed_) return;
  // Set before the socket closes: the aborted wait still calls OnReadable, which then returns
  // without logging.
  closed_ = true;
  boost::system::error_code ec;
  sock_.close(ec);
}

// ---- ServerClient ----

ServerClient::ServerClient(Server::State* server, tcp::socket sock, std::string remote)
    : server_(server),
      sock_(std::move(sock)),
      remote_(std::move(remote)),
      timer_(server->io),
      rbuf_(kInitialReadBuffer) {}

void ServerClient::Start() {
  // The deadline has to be set before ArmTimer reads it.
  RenewDeadline();
  ArmTimer();
  Read();
}

void ServerClient::RenewDeadline() { deadline_ = DeadlineAfter(server_->cfg.ClientDisconnectTimeout); }

void ServerClient::ArmTimer() {
  timer_.expires_at(deadline_);
  timer_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) { self->OnTimer(ec); });
}

void ServerClient::OnTimer(const boost::system::error_code& ec) {
  if (closed_ || ec == asio::error::operation_aborted) return;
  // Frames move only deadline_, not the timer. With a timeout of 60 s and a frame at 50 s, the
  // timer fires at 60 s, sees a deadline of 110 s and is armed again for that.
  if (SteadyClock::now() < deadline_) {
    ArmTimer();  // frames arrived meanwhile and moved the deadline
    return;
  }
  LogReadFailure("i/o timeout");
  End();
}

void ServerClient::LogReadFailure(const std::string& cause) {
  // Fewer unread bytes than a length field means the header was still awaited; this includes an
  // idle client with nothing buffered.
  const char* what = rend_ - rstart_ < kLengthFieldSize ? "header" : "payload";
  Logf(server_->cfg, kPortableTag, "ERROR read %s from %s: %s", what, remote_.c_str(), cause.c_str());
}

void ServerClient::Read() {
  // Make room for at least kReadRoom more bytes and for the whole of the
  // frame being received; keep the unread bytes at the front.
  size_t pending = rend_ - rstart_;
  size_t need = std::max(want_, pending + kReadRoom);
  // With rstart_ at 14000, 300 bytes pending and a buffer of 16384, only 2384 bytes remain against
  // a need of 4396, so the unread bytes move to the front. The buffer grows only if that is not
  // enough. Both are possible because no read is outstanding here.
  if (rstart_ > 0 && rbuf_.size() - rstart_ < need) {
    std::memmove(rbuf_.data(), rbuf_.data() + rstart_, pending);
    rstart_ = 0;
    rend_ = pending;
  }
  if (rbuf_.size() - rstart_ < need) rbuf_.resize(rstart_ + need);
  sock_.async_read_some(asio::buffer(rbuf_.data() + rend_, rbuf_.size() - rend_),
                        [self = shared_from_this()](const boost::system::error_code& ec, size_t n) {
                          self->OnRead(ec, n);
                        });
}

void ServerClient::OnRead(const boost::system::error_code& ec, size_t n) {
  if (closed_) return;
  if (ec) {
    if (ec == asio::error::eof) {
      // End of stream between frames is an orderly departure.
      if (rend_ != rstart_) LogReadFailure("unexpected EOF");
    } else {
      LogReadFailure(ec.message());
    }
    End();
    return;
  }
  rend_ += n;
  ProcessFrames();
  // ProcessFrames may have ended the client, whose socket is then closed.
  if (!closed_) Read();
}

void ServerClient::ProcessFrames() {
  const ServerConfig& cfg = server_->cfg;
  want_ = 0;
  while (!closed_) {
    Cut cut = CutFrame(std::span<const uint8_t>(rbuf_.data() + rstart_, rend_ - rstart_), cfg.UDPMTU);
    if (cut.status == CutStatus::kTooLarge) {
      Logf(cfg, kPortableTag, "ERROR packet too large (%zu > %lld) from %s", cut.length,
           static_cast<long long>(MaxLengthField(cfg.UDPMTU)), remote_.c_str());
      End();
      return;
    }
    if (cut.status == CutStatus::kNeedMore) {
      // Tells Read how much room the whole frame needs, so a large one fits without repeated
      // growth.
      want_ = cut.frame_size;
      break;
    }
    HandlePacket(cut.body);
    rstart_ += cut.frame_size;
    // Every complete frame renews the deadline, keep-alives and ignored ones included; the bytes
    // of an unfinished frame do not.
    RenewDeadline();
  }
  if (rstart_ == rend_) rstart_ = rend_ = 0;
}

void ServerClient::HandlePacket(std::span<const uint8_t> bytes) {
  const ServerConfig& cfg = server_->cfg;
  Body body = ParseBody(bytes, cfg.UDPMTU);
  switch (body.kind) {
    case BodyKind::kTooShort:
    case BodyKind::kKeepAlive:
    case BodyKind::kShortAddress:
      return;
    case BodyKind::kPayloadTooLarge:
      Logf(cfg, kPortableTag, "ERROR payload too large (%zu > %d) from %s", body.payload.size(), cfg.UDPMTU,
           remote_.c_str());
      return;
    case BodyKind::kDatagram:
      break;
  }
  // Only the socket's destination changes for DNS: the flow keeps body.addr as its orig, so
  // answers carry the address the client asked for.
  UDPAddr target = (body.flags & FlagDNS) ? cfg.dnsFallback() : body.addr;

  std::shared_ptr<ServerConn> flow;
  if (auto found = flows_.find(body.conid); found != flows_.end()) {
    auto it = found->second;
    if (FlowReusable((*it)->orig(), body.flags, body.addr)) {
      // Splicing leaves the iterator valid, so the entry in flows_ needs no update.
      lru_.splice(lru_.end(), lru_, it);  // most recently used goes last
      flow = *it;
    } else {
      // The conid now stands for another address; the old flow is closed so that its answers
      // cannot arrive under the new meaning.
      RemoveFlow(it);
    }
  }
  if (!flow) {
    // With a limit of 2 and flows 7 and 9 last used in that order, a frame for conid 11 closes
    // flow 7. The eviction stands even if CreateFlow then fails. The empty check protects begin()
    // when the limit is zero or less.
    if (static_cast<int64_t>(flows_.size()) >= cfg.MaxConnectionsPerClient && !lru_.empty()) {
      RemoveFlow(lru_.begin());
    }
    flow = CreateFlow(body.conid, target, body.addr);
    if (!flow) return;
  }
  flow->Write(body.payload);
}

void ServerClient::RemoveFlow(FlowList::iterator it) {
  // This copy keeps the flow alive after the list entry is erased, for the Close below.
  std::shared_ptr<ServerConn> flow = *it;
  flows_.erase(flow->conid());
  lru_.erase(it);
  flow->Close();
}

std::shared_ptr<ServerConn> ServerClient::CreateFlow(uint16_t conid, const UDPAddr& target,
                                                     const UDPAddr& orig) {
  udp::endpoint ep = ToEndpoint(target);
  udp::socket sock(server_->io);
  boost::system::error_code ec;
  sock.open(ep.protocol(), ec);
  // OnReadable depends on non-blocking mode: its loop ends when receive reports would_block.
  if (!ec) sock.non_blocking(true, ec);
  // Connecting lets send go without an address and makes the kernel deliver only datagrams from
  // the target.
  if (!ec) sock.connect(ep, ec);
  if (ec) {
    Logf(server_->cfg, kPortableTag, "ERROR UDP dial %s: %s", target.String().c_str(), ec.message().c_str());
    return nullptr;
  }
  auto flow = std::make_shared<ServerConn>(this, conid, target, orig, std::move(sock));
  // The conid must not be in flows_ already, or its old list entry would lose its map entry;
  // HandlePacket removes it first.
  flows_[conid] = lru_.insert(lru_.end(), flow);
  flow->WaitReadable();
  return flow;
}

void ServerClient::SendFrame(uint16_t conid, const UDPAddr& orig, std::span<const uint8_t> data) {
  if (closed_) return;
  if (!BuildFrameInto(pending_, conid, orig, data)) {
    // Its length would not fit the 16-bit field: sending it would break the stream.
    Logf(server_->cfg, kPortableTag, "ERROR answer too large for a frame (%zu bytes) to %s, dropped",
         data.size(), remote_.c_str());
    return;
  }
  // While a write is running the frame just waits in pending_, and OnWrite sends it with the next
  // batch.
  if (!write_busy_) StartWrite();
}

// The batch being written counts in full until its write completes.
size_t ServerClient::QueuedBytes() const { return pending_.size() + (write_busy_ ? writing_.size() : 0); }

bool ServerClient::Congested() const { return QueuedBytes() >= kMaxQueuedBytes; }

void ServerClient::Park(std::shared_ptr<ServerConn> conn) { parked_.push_back(std::move(conn)); }

void ServerClient::StartWrite() {
  // Call only when no write is running: writing_ must stay unchanged until async_write completes.
  // The swap also hands the old buffer's capacity to pending_.
  std::swap(pending_, writing_);
  pending_.clear();
  write_busy_ = true;
  asio::async_write(sock_, asio::buffer(writing_),
                    [self = shared_from_this()](const boost::system::error_code& ec, size_t) { self->OnWrite(ec); });
}

void ServerClient::OnWrite(const boost::system::error_code& ec) {
  write_busy_ = false;
  if (closed_) return;
  if (ec) {
    Logf(server_->cfg, kPortableTag, "ERROR write to client %s: %s", remote_.c_str(), ec.message().c_str());
    End();
    return;
  }
  writing_.clear();
  if (writing_.capacity() > kMaxQueuedBytes) writing_.shrink_to_fit();  // after a burst
  // Comes before the level check so that the new batch is counted: 300 KiB waiting keeps flows
  // parked, 20 KiB lets them resume.
  if (!pending_.empty()) StartWrite();
  if (QueuedBytes() < kResumeQueuedBytes && !parked_.empty()) {
    auto resume = std::move(parked_);
    parked_.clear();
    for (const auto& conn : resume) conn->WaitReadable();
  }
}

void ServerClient::End() {
  if (closed_) return;
  // Set first, so that handlers of the aborted read, write and timer return without doing
  // anything.
  closed_ = true;
  boost::system::error_code ec;
  timer_.cancel();
  sock_.close(ec);
  // Flows are closed in place, since RemoveFlow would erase entries from the list being walked.
  for (const auto& flow : lru_) flow->Close();
  flows_.clear();
  lru_.clear();
  parked_.clear();
  // Comes last because it drops the server's reference to this client; the temporary shared
  // pointer keeps the object alive during the call.
  server_->RemoveClient(shared_from_this());
}

}  // namespace udpgw

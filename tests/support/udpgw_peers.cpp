/*
 * Supplies the peers for UDP gateway tests: an echo server as the remote target, a TCP client that
 * builds and cuts frames, a log collector, and a gateway served on its own thread. The echo
 * appends the sender port it saw, so an answer tells which UDP socket the request left from.
 * Threads here are stopped by a wake-up or a close first and joined afterwards; that order matters
 * in each destructor.
 */
#include "support/udpgw_peers.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <sstream>

#include "support/process.hpp"

namespace udpgwtest {

Bytes ToBytes(const std::string& s) { return Bytes(s.begin(), s.end()); }
std::string ToString(const Bytes& b) { return std::string(b.begin(), b.end()); }

Fd& Fd::operator=(Fd&& o) noexcept {
  // Without this check a self-move would close the descriptor it is meant to keep. Clearing the
  // source leaves one owner, so the descriptor is closed once.
  if (this != &o) {
    Reset();
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

void Fd::Reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// ---- UdpEcho ----

namespace {

Fd BindUdp(const udpgw::UDPAddr& at, udpgw::UDPAddr& bound) {
  sockaddr_storage ss;
  socklen_t len = at.ToSockaddr(ss);
  Fd fd(::socket(ss.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0 || ::bind(fd.get(), reinterpret_cast<sockaddr*>(&ss), len) != 0) return Fd();
  // getsockname reads len as the buffer's capacity, so it is reset to the full size. The call then
  // reports the port the kernel chose when `at` asked for port 0.
  len = sizeof ss;
  ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&ss), &len);
  bound = *udpgw::UDPAddr::FromSockaddr(reinterpret_cast<sockaddr*>(&ss), len);
  return fd;
}

void Answer(int fd, const Bytes& data, const sockaddr_storage& from, socklen_t len) {
  ::sendto(fd, data.data(), data.size(), 0, reinterpret_cast<const sockaddr*>(&from), len);
}

}  // namespace

UdpEcho::UdpEcho() {
  s4_ = BindUdp(udpgw::UDPAddr::V4({127, 0, 0, 1}, 0), v4_);
  std::array<uint8_t, 16> loop6{};
  loop6[15] = 1;
  s6_ = BindUdp(udpgw::UDPAddr::V6(loop6, 0), v6_);
  int p[2];
  if (::pipe2(p, O_CLOEXEC) == 0) {
    wake_r_ = Fd(p[0]);
    wake_w_ = Fd(p[1]);
  }
  // Started last, because Run uses the sockets and the pipe without a lock.
  thread_ = std::thread([this] { Run(); });
}

UdpEcho::~UdpEcho() {
  // The byte wakes the poll in Run, which has no time-out. The main thread is joined before the
  // drips because it is the one that adds to drips_.
  char c = 0;
  (void)!::write(wake_w_.get(), &c, 1);
  thread_.join();
  for (auto& t : drips_) t.join();
}

void UdpEcho::Run() {
  // Larger than any UDP payload, so recvfrom never cuts a datagram short.
  std::vector<uint8_t> buf(70000);
  for (;;) {
    pollfd fds[3] = {{wake_r_.get(), POLLIN, 0}, {s4_.get(), POLLIN, 0}, {s6_.get(), POLLIN, 0}};
    if (::poll(fds, 3, -1) < 0) continue;
    // The wake pipe is checked first: once it signals, datagrams still waiting are left unread.
    if (fds[0].revents) return;
    for (int i = 1; i < 3; ++i) {
      if (!(fds[i].revents & POLLIN)) continue;
      sockaddr_storage from;
      socklen_t len = sizeof from;
      ssize_t n = ::recvfrom(fds[i].fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n < 0) continue;
      ++received_;
      auto sender = udpgw::UDPAddr::FromSockaddr(reinterpret_cast<sockaddr*>(&from), len);
      std::string port = sender ? std::to_string(sender->port) : "?";
      std::string text(buf.begin(), buf.begin() + n);
      if (text == "!empty") {
        Answer(fds[i].fd, {}, from, len);
      } else if (text.rfind("!big ", 0) == 0) {
        // "!big 1200" is answered with 1200 bytes of 'b' and no port suffix, so EchoPort returns
        // -1 for it.
        Answer(fds[i].fd, Bytes(std::stoul(text.substr(5)), 'b'), from, len);
      } else if (text.rfind("!burst ", 0) == 0) {
        int count = std::stoi(text.substr(7));
        // "!burst 3" sends "burst 0", "burst 1" and "burst 2", each followed by '|' and the port.
        for (int k = 0; k < count; ++k) Answer(fds[i].fd, ToBytes("burst " + std::to_string(k) + "|" + port), from, len);
      } else if (text.rfind("!flood ", 0) == 0) {
        std::istringstream args(text.substr(7));
        size_t count = 0, size = 0;
        args >> count >> size;
        // "!flood 100 1400" sends 100 datagrams of 1400 bytes each; a missing number counts as 0.
        for (size_t k = 0; k < count; ++k) Answer(fds[i].fd, Bytes(size, 'f'), from, len);
      } else if (text.rfind("!drip ", 0) == 0) {
        int count = std::stoi(text.substr(6));
        int fd = fds[i].fd;
        // Runs on its own thread so that the 100 ms pauses do not hold up other senders.
        // Everything is captured by value because the locals change with the next datagram; the
        // descriptor stays open since the destructor joins the drips before the members go.
        drips_.emplace_back([fd, count, port, from, len] {
          for (int k = 0; k < count; ++k) {
            Answer(fd, ToBytes("drip " + std::to_string(k) + "|" + port), from, len);
            std::this_thread::sleep_for(100ms);
          }
        });
      } else {
        // "ping" sent from port 40000 comes back as "ping|40000".
        Answer(fds[i].fd, ToBytes(text + "|" + port), from, len);
      }
    }
  }
}

int EchoPort(const std::string& answer) {
  // The last bar is the separator, so a payload may contain bars: "a|b|4000" gives port 4000 here
  // and payload "a|b" in EchoPayload.
  auto bar = answer.rfind('|');
  if (bar == std::string::npos) return -1;
  return std::atoi(answer.c_str() + bar + 1);
}

std::string EchoPayload(const std::string& answer) {
  auto bar = answer.rfind('|');
  return bar == std::string::npos ? answer : answer.substr(0, bar);
}

// ---- frames ----

Bytes AddrPart(const udpgw::UDPAddr& addr, bool force_v6) {
  // Writes the stored address bytes whole, whatever the family, then the port with its high byte
  // first: 8080 (0x1F90) becomes 1F 90.
  if (force_v6) {
    Bytes out(addr.ip.begin(), addr.ip.end());
    out.push_back(static_cast<uint8_t>(addr.port >> 8));
    out.push_back(static_cast<uint8_t>(addr.port & 0xff));
    return out;
  }
  auto form = udpgw::NetAddrToProto(addr);
  return Bytes(form.view().begin(), form.view().end());
}

// The connection id goes low byte first, unlike the port: 0x0102 becomes 02 01. The length counts
// flags, id, address and payload, but not its own two bytes.
Bytes RawFrame(uint8_t flags, uint16_t conid, const Bytes& addr_part, const Bytes& payload) {
  Bytes body = {flags, static_cast<uint8_t>(conid & 0xff), static_cast<uint8_t>(conid >> 8)};
  body.insert(body.end(), addr_part.begin(), addr_part.end());
  body.insert(body.end(), payload.begin(), payload.end());
  return WithLength(body.size(), body);
}

Bytes Request(uint8_t flags, uint16_t conid, const udpgw::UDPAddr& addr, const std::string& payload) {
  // The IPv6 flag follows the address here; a frame whose flag and address disagree has to be
  // built with RawFrame.
  if (!addr.IsV4()) flags |= udpgw::FlagIPv6;
  return RawFrame(flags, conid, AddrPart(addr), ToBytes(payload));
}

// The length is not checked against the body, so a frame can announce more or less than it
// carries. Only the low 16 bits are written: 65536 goes out as 0.
Bytes WithLength(size_t length, const Bytes& body) {
  Bytes out = {static_cast<uint8_t>(length & 0xff), static_cast<uint8_t>((length >> 8) & 0xff)};
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// ---- TestClient ----

TestClient::TestClient(int port) {
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // On failure the local Fd closes the socket and fd_ keeps its initial state; nothing is thrown.
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
  // Turns off Nagle's algorithm, so small frames are not held back waiting for acknowledgements.
  int one = 1;
  ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  fd_ = std::move(fd);
}

bool TestClient::Send(const Bytes& bytes) {
  size_t off = 0;
  while (off < bytes.size()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that would
    // end the test binary. send may take only part of the bytes, hence the loop.
    ssize_t n = ::send(fd_.get(), bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

// Does one poll and at most one recv, appending to buf_. End of stream and socket errors both
// count as kClosed. With less than a millisecond left the wait rounds down to 0, which still picks
// up data already there.
TestClient::Fill TestClient::FillSome(std::chrono::steady_clock::time_point until) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
  if (left.count() < 0) return Fill::kTimeout;
  pollfd p{fd_.get(), POLLIN, 0};
  int r = ::poll(&p, 1, static_cast<int>(left.count()));
  if (r == 0) return Fill::kTimeout;
  if (r < 0) return Fill::kClosed;
  uint8_t tmp[65536];
  ssize_t n = ::recv(fd_.get(), tmp, sizeof tmp, 0);
  if (n <= 0) return Fill::kClosed;
  buf_.insert(buf_.end(), tmp, tmp + n);
  return Fill::kData;
}

std::optional<Frame> TestClient::ReadFrame(std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Tried before any read, because one recv may have brought several frames. Bytes of a partial
    // frame stay in buf_ for a later call.
    udpgw::Cut cut = udpgw::CutFrame(buf_, 65535);
    if (cut.status == udpgw::CutStatus::kFrame) {
      Frame f;
      udpgw::Header h = udpgw::DecodeHeader(cut.body);
      f.flags = h.flags;
      f.conid = h.conid;
      bool v6 = (h.flags & udpgw::FlagIPv6) != 0;
      size_t form = v6 ? udpgw::kIPv6FormSize : udpgw::kIPv4FormSize;
      auto addr = udpgw::ProtoToNetAddr(cut.body.subspan(udpgw::kHeaderSize), v6);
      if (addr.ok()) f.addr = *addr;
      if (cut.body.size() >= udpgw::kHeaderSize + form) {
        f.payload.assign(cut.body.begin() + static_cast<long>(udpgw::kHeaderSize + form), cut.body.end());
      }
      // Erased only after the fields are copied out, since cut.body points into buf_.
      buf_.erase(buf_.begin(), buf_.begin() + static_cast<long>(cut.frame_size));
      return f;
    }
    if (FillSome(until) != Fill::kData) return std::nullopt;
  }
}

std::string TestClient::Ask(uint16_t conid, const udpgw::UDPAddr& addr, const std::string& payload, uint8_t flags) {
  if (!SendRequest(flags, conid, addr, payload)) return "";
  // Takes the next frame whatever its connection id, so earlier answers must have been read first.
  // An empty result can mean a failed send, no frame in time, or an empty payload.
  auto f = ReadFrame();
  return f ? f->Text() : "";
}

bool TestClient::WaitClosed(std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    Fill r = FillSome(until);
    if (r == Fill::kClosed) return true;
    if (r == Fill::kTimeout) return false;
    // Data that arrives while waiting is thrown away, so frames still wanted must be read before
    // this call.
    buf_.clear();
  }
}

bool TestClient::Quiet(std::chrono::milliseconds quiet) {
  // Bytes left over from earlier reads also count as noise, and a closed connection is not quiet.
  return FillSome(std::chrono::steady_clock::now() + quiet) == Fill::kTimeout && buf_.empty();
}

// ---- LogCapture ----

udpgw::LogSink LogCapture::Sink() {
  // The sink captures the pointer to the shared state instead of `this`, so it does not refer to
  // the LogCapture object itself.
  auto shared = shared_;
  return [shared](std::string_view line) {
    {
      std::lock_guard lock(shared->mu);
      shared->lines.emplace_back(line);
    }
    // Notifies after the lock is released, so a woken waiter does not block on it at once.
    shared->cv.notify_all();
  };
}

std::vector<std::string> LogCapture::Lines() const {
  std::lock_guard lock(shared_->mu);
  return shared_->lines;
}

bool LogCapture::WaitFor(const std::string& text, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(shared_->mu);
  // Scans all lines kept so far, so one logged before the call satisfies the wait immediately.
  return shared_->cv.wait_for(lock, timeout, [&] {
    for (const auto& l : shared_->lines) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  });
}

int LogCapture::Count(const std::string& text) const {
  std::lock_guard lock(shared_->mu);
  int n = 0;
  // Adds one per matching line, however often the text occurs in it.
  for (const auto& l : shared_->lines) n += l.find(text) != std::string::npos;
  return n;
}

// ---- modes ----

std::vector<ModeCase> ModesUnderTest() {
  using udpgw::ServerMode;
  std::vector<ModeCase> modes = {{ServerMode::Portable, Eviction::kLeastRecentlyUsed, 200ms}};
  if (udpgw::PlatformFactory() != nullptr) {
    // The epoll servers sweep idle clients on a ticker (5 s, 10 s for performance).
    modes.push_back({ServerMode::Kernel, Eviction::kOldestMade, 5500ms});
    // The times are the sweep interval plus half a second, so a ticker of 5 s gets 5500 ms.
    modes.push_back({ServerMode::Parallel, Eviction::kPerShard, 5500ms});
    modes.push_back({ServerMode::Ultra, Eviction::kOldestMade, 5500ms});
    modes.push_back({ServerMode::Performance, Eviction::kOldestMade, 10500ms});
  }
  return modes;
}

std::string ModeCaseName(const testing::TestParamInfo<ModeCase>& info) {
  return udpgw::String(info.param.mode);
}

void PrintTo(const ModeCase& mode, std::ostream* os) { *os << udpgw::String(mode.mode); }

// ---- RunningGateway ----

namespace {

// Waits until something listens on the TCP port without touching it (a
// probe connection would count as a gateway client): the kernel's socket
// tables show the listener.
bool Listening(int port) {
  char want[8];
  // The kernel prints ports as four uppercase hex digits: 8080 is searched as ":1F90".
  std::snprintf(want, sizeof want, ":%04X", port);
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::string text = testsupport::ReadFile(table);
    size_t pos = 0;
    while ((pos = text.find(want, pos)) != std::string::npos) {
      // "local_address rem_address st": the state follows the remote address.
      size_t line_start = text.rfind('\n', pos);
      size_t line_end = text.find('\n', pos);
      std::string line = text.substr(line_start + 1, line_end - line_start - 1);
      pos += 1;
      std::istringstream fields(line);
      std::string slot, local, remote, state;
      fields >> slot >> local >> remote >> state;
      // The text may also match the remote column, so the local address must end with it. State 0A
      // is a listening socket; an established connection on the same port shows 01 and is passed
      // over.
      if (local.size() >= 5 && local.compare(local.size() - 5, 5, want) == 0 && state == "0A") return true;
    }
  }
  return false;
}

// Waits until the port listens; gives up early once `gave_up` says the
// server returned without listening.
bool WaitListening(int port, std::chrono::milliseconds timeout, const std::function<bool()>& gave_up) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (!Listening(port)) {
    // The port is looked at before the deadline is checked, so even a zero time-out gets one look.
    if (gave_up() || std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

}  // namespace

RunningGateway::RunningGateway(udpgw::ServerMode mode, udpgw::ServerConfig cfg) {
  auto made = udpgw::New(mode, std::move(cfg));
  if (!made.ok()) {
    error_ = made.error().message;
    return;
  }
  gateway_ = std::move(made).value();
  port_ = testsupport::FreePort();
  std::string addr = "127.0.0.1:" + std::to_string(port_);
  // ListenAndServe occupies this thread until the gateway stops serving. Its outcome is stored
  // under mu_, since the constructor and Stop read it from other threads.
  thread_ = std::thread([this, addr] {
    utils::Status s = gateway_->ListenAndServe(addr);
    std::lock_guard lock(mu_);
    serve_result_ = s.ok() ? "" : s.error().message;
    serve_returned_ = true;
  });
  if (!WaitListening(port_, 60s, [this] {
        std::lock_guard lock(mu_);
        return serve_returned_;
      })) {
    std::lock_guard lock(mu_);
    // serve_result_ holds the server's message when it returned early and is empty on a plain
    // time-out. In the latter case the thread is still running and Stop has to end it.
    error_ = "gateway did not listen on " + addr + ": " + serve_result_;
  }
}

std::string RunningGateway::Stop() {
  if (!gateway_ || stopped_) return "";
  // Set before closing, so the destructor's call after an explicit Stop does nothing. Close must
  // come before the join, which would otherwise wait on a server nobody told to end.
  stopped_ = true;
  (void)gateway_->Close();
  if (thread_.joinable()) thread_.join();
  std::lock_guard lock(mu_);
  return serve_result_;
}

RunningGateway::~RunningGateway() { Stop(); }

}  // namespace udpgwtest

// UDP gateway benchmark: datagram round trips through the gateway over
// loopback, beside the same load sent straight to the UDP echo, in one run.
//
// Three processes: this driver, a UDP echo (child) and the gateway (child,
// the real server code of the chosen mode). Each flow keeps one datagram in
// flight (a closed loop), so the figures are round trips per second and the
// latency of one round trip. CPU time and resident memory are read from the
// child that does the work: the gateway for the gateway path, the echo for
// the direct path.
//
//   udpgw_bench [--mode portable] [--seconds 2] [--clients 1,10,100]
//               [--flows 1,16,256] [--sizes 64,1200] [--threads 4]
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.hpp"
#include "udpgw/frame.hpp"
#include "udpgw/gateway.hpp"

namespace {

using bench::Loopback;

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// ---- small utilities ----

class Fd {
 public:
  // An empty Fd holds -1 and closes nothing. The type can be moved but not copied, so each
  // descriptor has one owner and is closed once.
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(Fd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  // The swap hands the old descriptor to the source, whose destructor closes it. Assigning a
  // temporary therefore releases what was held before.
  Fd& operator=(Fd&& o) noexcept {
    std::swap(fd_, o.fd_);
    return *this;
  }
  int get() const { return fd_; }

 private:
  int fd_ = -1;
};

// Prints the reason from errno, so it has to be called right after the failing call, before
// anything else can change that value.
[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "udpgw_bench: %s: %s\n", what.c_str(), std::strerror(errno));
  std::exit(1);
}

// Lifts the soft limit to the hard one, which needs no privilege. A failure is ignored here,
// because main reads the limit really in force and skips the cases that do not fit.
void RaiseFileLimit() {
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0) {
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
  }
}

size_t FileLimit() {
  rlimit rl{};
  getrlimit(RLIMIT_NOFILE, &rl);
  return static_cast<size_t>(rl.rlim_cur);
}

// Turns "1,10,100" into {1, 10, 100}. An item that is not a number becomes 0, and an empty text
// gives an empty list, which leaves no case to run.
std::vector<int> ParseList(const std::string& text) {
  std::vector<int> out;
  std::stringstream in(text);
  std::string item;
  while (std::getline(in, item, ',')) out.push_back(std::atoi(item.c_str()));
  return out;
}


// ---- child processes ----

// The UDP echo: answers every datagram with its own bytes. Prints its port.
[[noreturn]] void RunEcho() {
  RaiseFileLimit();
  Fd sock(::socket(AF_INET, SOCK_DGRAM, 0));
  // Asks for 8 MiB in each direction, since all flows send at once at the start of a case: 100
  // clients with 256 flows make 25,600 datagrams. The kernel may grant less.
  int big = 8 << 20;
  ::setsockopt(sock.get(), SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  ::setsockopt(sock.get(), SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
  // Port 0 lets the kernel choose a free port; getsockname then reads the choice back into the
  // same structure.
  sockaddr_in a = Loopback(0);
  if (::bind(sock.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) Die("echo bind");
  socklen_t len = sizeof a;
  ::getsockname(sock.get(), reinterpret_cast<sockaddr*>(&a), &len);
  std::printf("%d\n", ntohs(a.sin_port));
  // Standard output is a pipe here and therefore fully buffered. Without the flush the parent
  // would wait in FirstLine forever, as this process never ends by itself.
  std::fflush(stdout);
  // Larger than any UDP payload, so no datagram is cut short.
  std::vector<char> buf(65536);
  for (;;) {
    sockaddr_storage from;
    socklen_t from_len = sizeof from;
    ssize_t n = ::recvfrom(sock.get(), buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &from_len);
    if (n < 0) continue;
    ::sendto(sock.get(), buf.data(), static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), from_len);
  }
}

// The gateway of `mode` on 127.0.0.1:port, until killed.
[[noreturn]] void RunGateway(const std::string& mode_word, int port) {
  RaiseFileLimit();
  // The word is compared with the printed name of each mode from 0 to 5. One that matches none
  // leaves Portable in place.
  udpgw::ServerMode mode = udpgw::ServerMode::Portable;
  for (int m = 0; m <= 5; ++m) {
    if (udpgw::String(static_cast<udpgw::ServerMode>(m)) == mode_word) mode = static_cast<udpgw::ServerMode>(m);
  }
  udpgw::ServerConfig cfg;
  // These limits leave room for the default cases, which reach 100 clients with 256 flows each.
  // The long timeout keeps the gateway from dropping a client in the middle of a run, and the
  // empty logger keeps log output out of the measured CPU time.
  cfg.MaxClients = 1000;
  cfg.MaxConnectionsPerClient = 1024;
  cfg.ClientDisconnectTimeout = std::chrono::minutes(10);
  cfg.Logger = [](std::string_view) {};
  auto gw = udpgw::New(mode, cfg);
  if (!gw.ok()) {
    std::fprintf(stderr, "udpgw_bench: %s\n", gw.error().message.c_str());
    std::exit(1);
  }
  // Blocks while the gateway serves. Returning at all ends the process with status 1, since the
  // parent expects it to run until killed.
  auto s = (*gw)->ListenAndServe("127.0.0.1:" + std::to_string(port));
  std::fprintf(stderr, "udpgw_bench: %s\n", s.ok() ? "gateway stopped" : s.error().message.c_str());
  std::exit(1);
}

// A second process running this same executable, with its standard output on a pipe. The
// destructor kills it, because neither the echo nor the gateway ends by itself, and then waits for
// it so that no zombie remains.
class Child {
 public:
  // Runs this program with `args`; the child's first output line is returned by FirstLine.
  explicit Child(const std::vector<std::string>& args) {
    int out[2];
    if (::pipe(out) != 0) Die("pipe");
    pid_ = ::fork();
    if (pid_ < 0) Die("fork");
    if (pid_ == 0) {
      ::dup2(out[1], STDOUT_FILENO);
      ::close(out[0]);
      ::close(out[1]);
      std::vector<char*> argv;
      static std::string self = "/proc/self/exe";
      argv.push_back(self.data());
      // execv wants pointers to writable characters, so the arguments are copied into strings that
      // stay alive until the call.
      std::vector<std::string> copy = args;
      for (auto& a : copy) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv("/proc/self/exe", argv.data());
      // Reached only if execv fails. _exit skips the exit handlers and the buffered output copied
      // from the parent, which would otherwise be written twice.
      _exit(127);
    }
    ::close(out[1]);
    out_ = Fd(out[0]);
  }
  ~Child() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  // Reads byte by byte and blocks until the newline. If the child dies first, the read sees the
  // end of the pipe and the text so far is returned; that works because the parent has closed its
  // own write end.
  std::string FirstLine() {
    std::string line;
    char c;
    while (::read(out_.get(), &c, 1) == 1 && c != '\n') line.push_back(c);
    return line;
  }
  // User + system CPU seconds so far.
  double CpuSeconds() const { return bench::CpuSeconds(pid_); }
  // Resident memory in KiB.
  long RssKiB() const { return bench::RssKiB(pid_); }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  Fd out_;
};

// ---- load ----

struct Flow {
  // Set again on every send, so the time of a repeated datagram counts from the latest attempt.
  Clock::time_point sent;
  // True from a send until its answer. It makes a second answer to the same datagram harmless.
  bool waiting = false;
};

// One load endpoint: a gateway client (one TCP connection carrying many
// flows) or a group of plain UDP sockets (one per flow).
struct Endpoint {
  bool via_gateway = false;
  Fd tcp;                     // gateway path
  std::vector<uint8_t> rbuf;  // gateway path: unread stream
  std::vector<Fd> udp;        // direct path: one socket per flow
  std::vector<Flow> flows;
};

struct Stats {
  uint64_t done = 0;
  // Counted during the warm-up too, unlike the answers.
  uint64_t resent = 0;
  std::vector<uint32_t> rtt_us;
};

struct Case {
  bool via_gateway;
  int clients, flows, size;
};

// Opens all the sockets of one case and keeps the closed loop running. The endpoints are split
// into shards, each used by a single worker thread, so flows and buffers need no locks.
class Driver {
 public:
  Driver(const Case& c, int gateway_port, int echo_port, int threads)
      : case_(c), echo_(udpgw::UDPAddr::V4({127, 0, 0, 1}, static_cast<uint16_t>(echo_port))) {
    payload_.assign(static_cast<size_t>(c.size), 'x');
    // No more threads than clients, and at least one. With 4 threads, one client gives 1 shard,
    // and ten clients give shards of 3, 3, 2 and 2.
    threads = std::max(1, std::min(threads, c.clients));
    shards_.resize(static_cast<size_t>(threads));
    for (int i = 0; i < c.clients; ++i) {
      auto ep = std::make_unique<Endpoint>();
      ep->via_gateway = c.via_gateway;
      ep->flows.resize(static_cast<size_t>(c.flows));
      if (c.via_gateway) {
        ep->tcp = Fd(::socket(AF_INET, SOCK_STREAM, 0));
        sockaddr_in a = Loopback(static_cast<uint16_t>(gateway_port));
        if (::connect(ep->tcp.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) Die("connect gateway");
        // Without TCP_NODELAY the kernel could hold back small frames while earlier data is
        // unacknowledged, and that delay would be measured as latency.
        int one = 1;
        ::setsockopt(ep->tcp.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      } else {
        for (int f = 0; f < c.flows; ++f) {
          // Each flow has its own connected socket, so the socket that becomes readable tells
          // which flow was answered and send needs no address.
          Fd s(::socket(AF_INET, SOCK_DGRAM, 0));
          if (s.get() < 0) Die("udp socket");
          sockaddr_in a = Loopback(static_cast<uint16_t>(echo_port));
          ::connect(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
          ep->udp.push_back(std::move(s));
        }
      }
      shards_[static_cast<size_t>(i) % shards_.size()].push_back(std::move(ep));
    }
  }

  // Runs the load for warm-up + measure; returns the measured window's stats.
  Stats Run(std::chrono::milliseconds warmup, std::chrono::milliseconds measure, const std::function<void()>& at_start,
            const std::function<void()>& at_end) {
    // Both times are set before the threads start and do not change while they run, so the workers
    // read them without synchronisation.
    measure_from_ = Clock::now() + warmup;
    measure_until_ = measure_from_ + measure;
    std::vector<Stats> per(shards_.size());
    std::vector<std::thread> workers;
    for (size_t i = 0; i < shards_.size(); ++i) workers.emplace_back([this, i, &per] { Loop(shards_[i], per[i]); });
    std::this_thread::sleep_until(measure_from_);
    // The callbacks run at the edges of the window in which answers are counted, so the CPU time
    // they read covers the same period. The second comes before the joins, which take additional
    // time.
    at_start();
    std::this_thread::sleep_until(measure_until_);
    at_end();
    for (auto& w : workers) w.join();
    Stats all;
    for (auto& s : per) {
      all.done += s.done;
      all.resent += s.resent;
      all.rtt_us.insert(all.rtt_us.end(), s.rtt_us.begin(), s.rtt_us.end());
    }
    return all;
  }

 private:
  // Takes the time before writing, so the round trip includes the cost of the send itself.
  void Send(Endpoint& ep, size_t f) {
    ep.flows[f].sent = Clock::now();
    ep.flows[f].waiting = true;
    if (ep.via_gateway) {
      // One buffer per thread, reused by every send to avoid an allocation each time.
      thread_local std::vector<uint8_t> frame_;
      frame_.clear();
      // A request frame has the same layout as an answer.
      udpgw::BuildFrameInto(frame_, static_cast<uint16_t>(f), echo_, payload_);
      size_t off = 0;
      // A stream socket may accept only part of a frame, and the rest must follow or the gateway
      // would lose the frame boundaries.
      while (off < frame_.size()) {
        ssize_t n = ::send(ep.tcp.get(), frame_.data() + off, frame_.size() - off, MSG_NOSIGNAL);
        if (n <= 0) {
          if (errno == EAGAIN || errno == EINTR) continue;
          return;
        }
        off += static_cast<size_t>(n);
      }
    } else {
      ::send(ep.udp[f].get(), payload_.data(), payload_.size(), 0);
    }
  }

  void Answered(Endpoint& ep, size_t f, Stats& st) {
    // Drops ids outside this client's flows and answers nobody is waiting for, such as the second
    // one after a repeated send.
    if (f >= ep.flows.size() || !ep.flows[f].waiting) return;
    auto now = Clock::now();
    if (now >= measure_from_ && now < measure_until_) {
      ++st.done;
      st.rtt_us.push_back(static_cast<uint32_t>(
          std::chrono::duration_cast<std::chrono::microseconds>(now - ep.flows[f].sent).count()));
    }
    ep.flows[f].waiting = false;
    // The answer triggers the next datagram, which keeps exactly one in flight per flow. Warm-up
    // answers do this too without being counted, and after the window nothing more is sent.
    if (now < measure_until_) Send(ep, f);
  }

  // The body of one worker: registers its sockets, sends the first datagram of each flow, then
  // lets the answers drive the rest until the window closes.
  void Loop(std::vector<std::unique_ptr<Endpoint>>& eps, Stats& st) {
    Fd ep_fd(::epoll_create1(0));
    for (auto& ep : eps) {
      if (ep->via_gateway) {
        epoll_event ev{EPOLLIN, {.ptr = ep.get()}};
        ::epoll_ctl(ep_fd.get(), EPOLL_CTL_ADD, ep->tcp.get(), &ev);
      } else {
        for (size_t f = 0; f < ep->udp.size(); ++f) {
          // Pack endpoint index and flow into the event.
          epoll_event ev{EPOLLIN, {.u64 = (static_cast<uint64_t>(&ep - eps.data()) << 32) | f}};
          ::epoll_ctl(ep_fd.get(), EPOLL_CTL_ADD, ep->udp[f].get(), &ev);
        }
      }
      for (size_t f = 0; f < ep->flows.size(); ++f) Send(*ep, f);
    }
    std::vector<epoll_event> events(256);
    std::vector<uint8_t> buf(70000);
    auto next_scan = Clock::now() + 100ms;
    while (Clock::now() < measure_until_) {
      // The 20 ms limit lets the loop notice the end of the window and reach the resend scan even
      // when nothing arrives.
      int n = ::epoll_wait(ep_fd.get(), events.data(), static_cast<int>(events.size()), 20);
      for (int i = 0; i < n; ++i) {
        if (case_.via_gateway) {
          auto* ep = static_cast<Endpoint*>(events[static_cast<size_t>(i)].data.ptr);
          // One read per event is enough: epoll is level-triggered here and reports the socket
          // again while data remains.
          ssize_t got = ::recv(ep->tcp.get(), buf.data(), buf.size(), MSG_DONTWAIT);
          if (got <= 0) continue;
          ep->rbuf.insert(ep->rbuf.end(), buf.begin(), buf.begin() + got);
          // A read can end anywhere in a frame. If rbuf holds two and a half frames, two are
          // answered and the half stays for the next read. Advancing `off` and erasing once after
          // the loop avoids moving the buffer for every frame.
          size_t off = 0;
          for (;;) {
            auto cut = udpgw::CutFrame(std::span<const uint8_t>(ep->rbuf).subspan(off), 65535);
            if (cut.status != udpgw::CutStatus::kFrame) break;
            Answered(*ep, udpgw::DecodeHeader(cut.body).conid, st);
            off += cut.frame_size;
          }
          ep->rbuf.erase(ep->rbuf.begin(), ep->rbuf.begin() + static_cast<long>(off));
        } else {
          // Endpoint 2 with flow 5 was stored as 0x0000000200000005: the upper half gives the
          // index into this shard and the lower half the flow.
          uint64_t key = events[static_cast<size_t>(i)].data.u64;
          Endpoint& ep = *eps[key >> 32];
          size_t f = key & 0xffffffffu;
          while (::recv(ep.udp[f].get(), buf.data(), buf.size(), MSG_DONTWAIT) > 0) Answered(ep, f, st);
        }
      }
      auto now = Clock::now();
      // Visiting every flow is costly with thousands of them, so it happens about every 100 ms and
      // not on each wake-up.
      if (now >= next_scan) {
        // A lost datagram would stall its flow: send again after 1 s.
        for (auto& ep : eps) {
          for (size_t f = 0; f < ep->flows.size(); ++f) {
            if (ep->flows[f].waiting && now - ep->flows[f].sent > 1s) {
              ++st.resent;
              Send(*ep, f);
            }
          }
        }
        next_scan = now + 100ms;
      }
    }
  }

  Case case_;
  udpgw::UDPAddr echo_;
  std::vector<uint8_t> payload_;
  std::vector<std::vector<std::unique_ptr<Endpoint>>> shards_;
  Clock::time_point measure_from_, measure_until_;
};

double Percentile(std::vector<uint32_t>& v, double p) {
  if (v.empty()) return 0;
  size_t k = static_cast<size_t>(p * static_cast<double>(v.size() - 1));
  std::nth_element(v.begin(), v.begin() + static_cast<long>(k), v.end());
  return v[k];
}

struct Row {
  double per_sec = 0, p50 = 0, p99 = 0, cpu_us = 0;
  long rss = 0;
  uint64_t resent = 0;
};

// Runs one case on fresh sockets. `worker` must be the process doing the work on the chosen path,
// as its CPU time and memory go into the row.
Row Measure(const Case& c, int gateway_port, int echo_port, int threads, Child& worker, double seconds) {
  Driver driver(c, gateway_port, echo_port, threads);
  double cpu0 = 0, cpu1 = 0;
  long rss = 0;
  auto measure = std::chrono::milliseconds(static_cast<long>(seconds * 1000));
  Stats st = driver.Run(
      500ms, measure, [&] { cpu0 = worker.CpuSeconds(); },
      [&] {
        cpu1 = worker.CpuSeconds();
        // Read while the driver's sockets are still open, so the figure includes the memory held
        // for the clients of this case.
        rss = worker.RssKiB();
      });
  Row r;
  r.per_sec = static_cast<double>(st.done) / seconds;
  r.p50 = Percentile(st.rtt_us, 0.50);
  r.p99 = Percentile(st.rtt_us, 0.99);
  // CPU microseconds per round trip: 0.5 s of CPU over 100,000 answers is 5. The check avoids
  // dividing by zero when nothing was answered.
  r.cpu_us = st.done ? (cpu1 - cpu0) * 1e6 / static_cast<double>(st.done) : 0;
  r.rss = rss;
  r.resent = st.resent;
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  // Child starts this program again with these words, so they are handled before the normal
  // options. Neither function returns.
  if (args.size() >= 1 && args[0] == "--serve-echo") RunEcho();
  if (args.size() >= 3 && args[0] == "--serve-gateway") RunGateway(args[1], std::atoi(args[2].c_str()));

  std::string mode = "portable";
  double seconds = 2;
  std::vector<int> clients = {1, 10, 100}, flows = {1, 16, 256}, sizes = {64, 1200};
  int threads = 4;
  // Options come as pairs of name and value. An unknown name is skipped with its value, and a last
  // name without a value is ignored.
  for (size_t i = 0; i + 1 < args.size(); i += 2) {
    if (args[i] == "--mode") mode = args[i + 1];
    else if (args[i] == "--seconds") seconds = std::atof(args[i + 1].c_str());
    else if (args[i] == "--clients") clients = ParseList(args[i + 1]);
    else if (args[i] == "--flows") flows = ParseList(args[i + 1]);
    else if (args[i] == "--sizes") sizes = ParseList(args[i + 1]);
    else if (args[i] == "--threads") threads = std::atoi(args[i + 1].c_str());
  }
  ::signal(SIGPIPE, SIG_IGN);
  RaiseFileLimit();

  Child echo({"--serve-echo"});
  // The echo prints its port after binding, so once this line arrives datagrams can be sent to it.
  int echo_port = std::atoi(echo.FirstLine().c_str());
  int gateway_port = bench::FreePort();
  Child gateway({"--serve-gateway", mode, std::to_string(gateway_port)});
  // Waits up to about 200 * 20 ms = 4 s for the gateway to listen, with a new socket for each
  // attempt. If it never does, the first gateway case stops the program when its connect fails.
  for (int i = 0; i < 200; ++i) {
    Fd probe(::socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in a = Loopback(static_cast<uint16_t>(gateway_port));
    if (::connect(probe.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) break;
    std::this_thread::sleep_for(20ms);
  }

  std::printf("udpgw benchmark: mode %s, %.1f s per case, %d driver threads, %u cores\n", mode.c_str(), seconds,
              threads, std::thread::hardware_concurrency());
  std::printf("%-7s %-5s %-5s | %-39s | %-39s\n", "clients", "flows", "bytes", "through the gateway",
              "direct UDP echo");
  std::printf("%-19s | %9s %7s %7s %6s %7s | %9s %7s %7s %6s %7s\n", "", "dgram/s", "p50 us", "p99 us", "cpu us",
              "rss MiB", "dgram/s", "p50 us", "p99 us", "cpu us", "rss MiB");
  size_t limit = FileLimit();
  for (int c : clients) {
    for (int f : flows) {
      for (int s : sizes) {
        // Counts one descriptor per flow, one per client and 64 to spare: 100 clients with 256
        // flows need 25,600 + 100 + 64 = 25,764.
        size_t need = static_cast<size_t>(c) * static_cast<size_t>(f) + static_cast<size_t>(c) + 64;
        if (need > limit) {
          std::printf("%7d %5d %5d | skipped: needs %zu descriptors, the limit is %zu\n", c, f, s, need, limit);
          continue;
        }
        // Both paths run back to back with the same load. The echo also answers during the
        // gateway's turn, but only the gateway's CPU time is counted there.
        Row g = Measure({true, c, f, s}, gateway_port, echo_port, threads, gateway, seconds);
        Row d = Measure({false, c, f, s}, gateway_port, echo_port, threads, echo, seconds);
        std::printf("%7d %5d %5d | %9.0f %7.0f %7.0f %6.1f %7.1f | %9.0f %7.0f %7.0f %6.1f %7.1f", c, f, s,
                    g.per_sec, g.p50, g.p99, g.cpu_us, static_cast<double>(g.rss) / 1024, d.per_sec, d.p50, d.p99,
                    d.cpu_us, static_cast<double>(d.rss) / 1024);
        if (g.resent || d.resent) std::printf("  (sent again after 1 s: %llu / %llu)", static_cast<unsigned long long>(g.resent),
                                              static_cast<unsigned long long>(d.resent));
        std::printf("\n");
        std::fflush(stdout);
        // Let the gateway drop the previous case's clients and flows.
        std::this_thread::sleep_for(300ms);
      }
    }
  }
  return 0;
}

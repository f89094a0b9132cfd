// UDP gateway, every server mode side by side: CPU used while idle (11
// ports, no clients) and resident memory holding many clients and flows.
//
// The gateway runs in a child process (the real server code of each mode);
// this driver reads the child's CPU time and memory from /proc.
//
//   udpgw_modes_bench [--modes portable,kernel,parallel,ultra,performance]
//                     [--idle-seconds 5] [--clients 100] [--flows 512]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.hpp"
#include "udpgw/frame.hpp"
#include "udpgw/gateway.hpp"

namespace {

using namespace std::chrono_literals;
using bench::CpuSeconds;
using bench::FreePort;

// Prints the text for the current errno, so it must be called right after the call that failed,
// before another one can change errno.
[[noreturn]] void Die(const char* what) {
  std::perror(what);
  std::exit(1);
}

// Cuts at each comma without trimming: "a,b," gives two items, "a,,b" gives three with an empty
// one in the middle, and an empty text gives none.
std::vector<std::string> Split(const std::string& s) {
  std::vector<std::string> out;
  std::stringstream in(s);
  for (std::string item; std::getline(in, item, ',');) out.push_back(item);
  return out;
}

udpgw::ServerMode ParseMode(const std::string& word) {
  // The enum values 0 to 5 are tried in turn and each one's name compared with the word, so a mode
  // numbered above 5 is not found until this bound is raised.
  for (int m = 0; m <= 5; ++m) {
    if (udpgw::String(static_cast<udpgw::ServerMode>(m)) == word) return static_cast<udpgw::ServerMode>(m);
  }
  std::fprintf(stderr, "unknown mode %s\n", word.c_str());
  std::exit(2);
}

// Root may raise its own hard limit: 100 clients x 512 flows need 51,300 descriptors.
void AllowManyDescriptors() {
  rlimit lim{200000, 200000};
  // When the hard limit cannot be raised, the soft limit is lifted to whatever hard limit the
  // process already has.
  if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) {
    ::getrlimit(RLIMIT_NOFILE, &lim);
    lim.rlim_cur = lim.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &lim);
  }
}

// A child process serving `mode` on every port until killed.
pid_t StartGateway(const std::string& mode, const std::vector<int>& ports, udpgw::ServerConfig cfg) {
  // The parent gets the pid back at once, before any port is open, so callers use WaitListening.
  // The child never returns from this function.
  pid_t pid = ::fork();
  if (pid < 0) Die("fork");
  if (pid > 0) return pid;
  AllowManyDescriptors();
  // An empty logger keeps the cost of writing log lines out of the CPU figures.
  cfg.Logger = [](std::string_view) {};
  std::vector<udpgw::GatewayPtr> gateways;
  std::vector<std::thread> threads;
  for (int port : ports) {
    auto gw = udpgw::New(ParseMode(mode), cfg);
    if (!gw) {
      std::fprintf(stderr, "%s\n", gw.error().message.c_str());
      std::_Exit(1);
    }
    gateways.push_back(*gw);
    threads.emplace_back([g = *gw, port] {
      auto st = g->ListenAndServe("127.0.0.1:" + std::to_string(port));
      if (!st.ok()) std::fprintf(stderr, "listen: %s\n", st.error().message.c_str());
    });
  }
  // The main thread must stay here: leaving would destroy the joinable threads in the vector,
  // which ends the process through std::terminate.
  for (;;) ::pause();
}

// Waiting after the kill reaps the child, so its memory and ports are released before the next
// measurement starts.
void Stop(pid_t pid) {
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

double RssMiB(pid_t pid) { return static_cast<double>(bench::RssKiB(pid)) / 1024.0; }

int OpenFds(pid_t pid) {
  int n = 0;
  std::string dir = "/proc/" + std::to_string(pid) + "/fd/";
  // Probes each descriptor number by name, up to the limit AllowManyDescriptors asks for. If
  // nothing was found by number 1025, the process is taken as gone or unreadable and the scan
  // ends.
  for (int fd = 0; fd < 200000; ++fd) {
    if (::access((dir + std::to_string(fd)).c_str(), F_OK) == 0) ++n;
    if (fd > 1024 && n == 0) break;
  }
  return n;
}

// Tests the port by trying to bind it: failure means the gateway holds it. No connection is made,
// so the gateway sees no extra client. Gives up after 500 tries of 10 ms, about 5 seconds.
bool WaitListening(int port) {
  for (int i = 0; i < 500; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = bench::Loopback(static_cast<uint16_t>(port));
    bool taken = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0;
    ::close(fd);
    if (taken) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// CPU is in percent of one processor, so several busy threads can exceed 100; rss is in MiB.
struct IdleFigures {
  double cpuPercent = 0;
  double rss = 0;
};

IdleFigures MeasureIdle(const std::string& mode, int seconds) {
  std::vector<int> ports;
  for (int i = 0; i < 11; ++i) ports.push_back(FreePort());
  pid_t pid = StartGateway(mode, ports, {});
  for (int port : ports) WaitListening(port);
  // One second of settling keeps start-up work out of the CPU sample taken next.
  std::this_thread::sleep_for(1s);
  double before = CpuSeconds(pid);
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  IdleFigures f;
  // CPU seconds spent over wall seconds: 0.05 s of CPU in a 5 s window gives 1.0 percent.
  f.cpuPercent = 100.0 * (CpuSeconds(pid) - before) / seconds;
  f.rss = RssMiB(pid);
  Stop(pid);
  return f;
}

// All fields stay zero when the gateway never opened its port. flows counts datagrams that reached
// the sink, not flows requested.
struct LoadFigures {
  double rssBefore = 0, rssAfter = 0;
  int flows = 0;
  int fds = 0;
};

// Connects `clients` clients, each opening `flows` flows towards a UDP sink,
// and reads the gateway's memory once every flow has sent its datagram.
LoadFigures MeasureLoad(const std::string& mode, int clients, int flows) {
  int port = FreePort();
  udpgw::ServerConfig cfg;
  // The limits equal the load exactly, and the 600 s timeout is far longer than the waits below.
  cfg.MaxClients = clients;
  cfg.MaxConnectionsPerClient = flows;
  cfg.ClientDisconnectTimeout = 600s;
  pid_t pid = StartGateway(mode, {port}, cfg);
  LoadFigures f;
  if (!WaitListening(port)) {
    Stop(pid);
    return f;
  }
  std::this_thread::sleep_for(300ms);
  f.rssBefore = RssMiB(pid);

  // The sink must not block, because drain reads until recv fails on an empty queue.
  int sink = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
  sockaddr_in s = bench::Loopback(0);
  ::bind(sink, reinterpret_cast<sockaddr*>(&s), sizeof s);
  // The bind leaves the port choice to the kernel; getsockname tells which one the frames must
  // name.
  socklen_t slen = sizeof s;
  ::getsockname(sink, reinterpret_cast<sockaddr*>(&s), &slen);
  // Asks for 8 MiB. The forced option needs privilege, and the result is ignored, so without it
  // the socket keeps its default buffer.
  int big = 8 << 20;
  ::setsockopt(sink, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big);
  udpgw::UDPAddr target = udpgw::UDPAddr::V4({127, 0, 0, 1}, ntohs(s.sin_port));

  std::vector<int> conns;
  int received = 0;
  auto drain = [&] {
    char buf[2048];
    while (::recv(sink, buf, sizeof buf, 0) >= 0) ++received;
  };
  for (int c = 0; c < clients; ++c) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = bench::Loopback(static_cast<uint16_t>(port));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) Die("connect");
    // One client's frames are joined into a single stream. Connection ids run from 0 to flows - 1
    // and have 16 bits, so they stay distinct up to 65,536 flows.
    std::vector<uint8_t> burst;
    const uint8_t payload[32] = {0};
    for (int conid = 0; conid < flows; ++conid) {
      auto frame = udpgw::BuildFrame(static_cast<uint16_t>(conid), target, payload);
      burst.insert(burst.end(), frame.begin(), frame.end());
    }
    // send may accept only part of the burst, so each round goes on from the first unsent byte.
    for (size_t off = 0; off < burst.size();) {
      ssize_t n = ::send(fd, burst.data() + off, burst.size() - off, 0);
      if (n <= 0) Die("send");
      off += static_cast<size_t>(n);
    }
    conns.push_back(fd);
    // Emptying the sink between clients keeps its buffer from filling up and dropping datagrams.
    drain();
  }
  // UDP may lose datagrams even on loopback, so the wait for the full count (100 x 512 = 51,200)
  // ends after 20 s at the latest.
  auto deadline = std::chrono::steady_clock::now() + 20s;
  while (received < clients * flows && std::chrono::steady_clock::now() < deadline) {
    drain();
    std::this_thread::sleep_for(5ms);
  }
  std::this_thread::sleep_for(500ms);
  f.flows = received;
  // Memory and descriptors are read while every client is still connected; the sockets are closed
  // only after the child is stopped.
  f.rssAfter = RssMiB(pid);
  f.fds = OpenFds(pid);
  Stop(pid);
  for (int fd : conns) ::close(fd);
  ::close(sink);
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> modes = {"portable", "kernel", "parallel", "ultra", "performance"};
  int idleSeconds = 5, clients = 100, flows = 512;
  // Options are read in pairs, so a last option without a value is dropped, and an unknown one is
  // skipped with its value.
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i], v = argv[i + 1];
    if (k == "--modes") modes = Split(v);
    else if (k == "--idle-seconds") idleSeconds = std::atoi(v.c_str());
    else if (k == "--clients") clients = std::atoi(v.c_str());
    else if (k == "--flows") flows = std::atoi(v.c_str());
  }
  AllowManyDescriptors();
  std::printf("mode         | idle, 11 ports       | %d clients x %d flows\n", clients, flows);
  std::printf("             |   cpu %%   rss MiB    |  flows   rss MiB (before)  KiB/flow   fds\n");
  for (const std::string& mode : modes) {
    IdleFigures idle = MeasureIdle(mode, idleSeconds);
    LoadFigures load = MeasureLoad(mode, clients, flows);
    // MiB become KiB before dividing: growth from 10 to 60 MiB over 51,200 flows gives 50 x 1024 /
    // 51,200 = 1.00 KiB per flow.
    double perFlow = load.flows > 0 ? (load.rssAfter - load.rssBefore) * 1024.0 / load.flows : 0;
    std::printf("%-12s | %7.2f %9.1f    | %6d %9.1f (%6.1f) %9.2f %6d\n", mode.c_str(), idle.cpuPercent,
                idle.rss, load.flows, load.rssAfter, load.rssBefore, perFlow, load.fds);
    std::fflush(stdout);
  }
  return 0;
}

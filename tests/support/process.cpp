#include "support/process.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <functional>
#include <mutex>
#include <random>
#include <set>
#include <utility>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace testsupport {

namespace {

// True when a TCP port can be bound on every address (IPv4 and IPv6), the
// way the servers bind it (connections left in TIME_WAIT do not count), and
// a UDP port of the same number too.
bool BindsOnEveryAddress(int port, int type) {
  int fd = ::socket(AF_INET6, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  int off = 0;
  ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_port = htons(static_cast<uint16_t>(port));
  a.sin6_addr = in6addr_any;
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// The ports handed out are taken below the kernel's ephemeral range, so an
// outgoing connection of a test running beside this one can never take a
// port between the moment it is chosen and the moment a server binds it.
std::pair<int, int> PickRange() {
  int ephemeral_low = 32768;
  std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> ephemeral_low;
  int low = 10000, high = ephemeral_low - 2;
  if (high - low < 2000) return {0, 0};  // no room: let the kernel choose
  return {low, high};
}

int KernelChosenPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  int port = ntohs(a.sin_port);
  ::close(fd);
  return port;
}

// Test processes run side by side (ctest -j): a port one of them has
// handed out is marked in a shared folder, and no other process hands it
// out within the next ten minutes, however long its server takes to bind.
constexpr auto kPortClaimLife = std::chrono::minutes(10);

bool ClaimAcrossProcesses(int port) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::temp_directory_path() / "lumo-test-ports";
  std::error_code ec;
  fs::create_directories(dir, ec);
  const fs::path mark = dir / std::to_string(port);
  for (int round = 0; round < 2; ++round) {
    int fd = ::open(mark.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0644);
    if (fd >= 0) {
      ::close(fd);
      return true;
    }
    if (errno != EEXIST) return true;  // no shared folder: this process's own record only
    // An old mark is a claim whose test has long bound or ended.
    const auto when = fs::last_write_time(mark, ec);
    if (ec || fs::file_time_type::clock::now() - when < kPortClaimLife) return false;
    fs::remove(mark, ec);
  }
  return false;
}

// Picks `count` consecutive free ports, never one this process or another
// test process handed out lately (a test chooses several ports before it
// starts its server).
int PickFreePorts(int count) {
  static std::mutex mu;
  static std::set<int> handed_out;
  static std::mt19937 rng(std::random_device{}() ^ static_cast<unsigned>(::getpid()));
  auto [low, high] = PickRange();
  std::lock_guard lock(mu);
  for (int attempt = 0; attempt < 2000; ++attempt) {
    int p = low ? std::uniform_int_distribution<int>(low, high - count + 1)(rng) : KernelChosenPort();
    bool ok = p > 0 && p + count - 1 <= 65535;
    for (int i = 0; ok && i < count; ++i) {
      ok = !handed_out.count(p + i) && BindsOnEveryAddress(p + i, SOCK_STREAM) &&
           BindsOnEveryAddress(p + i, SOCK_DGRAM) && ClaimAcrossProcesses(p + i);
    }
    if (!ok) continue;
    for (int i = 0; i < count; ++i) handed_out.insert(p + i);
    return p;
  }
  return KernelChosenPort();
}

}  // namespace

bool PortFree(int port) { return BindsOnEveryAddress(port, SOCK_STREAM); }

int FreePort() { return PickFreePorts(1); }

int FreePortPair() { return PickFreePorts(2); }

std::string TempDir(const std::string& prefix) {
  std::string tmpl = "/tmp/" + prefix + ".XXXXXX";
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (::mkdtemp(buf.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  return buf.data();
}

std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

Subprocess::Subprocess(std::vector<std::string> argv, std::map<std::string, std::string> env,
                       std::string cwd, bool stdin_pipe) {
  dir_ = TempDir("lumo-proc");
  std::map<std::string, std::string> merged;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string kv = *e;
    auto eq = kv.find('=');
    if (eq != std::string::npos) merged[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (auto& [k, v] : env) {
    if (v.empty()) merged.erase(k); else merged[k] = v;
  }
  std::vector<std::string> envs;
  for (auto& [k, v] : merged) envs.push_back(k + "=" + v);
  std::vector<char*> envp, args;
  for (auto& s : envs) envp.push_back(s.data());
  envp.push_back(nullptr);
  for (auto& s : argv) args.push_back(s.data());
  args.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  int pipefd[2] = {-1, -1};
  if (stdin_pipe) {
    if (::pipe2(pipefd, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_adddup2(&fa, pipefd[0], 0);
  } else {
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  }
  std::string out = dir_ + "/stdout", err = dir_ + "/stderr";
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  // The test ignores SIGPIPE (see WriteStdin); the child starts with the default.
  sigset_t pipe_signal;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &pipe_signal);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  int rc = argv[0].find('/') == std::string::npos
               ? posix_spawnp(&pid_, argv[0].c_str(), &fa, &attr, args.data(), envp.data())
               : posix_spawn(&pid_, argv[0].c_str(), &fa, &attr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (stdin_pipe) {
    ::close(pipefd[0]);
    stdin_fd_ = pipefd[1];
  }
  if (rc != 0) throw std::runtime_error("spawn " + argv[0] + ": " + std::strerror(rc));
}

Subprocess::~Subprocess() {
  if (stdin_fd_ >= 0) ::close(stdin_fd_);
  if (Running()) {
    ::kill(pid_, SIGKILL);
    Wait(std::chrono::seconds(5));
  }
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

void Subprocess::Signal(int sig) {
  if (!status_) ::kill(pid_, sig);
}

bool Subprocess::Running() {
  if (status_) return false;
  int st = 0;
  pid_t r = ::waitpid(pid_, &st, WNOHANG);
  if (r == pid_) {
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return false;
  }
  return r == 0;
}

std::optional<int> Subprocess::Wait(std::chrono::milliseconds timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (Running()) {
    if (std::chrono::steady_clock::now() >= end) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return status_;
}

void Subprocess::WriteStdin(const std::string& data) {
  // A child that has ended makes the write fail (EPIPE), not the test die.
  static const bool sigpipe_ignored = (::signal(SIGPIPE, SIG_IGN), true);
  (void)sigpipe_ignored;
  size_t off = 0;
  while (stdin_fd_ >= 0 && off < data.size()) {
    ssize_t n = ::write(stdin_fd_, data.data() + off, data.size() - off);
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
}

void Subprocess::CloseStdin() {
  if (stdin_fd_ >= 0) ::close(stdin_fd_);
  stdin_fd_ = -1;
}

std::string Subprocess::Stdout() const { return ReadFile(dir_ + "/stdout"); }
std::string Subprocess::Stderr() const { return ReadFile(dir_ + "/stderr"); }

namespace {
bool PollFor(const std::function<std::string()>& read, const std::string& text,
             std::chrono::milliseconds timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (read().find(text) != std::string::npos) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}
}  // namespace

bool Subprocess::WaitForStderr(const std::string& text, std::chrono::milliseconds timeout) const {
  return PollFor([this] { return Stderr(); }, text, timeout);
}
bool Subprocess::WaitForStdout(const std::string& text, std::chrono::milliseconds timeout) const {
  return PollFor([this] { return Stdout(); }, text, timeout);
}

bool WaitForPort(int port, std::chrono::milliseconds timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::close(fd);
    if (rc == 0) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace testsupport

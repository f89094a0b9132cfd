/*
 * Starts child processes through posix_spawnp and collects their exit status. Both public ways to
 * start a child go through SpawnWithStdout, which sets up signals and standard streams before the
 * program runs. RunCapture adds a pipe on standard output, drains it and then waits; RunAttached
 * only starts and waits.
 */
#include "internal/utils/spawn.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "internal/utils/format.hpp"

extern char** environ;

namespace utils {

namespace {

// Attrs owns the spawn attributes and file actions for one start.
class Attrs {
 public:
  Attrs() {
    posix_spawnattr_init(&attr_);
    posix_spawn_file_actions_init(&actions_);
  }
  ~Attrs() {
    posix_spawn_file_actions_destroy(&actions_);
    posix_spawnattr_destroy(&attr_);
  }
  // A copy would destroy the same attributes and actions twice.
  Attrs(const Attrs&) = delete;
  Attrs& operator=(const Attrs&) = delete;

  posix_spawnattr_t attr_;
  posix_spawn_file_actions_t actions_;
};

// SpawnWithStdout starts the child with standard output on stdout_fd when it
// is not -1, else as the options say.
Result<pid_t> SpawnWithStdout(const std::vector<std::string>& argv, const SpawnOptions& opts,
                              int stdout_fd) {
  if (argv.empty()) return Error("spawn: empty argument vector");
  Attrs a;
  // The signal mask and default set filled in below take effect only with these flags. Without
  // them the child would inherit blocked signals, such as those StopContext blocks, and ignored
  // ones would stay ignored across exec.
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (opts.new_session) flags |= POSIX_SPAWN_SETSID;
  posix_spawnattr_setflags(&a.attr_, flags);
  sigset_t empty;
  sigemptyset(&empty);
  posix_spawnattr_setsigmask(&a.attr_, &empty);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int sig : {SIGINT, SIGTERM, SIGPIPE, SIGHUP, SIGQUIT, SIGCHLD}) sigaddset(&defaults, sig);
  posix_spawnattr_setsigdefault(&a.attr_, &defaults);

  posix_spawn_file_actions_addopen(&a.actions_, 0, "/dev/null", O_RDONLY, 0);
  if (stdout_fd >= 0) {
    // The duplicate on descriptor 1 does not carry close-on-exec, so it survives exec while the
    // pipe's own descriptors close.
    posix_spawn_file_actions_adddup2(&a.actions_, stdout_fd, 1);
  } else if (!opts.inherit_stdout) {
    posix_spawn_file_actions_addopen(&a.actions_, 1, "/dev/null", O_WRONLY, 0);
  }
  if (!opts.inherit_stderr) posix_spawn_file_actions_addopen(&a.actions_, 2, "/dev/null", O_WRONLY, 0);

  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  // The pointers borrow argv's strings, which outlive the call; the list must end in a null
  // pointer.
  for (const auto& s : argv) args.push_back(const_cast<char*>(s.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, args[0], &a.actions_, &a.attr_, args.data(), environ);
  // posix_spawnp returns the error number itself, so errno is not consulted.
  if (rc != 0) return Error("exec: " + Quote(argv[0]) + ": " + std::strerror(rc));
  return pid;
}

}  // namespace

Result<pid_t> Spawn(const std::vector<std::string>& argv, const SpawnOptions& opts) {
  return SpawnWithStdout(argv, opts, -1);
}

int WaitChild(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // A child killed by SIGKILL (9) yields 137.
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

Result<Captured> RunCapture(const std::vector<std::string>& argv) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Error(std::string("pipe: ") + std::strerror(errno));
  SpawnOptions opts;
  opts.inherit_stderr = false;
  // The parent's write end must be closed after the start: read reports end of file only once no
  // write end remains open.
  auto pid = SpawnWithStdout(argv, opts, fds[1]);
  ::close(fds[1]);
  if (!pid.ok()) {
    ::close(fds[0]);
    return pid.error();
  }
  Captured out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.output.append(buf, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  // Waiting comes after draining, since a child blocked on a full pipe would never exit.
  out.status = WaitChild(*pid);
  return out;
}

Result<int> RunAttached(const std::vector<std::string>& argv) {
  auto pid = Spawn(argv);
  if (!pid.ok()) return pid.error();
  return WaitChild(*pid);
}

}  // namespace utils

#pragma once
// Runs the real program (or any command) as a child process for black-box
// tests: its standard output and error go to files that tests can read.
#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

// A port free on every address for TCP and UDP, chosen below the kernel's
// ephemeral range (so no outgoing connection can take it before a server
// binds it), and never handed out twice by this process.
int FreePort();

// True when a TCP port can be bound on every address (TIME_WAIT aside).
bool PortFree(int port);

// Two consecutive such ports (a listener and its port + 1); the first.
int FreePortPair();

// A fresh temporary directory, removed by the caller (or left for inspection).
std::string TempDir(const std::string& prefix = "lumo-test");

class Subprocess {
 public:
  // Starts argv[0] (looked up on PATH when it has no slash) with the current
  // environment plus `env` (a value of "" unsets the variable), in `cwd`
  // when given. Standard input is /dev/null unless stdin_pipe is true.
  Subprocess(std::vector<std::string> argv, std::map<std::string, std::string> env = {},
             std::string cwd = "", bool stdin_pipe = false);
  ~Subprocess();  // kills (SIGKILL) and reaps a child still running
  Subprocess(const Subprocess&) = delete;
  Subprocess& operator=(const Subprocess&) = delete;

  pid_t Pid() const { return pid_; }
  void Signal(int sig);
  // Waits for exit; returns the exit status (128+signal when killed), or
  // nullopt on time-out.
  std::optional<int> Wait(std::chrono::milliseconds timeout);
  bool Running();
  void WriteStdin(const std::string& data);
  void CloseStdin();

  std::string Stdout() const;
  std::string Stderr() const;
  // Polls standard error (or output) until it contains `text`.
  bool WaitForStderr(const std::string& text, std::chrono::milliseconds timeout) const;
  bool WaitForStdout(const std::string& text, std::chrono::milliseconds timeout) const;

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
  int stdin_fd_ = -1;
  std::string dir_;
};

// The built server binary and the source tree.
inline std::string BinaryPath() { return LUMO_BINARY_PATH; }
inline std::string SourceDir() { return LUMO_SOURCE_DIR; }

// Waits until something accepts TCP connections on 127.0.0.1:port.
bool WaitForPort(int port, std::chrono::milliseconds timeout);

// Reads a whole file ("" when missing).
std::string ReadFile(const std::string& path);

}  // namespace testsupport

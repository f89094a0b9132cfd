#pragma once
// Child processes started with an argument vector (never a shell string built
// from data), the program found on PATH. Every child started here is reaped
// by one of the waiting calls.
#include <sys/types.h>

#include <string>
#include <vector>

#include "internal/utils/result.hpp"

namespace utils {

struct SpawnOptions {
  // Standard output and error: inherited from this process, or /dev/null.
  bool inherit_stdout = true;
  bool inherit_stderr = true;
  // Start the child in a new session of its own (detached from our process
  // group and controlling terminal).
  bool new_session = false;
};

// Spawn starts argv[0] (looked up on PATH) with standard input on /dev/null,
// default signal dispositions and an empty signal mask. Fails with the
// cause when the program cannot be started at all (not found, not
// executable). The caller must reap the child with WaitChild.
Result<pid_t> Spawn(const std::vector<std::string>& argv, const SpawnOptions& opts = {});

// WaitChild waits for the child to end and returns its exit status, or
// 128 + the signal number when a signal ended it.
int WaitChild(pid_t pid);

struct Captured {
  int status = 0;      // as WaitChild
  std::string output;  // everything the child wrote to standard output
};

// RunCapture runs argv to its end with standard output captured and standard
// error discarded.
Result<Captured> RunCapture(const std::vector<std::string>& argv);

// RunAttached runs argv to its end with this process's standard output and
// error; returns its exit status.
Result<int> RunAttached(const std::vector<std::string>& argv);

}  // namespace utils

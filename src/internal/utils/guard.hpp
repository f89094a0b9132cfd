#pragma once
// Boundaries that keep one connection's failure inside that connection.
//
// RunGuarded runs a thread's event loop (an io_context's run) and, when a
// handler throws, logs the exception once and enters the loop again: the
// connection whose handler threw loses the references its pending operation
// held as the stack unwinds, and closes; every other connection goes on.
//
// LogEscaped is the completion of a connection's coroutine (co_spawn): an
// exception that ends the coroutine is logged instead of dropped silently.
#include <exception>

#include "internal/utils/log.hpp"

namespace utils {

inline void LogException(const char* tag, std::exception_ptr e) {
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    Logf("[%s] erro inesperado: %s", tag, CutForLog(ex.what(), kLogErrorMax).c_str());
  } catch (...) {
    Logf("[%s] erro inesperado", tag);
  }
}

template <class Loop>
void RunGuarded(const char* tag, Loop&& loop) {
  for (;;) {
    try {
      loop();
      return;
    } catch (...) {
      LogException(tag, std::current_exception());
    }
  }
}

struct LogEscaped {
  const char* tag;
  void operator()(std::exception_ptr e) const { LogException(tag, e); }
};

}  // namespace utils

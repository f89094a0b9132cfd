/*
 * Runs a function on a detached POSIX thread, or directly on the caller when creation fails.
 */
#include "internal/utils/thread.hpp"

#include <pthread.h>

#include <memory>

namespace utils {

void SpawnDetached(std::function<void()> fn, std::size_t stack_bytes) {
  // The new thread takes ownership of the function.
  auto owned = std::make_unique<std::function<void()>>(std::move(fn));
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, stack_bytes);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t tid;
  // Only a lambda without captures converts to the plain function pointer needed here, so the
  // function travels through the void pointer.
  int rc = pthread_create(
      &tid, &attr,
      [](void* p) -> void* {
        std::unique_ptr<std::function<void()>> f(static_cast<std::function<void()>*>(p));
        (*f)();
        return nullptr;
      },
      owned.get());
  pthread_attr_destroy(&attr);
  if (rc == 0) {
    (void)owned.release();  // the thread frees it
    return;
  }
  (*owned)();
}

}  // namespace utils

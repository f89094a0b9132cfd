#pragma once
// Detached threads with a chosen stack size, for the many small
// per-connection threads of the tunnel side.
#include <cstddef>
#include <functional>

namespace utils {

// Runs fn on a new detached thread whose stack is `stack_bytes`. When no
// thread can be created, fn runs on the caller's thread instead.
void SpawnDetached(std::function<void()> fn, std::size_t stack_bytes);

}  // namespace utils

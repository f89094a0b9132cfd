#include "internal/utils/memory.hpp"

#include <malloc.h>

#include <algorithm>
#include <thread>

namespace utils {

void TuneAllocator() {
  // One arena per two cores (at least two): the panel's and the worker
  // pool's threads still rarely wait on each other's allocations.
  int arenas = std::max(2, static_cast<int>(std::thread::hardware_concurrency() / 2));
  mallopt(M_ARENA_MAX, arenas);
  // Blocks of 256 KiB and more (relay buffers, hashing memory) get their own
  // mapping, returned at once when freed; free memory at the top of a heap
  // beyond 1 MiB is returned too. Setting them also stops glibc from raising
  // both thresholds on its own as large blocks come and go.
  mallopt(M_MMAP_THRESHOLD, 256 * 1024);
  mallopt(M_TRIM_THRESHOLD, 1024 * 1024);
}

}  // namespace utils

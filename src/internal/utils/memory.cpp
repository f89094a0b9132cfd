#include "internal/utils/memory.hpp"

#include <malloc.h>

namespace utils {

void TuneAllocator() {
  // Blocks of 256 KiB and more get their own mapping; pages of a mapping
  // are resident only once touched. Setting either value also stops glibc
  // from moving both on its own.
  mallopt(M_MMAP_THRESHOLD, 256 * 1024);
  mallopt(M_TRIM_THRESHOLD, 1024 * 1024);
}

}  // namespace utils

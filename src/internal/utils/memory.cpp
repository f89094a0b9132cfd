#include "internal/utils/memory.hpp"

#include <malloc.h>
#include <sys/mman.h>

#include <cstdint>

namespace utils {

void TuneAllocator() {
  // Blocks of 256 KiB and more get their own mapping; pages of a mapping
  // are resident only once touched. Setting either value also stops glibc
  // from moving both on its own.
  mallopt(M_MMAP_THRESHOLD, 256 * 1024);
  mallopt(M_TRIM_THRESHOLD, 1024 * 1024);
}

}  // namespace utils

namespace utils {

void ReserveLarge(std::string& s, size_t n) {
  s.reserve(n);
  constexpr std::uintptr_t kHuge = 2u << 20;
  if (s.capacity() < 2 * kHuge) return;
  auto from = reinterpret_cast<std::uintptr_t>(s.data());
  const std::uintptr_t to = (from + s.capacity()) & ~(kHuge - 1);
  from = (from + kHuge - 1) & ~(kHuge - 1);
  // Advice only: where the system has no huge page, 4 KiB pages serve.
  if (to > from) (void)madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
}

}  // namespace utils

#pragma once
// The C library's allocator, tuned for a process with one thread per tunnel,
// and large short-lived buffers.
#include <cstddef>
#include <string>

namespace utils {

// Call once at start-up, before the tunnel side starts its threads. glibc
// raises its mapping threshold each time a mapped block is freed (up to
// 32 MiB): after the first large block has come and gone (a password hash's
// memory, a relay buffer), every session's 256 KiB relay buffer and the
// like come from the per-thread arenas, which keep what the sessions freed
// and grow with the number of tunnels. A fixed threshold keeps large blocks
// in mappings of their own, given back to the system when freed, and a
// fixed trim threshold returns free memory at the top of each arena.
void TuneAllocator();

// ReserveLarge reserves room for `n` bytes in `s` and, for a buffer of
// several MiB, asks the system to back it with huge pages where it can. A
// large answer is written once and freed soon after: with 4 KiB pages each
// of its pages costs a fault on first touch (tens of thousands for a list
// of 100k accounts, a large share of its cost on a virtual machine), with
// 2 MiB pages a few dozen. The mapping is the block's own (see
// TuneAllocator), so the advice ends with the block.
void ReserveLarge(std::string& s, size_t n);

}  // namespace utils

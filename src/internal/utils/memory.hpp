#pragma once
// The C library's allocator, tuned for a process with one thread per tunnel.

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

}  // namespace utils

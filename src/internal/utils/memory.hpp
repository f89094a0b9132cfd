#pragma once
// The C library's allocator, tuned for a process with one thread per tunnel.

namespace utils {

// Call once at start-up, before the tunnel side starts its threads. glibc
// gives each new thread its own allocator arena while there are fewer than
// eight per core; every arena then keeps the freed memory of the sessions
// that used it. A thousand idle tunnels then cost several hundred MiB that
// no session uses. Fewer arenas (shared by the session threads, which
// allocate little once their session runs) and a fixed threshold above
// which blocks are mapped on their own (given back to the system when
// freed) keep resident memory close to what the sessions hold.
void TuneAllocator();

}  // namespace utils

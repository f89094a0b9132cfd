#pragma once
// Random version-4 UUIDs in their canonical 36-character lower-case text.
#include <string>

namespace utils {

// NewUUID draws 16 bytes from the cryptographic random source; throws
// std::runtime_error when the source fails (it never does on a working system).
std::string NewUUID();

}  // namespace utils

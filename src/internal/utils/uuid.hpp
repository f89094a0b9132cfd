#pragma once
// Version-4 UUIDs from the cryptographic random source, in canonical
// lower-case 36-character text.
#include <string>

#include "internal/utils/result.hpp"

namespace utils {

// NewUUID fails only when the random source fails ("gerando uuid").
Result<std::string> NewUUID();

}  // namespace utils

#pragma once
// Version-4 UUIDs from the cryptographic random source, in canonical
// lower-case 36-character text.
#include <optional>
#include <string>
#include <string_view>

#include "internal/utils/result.hpp"

namespace utils {

// NewUUID fails only when the random source fails ("gerando uuid").
Result<std::string> NewUUID();

// NewUUIDOrClock never fails: a random UUID, or, when the random source
// fails, one whose bytes come from the wall clock's nanoseconds (still marked
// version 4). For identifiers that must exist but need not be secret.
std::string NewUUIDOrClock();

// ParseUUID: the canonical lower-case text of a UUID written as 36
// characters with dashes or as 32 hex digits, in any case; none when the text
// is neither.
std::optional<std::string> ParseUUID(std::string_view text);

}  // namespace utils

#pragma once
// Typed reads of provider answers, with the strictness of a typed decoder: a
// member that is present and not null must have the expected type.
#include <cstdint>
#include <optional>
#include <string>

#include "internal/utils/money.hpp"
#include "internal/utils/result.hpp"

namespace gateways::jsonread {

// Text at pointer; "" when absent or null; error when of another type.
utils::Result<std::string> Text(const utils::JSONBody& b, const std::string& ptr);
// A whole number at pointer as its decimal text ("" when absent or null).
utils::Result<std::string> Integer(const utils::JSONBody& b, const std::string& ptr);
// An amount at pointer in cents: 0 when absent or null, error when not a
// number; a number with more than two decimals is cut to whole cents.
utils::Result<std::int64_t> Cents(const utils::JSONBody& b, const std::string& ptr);

}  // namespace gateways::jsonread

#pragma once
// Standard base64 (the alphabet with + and /), in the two forms the system
// stores: padded (enciphered credentials, operator-written credentials) and
// unpadded (salts and keys of Argon2id password texts).
#include <optional>
#include <string>
#include <string_view>

#include "internal/utils/result.hpp"

namespace utils {

// Padded form (RFC 4648, section 4). DecodeBase64 accepts only whole
// quantums with correct padding; line breaks (CR, LF) are skipped.
std::string EncodeBase64(std::string_view raw);
std::optional<std::string> DecodeBase64(std::string_view text);

// Unpadded form. DecodeBase64Raw is strict: no "=", no character outside the
// alphabet, no length of 4n+1 and no stray bits after the last byte. Its
// error names the offending position ("illegal base64 data at input byte N").
std::string EncodeBase64Raw(std::string_view raw);
Result<std::string> DecodeBase64Raw(std::string_view text);

}  // namespace utils

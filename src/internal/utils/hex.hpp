#pragma once
// Bytes as lower-case hexadecimal text, and the SHA-256 digest in that form.
#include <string>
#include <string_view>

namespace utils {

// HexLower: two lower-case hex digits per byte.
std::string HexLower(std::string_view bytes);

// Sha256Hex: the SHA-256 digest of the text as 64 lower-case hex digits.
std::string Sha256Hex(std::string_view text);

}  // namespace utils

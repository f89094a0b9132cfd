/*
 * Turns bytes into hex digits through a lookup table, and feeds the raw SHA-256 digest through
 * that same path.
 */
#include "internal/utils/hex.hpp"

#include <openssl/sha.h>

namespace utils {

std::string HexLower(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (char c : bytes) {
    // Unsigned, or a byte from 0x80 up could give a negative index; 0xAF gives 10 and 15, so "af".
    const auto b = static_cast<unsigned char>(c);
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

std::string Sha256Hex(std::string_view text) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  return HexLower(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

}  // namespace utils

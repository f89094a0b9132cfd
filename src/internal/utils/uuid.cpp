/*
 * Makes version-4 UUID text from sixteen bytes and normalises UUID text given by callers; parsing
 * checks the shape and hex digits, not the version or variant.
 */
#include "internal/utils/uuid.hpp"

#include <openssl/rand.h>

#include <cctype>
#include <chrono>
#include <cstdint>

#include "internal/utils/format.hpp"

namespace utils {

namespace {

std::string UUIDText(unsigned char (&b)[16]) {
  // Overwrites the version and variant bits, leaving 122 of the 128 as given: 0xAB in byte 6
  // becomes 0x4B.
  b[6] = (b[6] & 0x0F) | 0x40;
  b[8] = (b[8] & 0x3F) | 0x80;
  return Format("%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1], b[2], b[3],
                b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
}

}  // namespace

Result<std::string> NewUUID() {
  unsigned char b[16];
  if (RAND_bytes(b, sizeof b) != 1) return Error("gerando uuid");
  return UUIDText(b);
}

std::string NewUUIDOrClock() {
  unsigned char b[16];
  if (RAND_bytes(b, sizeof b) != 1) {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
    // Each byte is an overlapping window four bits further up: 0x1234 gives 0x34, 0x23, 0x12. The
    // largest shift is 60, within 64 bits.
    for (int i = 0; i < 16; ++i) b[i] = static_cast<unsigned char>((static_cast<uint64_t>(ns) >> (4 * i)) & 0xff);
  }
  return UUIDText(b);
}

std::optional<std::string> ParseUUID(std::string_view text) {
  std::string hex;
  if (text.size() == 36) {
    for (size_t i = 0; i < 36; ++i) {
      bool dash = i == 8 || i == 13 || i == 18 || i == 23;
      // Rejects both a missing dash and a misplaced one.
      if (dash != (text[i] == '-')) return std::nullopt;
      if (!dash) hex.push_back(text[i]);
    }
  } else if (text.size() == 32) {
    hex = std::string(text);
  } else {
    return std::nullopt;
  }
  for (char& c : hex) {
    // The cast matters because isxdigit is undefined for negative char values.
    if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20);
}

}  // namespace utils

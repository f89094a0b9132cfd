/*
 * Draws and prints the six-digit code, masks an address for display and decides whether an address
 * is acceptable. The helpers keep no state, and the draw fails only when the random source does.
 */
#include "web/routers/auth/codigo.hpp"

#include <openssl/rand.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>

namespace auth {

namespace {

constexpr uint32_t kCodes = 1000000;
// The largest multiple of kCodes that fits in 32 bits: draws at or above it
// are thrown away so every code is equally likely.
constexpr uint32_t kLimit = (UINT32_MAX / kCodes) * kCodes;

}  // namespace

std::string FormatCodigo(unsigned n) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%06u", n % kCodes);
  return buf;
}

utils::Result<std::string> gerarCodigo() {
  for (;;) {
    unsigned char b[4];
    if (RAND_bytes(b, sizeof b) != 1) return utils::Error("gerando código: fonte aleatória indisponível");
    uint32_t v = (uint32_t(b[0]) << 24) | (uint32_t(b[1]) << 16) | (uint32_t(b[2]) << 8) | b[3];
    // kLimit is 4294000000, so about one draw in 4400 is repeated: 4294004211 is thrown away,
    // while 1000004211 gives "004211".
    if (v < kLimit) return FormatCodigo(v % kCodes);
  }
}

std::string mascarEmail(std::string_view address) {
  auto at = address.find('@');
  if (at == std::string_view::npos) return "***";
  std::string_view local = address.substr(0, at);
  std::string_view rest = address.substr(at);
  const size_t n = local.size();
  std::string out;
  if (n == 0) {
    out = "***";
  } else if (n == 1) {
    out = std::string(1, local[0]) + "***";
  } else if (n == 2) {
    out = std::string(1, local[0]) + "*";
  } else {
    // At most four stars are written, so from six characters up the mask no longer shows the
    // length; "abc" gives "a*c".
    out = std::string(1, local[0]) + std::string(std::min<size_t>(n - 2, 4), '*') + local[n - 1];
  }
  out += rest;
  return out;
}

bool emailValido(std::string_view address) {
  if (address.size() <= 4 || address.size() > 254) return false;
  if (std::count(address.begin(), address.end(), '@') != 1) return false;
  if (address.find('.') == std::string_view::npos) return false;
  return std::none_of(address.begin(), address.end(), [](char c) {
    // Without the cast, where char is signed, a UTF-8 byte above 0x7f would be negative and be
    // refused as a control character.
    auto u = static_cast<unsigned char>(c);
    return u <= 0x20 || u == 0x7f;
  });
}

}  // namespace auth

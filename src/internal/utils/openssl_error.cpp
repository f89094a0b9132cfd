/*
 * Turns the oldest queued OpenSSL error into text and drops the rest, so no later call reads a
 * stale one.
 */
#include "internal/utils/openssl_error.hpp"

#include <openssl/err.h>

namespace utils {

std::optional<std::string> TakeOpenSSLError() {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return std::nullopt;
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return std::string(buf);
}

}  // namespace utils

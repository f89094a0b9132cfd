#include "database/argon2.hpp"

#include <argon2.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/rand.h>

#include <cstdint>
#include <vector>

#include "internal/utils/format.hpp"
#include "internal/utils/worker_pool.hpp"

namespace database {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int Sextet(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

std::vector<std::string> SplitDollar(const std::string& s) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    size_t pos = s.find('$', start);
    parts.push_back(s.substr(start, pos - start));
    if (pos == std::string::npos) break;
    start = pos + 1;
  }
  return parts;
}

// Reads "<key>=<decimal>" at *p into *out (at most 32 bits).
bool ReadParam(const char*& p, char key, uint32_t* out) {
  if (p[0] != key || p[1] != '=') return false;
  p += 2;
  if (*p == '+') ++p;
  if (*p < '0' || *p > '9') return false;
  uint64_t v = 0;
  while (*p >= '0' && *p <= '9') {
    v = v * 10 + static_cast<uint64_t>(*p++ - '0');
    if (v > UINT32_MAX) return false;
  }
  *out = static_cast<uint32_t>(v);
  return true;
}

// "m=%d,t=%d,p=%d"; text after the last number is ignored.
bool ParseParams(const std::string& text, uint32_t* m, uint32_t* t, uint32_t* p) {
  const char* c = text.c_str();
  if (!ReadParam(c, 'm', m) || *c++ != ',') return false;
  if (!ReadParam(c, 't', t) || *c++ != ',') return false;
  return ReadParam(c, 'p', p);
}

}  // namespace

std::string RawStdBase64Encode(const std::string& bytes) {
  std::string out;
  out.reserve((bytes.size() * 4 + 2) / 3);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t v = (uint8_t(bytes[i]) << 16) | (uint8_t(bytes[i + 1]) << 8) | uint8_t(bytes[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out += kAlphabet[(v >> s) & 63];
  }
  size_t rest = bytes.size() - i;
  if (rest == 1) {
    uint32_t v = uint8_t(bytes[i]) << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
  } else if (rest == 2) {
    uint32_t v = (uint8_t(bytes[i]) << 16) | (uint8_t(bytes[i + 1]) << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
  }
  return out;
}

bool RawStdBase64Decode(const std::string& text, std::string* out) {
  if (text.size() % 4 == 1) return false;
  std::string bytes;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    int v = Sextet(c);
    if (v < 0) return false;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      bytes += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return false;  // stray trailing bits
  *out = std::move(bytes);
  return true;
}

bool verifyArgon2(const std::string& stored, const std::string& password) {
  auto parts = SplitDollar(stored);
  if (parts.size() != 6 || !parts[0].empty() || parts[1] != "argon2id") return false;
  uint32_t m = 0, t = 0, p = 0;
  if (!ParseParams(parts[3], &m, &t, &p)) return false;
  if (m > kArgonMaxMemoryKiB || t < 1 || t > kArgonMaxIterations || p < 1 || p > kArgonMaxLanes) {
    return false;
  }
  std::string salt, want;
  if (!RawStdBase64Decode(parts[4], &salt) || !RawStdBase64Decode(parts[5], &want)) return false;
  if (want.size() < kArgonMinKeyLen || want.size() > kArgonMaxKeyLen) return false;

  std::string got(want.size(), '\0');
  int rc;
  {
    utils::HashPermit permit;
    rc = argon2id_hash_raw(t, m, p, password.data(), password.size(), salt.data(), salt.size(),
                           got.data(), got.size());
  }
  if (rc != ARGON2_OK) return false;
  return CRYPTO_memcmp(got.data(), want.data(), want.size()) == 0;
}

utils::Result<std::string> seedHashPassword(const std::string& password) {
  constexpr uint32_t kM = 65536, kT = 3, kP = 2;
  std::string salt(16, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(salt.data()), static_cast<int>(salt.size())) != 1) {
    char buf[256];
    ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
    return utils::Error(std::string("gerando salt: ") + buf);
  }
  std::string key(32, '\0');
  int rc;
  {
    utils::HashPermit permit;
    rc = argon2id_hash_raw(kT, kM, kP, password.data(), password.size(), salt.data(), salt.size(),
                           key.data(), key.size());
  }
  if (rc != ARGON2_OK) return utils::Error(argon2_error_message(rc));
  return utils::Format("$argon2id$v=%d$m=%u,t=%u,p=%u$%s$%s", ARGON2_VERSION_13, kM, kT, kP,
                       RawStdBase64Encode(salt).c_str(), RawStdBase64Encode(key).c_str());
}

}  // namespace database

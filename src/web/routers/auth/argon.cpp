#include "web/routers/auth/argon.hpp"

#include <argon2.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <cstdio>

#include "internal/utils/format.hpp"
#include "internal/utils/worker_pool.hpp"

namespace auth {

namespace {

constexpr uint32_t kMemory = 65536;
constexpr uint32_t kTime = 3;
constexpr uint32_t kLanes = 2;
constexpr size_t kSaltLen = 16;
constexpr size_t kKeyLen = 32;

constexpr uint32_t kMaxMemory = 256 * 1024;  // KiB
constexpr uint32_t kMaxTime = 10;
constexpr uint32_t kMaxLanes = 16;
constexpr size_t kMinKey = 16;
constexpr size_t kMaxKey = 64;

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int B64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

std::vector<std::string_view> Split(std::string_view text, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t at = text.find(sep, start);
    out.push_back(text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return out;
    start = at + 1;
  }
}

// Reads "m=%d,t=%d,p=%d" exactly (nothing after it).
bool ParseParams(std::string_view field, uint32_t& m, uint32_t& t, uint32_t& p) {
  std::string f(field);
  unsigned long long mm = 0, tt = 0, pp = 0;
  int used = 0;
  if (std::sscanf(f.c_str(), "m=%llu,t=%llu,p=%llu%n", &mm, &tt, &pp, &used) != 3) return false;
  if (static_cast<size_t>(used) != f.size() || f.find_first_of("+- ") != std::string::npos) return false;
  if (mm > UINT32_MAX || tt > UINT32_MAX || pp > 255) return false;
  m = static_cast<uint32_t>(mm);
  t = static_cast<uint32_t>(tt);
  p = static_cast<uint32_t>(pp);
  return true;
}

}  // namespace

std::string EncodeB64(const unsigned char* data, size_t n) {
  std::string out;
  out.reserve((n * 4 + 2) / 3);
  for (size_t i = 0; i < n; i += 3) {
    uint32_t v = uint32_t(data[i]) << 16;
    if (i + 1 < n) v |= uint32_t(data[i + 1]) << 8;
    if (i + 2 < n) v |= data[i + 2];
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    if (i + 1 < n) out += kAlphabet[(v >> 6) & 63];
    if (i + 2 < n) out += kAlphabet[v & 63];
  }
  return out;
}

utils::Result<std::vector<unsigned char>> DecodeB64(std::string_view text) {
  if (text.size() % 4 == 1) return utils::Error("base64 com tamanho inválido");
  std::vector<unsigned char> out;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    int v = B64Value(c);
    if (v < 0) return utils::Error("caractere base64 inválido");
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<unsigned char>((acc >> bits) & 0xff));
    }
  }
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return utils::Error("bits finais base64 não nulos");
  return out;
}

utils::Result<std::string> hashArgon2id(std::string_view password) {
  unsigned char salt[kSaltLen];
  if (RAND_bytes(salt, sizeof salt) != 1) return utils::Error("gerando salt: fonte aleatória indisponível");
  unsigned char key[kKeyLen];
  int rc;
  {
    utils::HashPermit permit;
    rc = argon2id_hash_raw(kTime, kMemory, kLanes, password.data(), password.size(), salt, sizeof salt, key,
                           sizeof key);
  }
  if (rc != ARGON2_OK) return utils::Error(std::string("argon2id: ") + argon2_error_message(rc));
  return utils::Format("$argon2id$v=%d$m=%u,t=%u,p=%u$%s$%s", ARGON2_VERSION_13, kMemory, kTime, kLanes,
                       EncodeB64(salt, sizeof salt).c_str(), EncodeB64(key, sizeof key).c_str());
}

utils::Result<bool> verificarArgon2id(std::string_view password, std::string_view phc) {
  auto fields = Split(phc, '$');
  if (fields.size() != 6 || fields[1] != "argon2id") return utils::Error("formato de hash inválido");
  uint32_t m = 0, t = 0, p = 0;
  if (!ParseParams(fields[3], m, t, p)) {
    return utils::Error("parâmetros argon2id inválidos: " + utils::Quote(std::string(fields[3])));
  }
  auto salt = DecodeB64(fields[4]);
  if (!salt.ok()) return salt.error().Wrap("salt inválido: ");
  auto key = DecodeB64(fields[5]);
  if (!key.ok()) return key.error().Wrap("hash inválido: ");
  const auto& want = key.value();
  if (m > kMaxMemory || t < 1 || t > kMaxTime || p < 1 || p > kMaxLanes || want.size() < kMinKey ||
      want.size() > kMaxKey || m < 8 * p) {
    return false;
  }
  std::vector<unsigned char> got(want.size());
  int rc;
  {
    utils::HashPermit permit;
    rc = argon2id_hash_raw(t, m, p, password.data(), password.size(), salt->data(), salt->size(), got.data(),
                           got.size());
  }
  if (rc != ARGON2_OK) return false;
  return CRYPTO_memcmp(got.data(), want.data(), want.size()) == 0;
}

}  // namespace auth

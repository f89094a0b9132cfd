#include "middleware/password.hpp"

#include <argon2.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <vector>

#include "internal/utils/format.hpp"
#include "internal/utils/worker_pool.hpp"

namespace middleware {

namespace {

constexpr uint32_t kTime = 3;
constexpr uint32_t kMemory = 64 * 1024;
constexpr uint32_t kLanes = 2;
constexpr size_t kKeyLen = 32;
constexpr size_t kSaltLen = 16;
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

utils::Result<std::string> Derive(std::string_view password, std::string_view salt) {
  std::string key(kKeyLen, '\0');
  utils::HashPermit permit;
  int rc = argon2id_hash_raw(kTime, kMemory, kLanes, password.data(), password.size(), salt.data(), salt.size(),
                             key.data(), key.size());
  if (rc != ARGON2_OK) return utils::Error(std::string("argon2: ") + argon2_error_message(rc));
  return key;
}

}  // namespace

std::string EncodeBase64Raw(std::string_view in) {
  std::string out;
  out.reserve((in.size() * 4 + 2) / 3);
  size_t i = 0;
  auto b = [&](size_t k) { return static_cast<unsigned char>(in[k]); };
  for (; i + 3 <= in.size(); i += 3) {
    uint32_t v = (b(i) << 16) | (b(i + 1) << 8) | b(i + 2);
    for (int s = 18; s >= 0; s -= 6) out.push_back(kAlphabet[(v >> s) & 63]);
  }
  size_t rest = in.size() - i;
  if (rest == 1) {
    uint32_t v = b(i) << 16;
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
  } else if (rest == 2) {
    uint32_t v = (b(i) << 16) | (b(i + 1) << 8);
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
  }
  return out;
}

utils::Result<std::string> DecodeBase64Raw(std::string_view text) {
  auto val = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  if (text.size() % 4 == 1) return utils::Error("illegal base64 data at input byte " + std::to_string(text.size() - 1));
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    int v = val(text[i]);
    if (v < 0) return utils::Error("illegal base64 data at input byte " + std::to_string(i));
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  return out;
}

utils::Result<std::string> HashPassword(std::string_view password) {
  std::string salt(kSaltLen, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(salt.data()), static_cast<int>(salt.size())) != 1)
    return utils::Error("gerando salt: random source failed");
  auto key = Derive(password, salt);
  if (!key.ok()) return key.error();
  return utils::Format("$argon2id$v=%d$m=%d,t=%d,p=%d$%s$%s", ARGON2_VERSION_13, kMemory, kTime, kLanes,
                       EncodeBase64Raw(salt).c_str(), EncodeBase64Raw(*key).c_str());
}

utils::Result<std::pair<std::string, std::string>> DecodePHC(std::string_view stored) {
  std::vector<std::string_view> fields;
  size_t pos = 0;
  for (;;) {
    size_t end = stored.find('$', pos);
    if (end == std::string_view::npos) {
      fields.push_back(stored.substr(pos));
      break;
    }
    fields.push_back(stored.substr(pos, end - pos));
    pos = end + 1;
  }
  if (fields.size() != 6) return utils::Error("formato PHC inválido");
  auto salt = DecodeBase64Raw(fields[4]);
  if (!salt.ok()) return salt.error().Wrap("decodificando salt: ");
  auto key = DecodeBase64Raw(fields[5]);
  if (!key.ok()) return key.error().Wrap("decodificando hash: ");
  return std::make_pair(std::move(*salt), std::move(*key));
}

bool CheckPassword(std::string_view password, std::string_view stored) {
  auto parts = DecodePHC(stored);
  if (!parts.ok()) return false;
  auto derived = Derive(password, parts->first);
  if (!derived.ok()) return false;
  const std::string& want = parts->second;
  if (want.size() != derived->size()) return false;
  return CRYPTO_memcmp(want.data(), derived->data(), want.size()) == 0;
}

void DummyHash(std::string_view password) {
  auto ignored = Derive(password, std::string(kSaltLen, '\0'));
  (void)ignored;
}

}  // namespace middleware

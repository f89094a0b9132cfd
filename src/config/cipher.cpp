/*
 * Enciphers and deciphers texts with AES-256-GCM through OpenSSL, and turns the key setting into
 * the 32 key bytes. The enciphered text carries its own nonce and tag, so decryption needs only
 * that text and the key; the key setting is the one thing kept between calls. Cipher failures come
 * out as the empty text on both sides, so callers test for emptiness.
 */
#include "config/cipher.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdlib>
#include <cstring>
#include <memory>

#include "config/config.hpp"
#include "internal/utils/base64.hpp"
#include "internal/utils/format.hpp"

namespace config {

namespace {

constexpr char kDefaultKeyHex[] =
    "e1d0c3b2a9f8e7d6c5b4a3f2e1d0c9b8a7f6e5d4c3b2a1f0e9d8c7b6a5f4e3d2";
constexpr char kFallbackKey[] = "QZRA-JLT-Walnut-Fig-Comet-Hollow";
constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CtxPtr = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

const unsigned char* Bytes(const std::string& s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

}  // namespace

const std::string& CipherKeySetting() {
  // Set at the first call; later changes to the variable have no effect in this process.
  static const std::string setting = [] {
    const char* v = std::getenv("LUMO_CIPHER_KEY");
    return std::string(v != nullptr ? v : kDefaultKeyHex);
  }();
  return setting;
}

CipherKey KeyFromSetting(const std::string& setting) {
  CipherKey key{};
  bool ok = setting.size() == 2 * key.size();
  // Two digits make a byte, high one first: "e1" gives 14 << 4 | 1 = 225. A wrong length skips the
  // loop and a bad digit ends it.
  for (size_t i = 0; ok && i < key.size(); ++i) {
    int hi = utils::HexDigitValue(setting[2 * i]);
    int lo = utils::HexDigitValue(setting[2 * i + 1]);
    if (hi < 0 || lo < 0) ok = false;
    else key[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  // Overwrites all 32 bytes, so no partly decoded key survives; the literal's closing NUL is not
  // copied.
  if (!ok) std::memcpy(key.data(), kFallbackKey, key.size());
  return key;
}

std::string EncryptWithKey(const CipherKey& key, const std::string& plain) {
  if (plain.empty()) return {};
  // GCM ciphertext is as long as its plaintext: 5 bytes of text take 12 + 5 + 16 = 33 bytes, or 44
  // base64 characters.
  std::string out(kNonceSize + plain.size() + kTagSize, '\0');
  auto* nonce = reinterpret_cast<unsigned char*>(out.data());
  auto* body = nonce + kNonceSize;
  // GCM must not see the same nonce twice under one key, so each call draws a new one; equal texts
  // therefore encipher differently.
  if (RAND_bytes(nonce, kNonceSize) != 1) return {};
  CtxPtr ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  int fin = 0;
  // The order is fixed: choose the cipher, set the nonce length, then give key and nonce. The tag
  // can be fetched only after the final step.
  if (!ctx ||
      EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce) != 1 ||
      EVP_EncryptUpdate(ctx.get(), body, &len, Bytes(plain), static_cast<int>(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), body + len, &fin) != 1 ||
      static_cast<size_t>(len + fin) != plain.size() ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, body + plain.size()) != 1) {
    return {};
  }
  return utils::EncodeBase64(out);
}

std::string DecryptWithKey(const CipherKey& key, const std::string& enc) {
  if (enc.empty()) return {};
  auto raw = utils::DecodeBase64(enc);
  // The minimum of 28 bytes also keeps the subtraction for body_len from wrapping.
  if (!raw || raw->size() < kNonceSize + kTagSize) return {};
  const auto* nonce = Bytes(*raw);
  const auto* body = nonce + kNonceSize;
  size_t body_len = raw->size() - kNonceSize - kTagSize;
  std::string tag = raw->substr(raw->size() - kTagSize);
  std::string plain(body_len, '\0');
  auto* out = reinterpret_cast<unsigned char*>(plain.data());
  CtxPtr ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  int fin = 0;
  // The final step checks the tag. Until it succeeds the bytes in `plain` are unverified, so a
  // failure discards them.
  if (!ctx ||
      EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) != 1 ||
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce) != 1 ||
      EVP_DecryptUpdate(ctx.get(), out, &len, body, static_cast<int>(body_len)) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data()) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), out + len, &fin) != 1) {
    return {};
  }
  return plain;
}

std::string encryptAES(const std::string& plain) {
  return EncryptWithKey(KeyFromSetting(CipherKeySetting()), plain);
}

std::string decryptAES(const std::string& enc) {
  return DecryptWithKey(KeyFromSetting(CipherKeySetting()), enc);
}

}  // namespace config

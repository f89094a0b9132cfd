#pragma once
// The credential cipher's building blocks. encryptAES/decryptAES (config.hpp)
// use the installation's key; these take the key explicitly so that callers
// and tests can work with any key.
#include <array>
#include <cstdint>
#include <string>

namespace config {

using CipherKey = std::array<std::uint8_t, 32>;

// The installation's key setting: LUMO_CIPHER_KEY (64 hexadecimal digits),
// read once; the built-in key when the variable is unset.
const std::string& CipherKeySetting();

// KeyFromSetting decodes 64 hexadecimal digits into the key; a text that is
// not hexadecimal or not exactly 32 bytes gives the fallback key (the 32
// bytes of "QZRA-JLT-Walnut-Fig-Comet-Hollow").
CipherKey KeyFromSetting(const std::string& setting);

// AES-256-GCM with a fresh 12-byte nonce; the result is padded standard
// base64 of nonce || ciphertext || tag. Empty in, empty out; any failure of
// the cipher or the random source gives the empty text.
std::string EncryptWithKey(const CipherKey& key, const std::string& plain);

// The inverse; a text that is not padded base64, too short, or fails
// authentication gives the empty text.
std::string DecryptWithKey(const CipherKey& key, const std::string& enc);

}  // namespace config

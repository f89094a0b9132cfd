#pragma once
// Ciphertexts made by a second implementation (Python's `cryptography`), so
// the stored format is checked against something other than our own code.
#include <optional>
#include <string>

namespace configtest {

inline constexpr char kDefaultKeyHex[] =
    "e1d0c3b2a9f8e7d6c5b4a3f2e1d0c9b8a7f6e5d4c3b2a1f0e9d8c7b6a5f4e3d2";

// Encrypts with the Python implementation; aborts the test on failure.
std::string PyEncrypt(const std::string& key_hex, const std::string& plain);
// Decrypts with the Python implementation; nullopt when it does not authenticate.
std::optional<std::string> PyDecrypt(const std::string& key_hex, const std::string& enc);

}  // namespace configtest

#pragma once
// Ciphertexts made by a second implementation (Python's `cryptography`), so
// the stored format is checked against something other than our own code.
#include <optional>
#include <string>
#include <vector>

namespace configtest {

inline constexpr char kDefaultKeyHex[] =
    "e1d0c3b2a9f8e7d6c5b4a3f2e1d0c9b8a7f6e5d4c3b2a1f0e9d8c7b6a5f4e3d2";

// Encrypts each text with the Python implementation (one run for all).
std::vector<std::string> PyEncryptAll(const std::string& key_hex, const std::vector<std::string>& plains);
// Decrypts each text; nullopt where it does not authenticate.
std::vector<std::optional<std::string>> PyDecryptAll(const std::string& key_hex,
                                                     const std::vector<std::string>& texts);

std::string PyEncrypt(const std::string& key_hex, const std::string& plain);
std::optional<std::string> PyDecrypt(const std::string& key_hex, const std::string& enc);

}  // namespace configtest

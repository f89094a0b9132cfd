#pragma once
// The recovery's own Argon2id writer and verifier. The verifier honours the
// parameters written in the stored text, within safe caps.
#include <string>
#include <string_view>
#include <vector>

#include "internal/utils/result.hpp"

namespace auth {

// hashArgon2id: 16 random salt bytes, m=65536, t=3, p=2, a 32-byte key, as
// "$argon2id$v=19$m=65536,t=3,p=2$<salt>$<key>" (unpadded standard base64).
utils::Result<std::string> hashArgon2id(std::string_view password);

// verificarArgon2id: true when the password matches the stored text. A text
// that cannot be read is an error ("formato de hash inválido", ...);
// parameters beyond the caps (memory over 256 MiB, more than 10 passes,
// lanes outside 1..16, a key outside 16..64 bytes) are a mismatch.
utils::Result<bool> verificarArgon2id(std::string_view password, std::string_view phc);

// Unpadded standard base64 (RFC 4648 alphabet, no "=").
std::string EncodeB64(const unsigned char* data, size_t n);
// Strict decoding: rejects padding, foreign characters and non-zero
// trailing bits.
utils::Result<std::vector<unsigned char>> DecodeB64(std::string_view text);

}  // namespace auth

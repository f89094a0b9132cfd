#pragma once
// The recovery's Argon2id writer and verifier, in the PHC text form shared by
// every writer of the system. The verifier honours the parameters written in
// the stored text (within the caps of internal/utils/password.hpp).
#include <string>
#include <string_view>

#include "internal/utils/result.hpp"

namespace auth {

// hashArgon2id: 16 random salt bytes, m=65536, t=3, p=2, a 32-byte key, as
// "$argon2id$v=19$m=65536,t=3,p=2$<salt>$<key>" (unpadded standard base64).
utils::Result<std::string> hashArgon2id(const std::string& password);

// verificarArgon2id: whether the password matches the stored text. A text
// that cannot be read is an error ("formato de hash inválido",
// "parâmetros argon2id inválidos: ...", "salt inválido: ...",
// "hash inválido: ..."); parameters beyond the caps are a mismatch.
utils::Result<bool> verificarArgon2id(const std::string& password, const std::string& phc);

// A well-formed stored text with the writer's parameters: verifying against
// it costs as much as a real check (run for unknown accounts, outcome
// discarded).
extern const char* const kDummyPHC;

}  // namespace auth

#pragma once
// The panels' names for the password texts of internal/utils/password: the
// writer that account creation and password changes call, the fixed-cost
// verifier of the web login and the password-change handlers, and the dummy
// computation of a login for an unknown name. All of them hash under a
// panel-side utils::HashPermit; call them from the worker pool, never from an
// I/O thread.
#include <string>
#include <string_view>
#include <utility>

#include "internal/utils/deadline.hpp"
#include "internal/utils/result.hpp"

namespace middleware {

// HashPassword hashes with a fresh 16-byte salt. Fails only when the random
// source fails ("gerando salt: ...").
utils::Result<std::string> HashPassword(std::string_view password);

// CheckPassword verifies the typed password (first) against the stored text
// (second) with the fixed parameters, whatever the text names. Malformed
// text is a mismatch.
bool CheckPassword(std::string_view password, std::string_view stored);

// CheckPasswordUntil is CheckPassword that gives up when no hashing permit
// comes before the deadline, or when the hash itself fails: an error of kind
// kInternal (the server's fault, neither a match nor a mismatch).
utils::Result<bool> CheckPasswordUntil(std::string_view password, std::string_view stored, utils::Deadline deadline);

// DummyHash costs one computation and discards it (unknown user names).
void DummyHash(std::string_view password);

// DecodePHC returns the salt and key bytes of a stored text.
utils::Result<std::pair<std::string, std::string>> DecodePHC(std::string_view stored);

}  // namespace middleware

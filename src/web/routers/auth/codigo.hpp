#pragma once
// The recovery code and the e-mail address helpers of password recovery.
#include <string>
#include <string_view>

#include "internal/utils/result.hpp"

namespace auth {

// gerarCodigo draws a code uniformly from 000000 to 999999 with the
// cryptographic random source: six decimal digits, leading zeros kept.
utils::Result<std::string> gerarCodigo();

// FormatCodigo writes n (0..999999) as six digits ("004211").
std::string FormatCodigo(unsigned n);

// mascarEmail hides most of the local part: "abcdefghij@x.com" becomes
// "a****j@x.com", "ab@x" "a*@x", "a@x" "a***@x"; no "@" gives "***".
std::string mascarEmail(std::string_view address);

// emailValido accepts an address with exactly one "@", a ".", more than 4 and
// at most 254 bytes, and no blank or control character (so it can never
// break a mail header line).
bool emailValido(std::string_view address);

}  // namespace auth

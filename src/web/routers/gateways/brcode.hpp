#pragma once
// The static PIX BR Code (EMV QR Code, merchant-presented mode, with the PIX
// merchant account template) and its QR image, as pure functions.
#include <cstddef>
#include <string>
#include <string_view>

#include "internal/utils/result.hpp"

namespace gateways {

// The longest PIX key whose merchant account template still has a two-digit
// length (99 - len("0014BR.GOV.BCB.PIX") - len("01nn")).
inline constexpr size_t kMaxChavePix = 77;

// CalcCRC16: CRC-16/CCITT-FALSE (poly 0x1021, init 0xFFFF, no reflection, no
// final XOR) over the bytes, as four upper-case hex digits.
std::string CalcCRC16(std::string_view text);

// The normalised fields of one code.
struct EMVPayload {
  std::string nome;      // CampoBRCode(name, 25)
  std::string chavePix;  // as configured
  std::string valor;     // amount text, "," read as "."
  std::string cidade;    // CampoBRCode(city, 15), upper-cased
  std::string txID;      // trimmed, at most 25 bytes, "***" when empty
};

// NewEMVPayload normalises the fields: the name and the city as
// CampoBRCode gives them (so their lengths count bytes and characters
// alike), the reference label cut on a UTF-8 character boundary.
EMVPayload NewEMVPayload(std::string_view nome, std::string_view chave, std::string_view valor,
                         std::string_view cidade, std::string_view txid);

// Gerar assembles the payload with its CRC. Fails when the key does not fit
// the two-digit length of the merchant account template (over 77 bytes).
utils::Result<std::string> Gerar(const EMVPayload& p);

// GerarQRPNG draws the content as a QR code (level M, 8-bit data) on a
// size x size PNG, black modules on white with a quiet zone of at least four
// modules. GerarQRBase64 is the same image in padded standard base64.
utils::Result<std::string> GerarQRPNG(std::string_view content, int size);
utils::Result<std::string> GerarQRBase64(std::string_view content, int size);

// The BR Code's limits (bytes) of the receiver's name and city.
inline constexpr size_t kMaxNomeRecebedor = 25;
inline constexpr size_t kMaxCidade = 15;

// FoldASCII spells a text in ASCII: the Latin letters with marks as their
// base letters ("São José" -> "Sao Jose", "ß" -> "ss"), combining marks
// and stray bytes dropped, any other non-ASCII character as "?". Readers of the BR Code count the name's and the city's
// lengths in characters, the code writes bytes: in ASCII they agree.
std::string FoldASCII(std::string_view text);

// A receiver's name or city as the BR Code carries it: trimmed, folded to
// ASCII, cut to `max` characters (and trimmed again). `cortado`: the cut
// dropped something, which the administrator is told when saving.
struct CampoBR {
  std::string texto;
  bool cortado = false;
};
CampoBR CampoBRCode(std::string_view valor, size_t max);

// Text helpers: the longest prefix of at most max_bytes that ends on a
// character boundary; upper case per Unicode character.
std::string CutUTF8(std::string_view text, size_t max_bytes);
std::string UpperUTF8(std::string_view text);

}  // namespace gateways

/*
 * Builds the text of a static PIX code and draws it as a QR image, keeping no state between calls
 * except one cached locale. NewEMVPayload brings raw fields into the form the code can carry, and
 * Gerar joins them as id-length-value fields and closes them with the checksum. GerarQRPNG turns
 * any such text into PNG bytes in memory, and GerarQRBase64 wraps that result. The UTF-8 helpers
 * at the top serve the folding, cutting and upper-casing of the fields. Gerar writes names and
 * cities as it gets them, so normalisation has to come first.
 */
#include "web/routers/gateways/brcode.hpp"

#include <locale.h>
#include <png.h>
#include <qrencode.h>
#include <wctype.h>

#include <csetjmp>
#include <cstdint>
#include <memory>
#include <vector>

#include "internal/utils/base64.hpp"
#include "internal/utils/format.hpp"
#include "internal/utils/money.hpp"

namespace gateways {

namespace {

// The length counts bytes and must stay below 100: "%02zu" pads but does not limit, so a longer
// value would get three digits and shift all that follows. TLV("05", "***") gives "0503***".
std::string TLV(const char* id, const std::string& value) {
  return utils::Format("%s%02zu", id, value.size()) + value;
}

// Decodes one UTF-8 sequence at text[i]; returns its length (1 for a stray byte).
size_t SeqLen(std::string_view text, size_t i) {
  unsigned char c = static_cast<unsigned char>(text[i]);
  size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
  // A sequence cut off by the end of the text counts as one stray byte, which also keeps the loop
  // below inside the text.
  if (i + n > text.size()) return 1;
  for (size_t k = 1; k < n; k++) {
    if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return 1;
  }
  return n;
}

char32_t DecodeSeq(std::string_view s) {
  unsigned char c = static_cast<unsigned char>(s[0]);
  if (s.size() == 1) return c;
  // The shift leaves just the payload bits of the lead byte: 0x1F, 0x0F or 0x07 for two, three or
  // four bytes. For C3 A3 it keeps 3, then (3 << 6) | 0x23 gives U+00E3.
  char32_t cp = c & (0x7F >> s.size());
  for (size_t k = 1; k < s.size(); k++) cp = (cp << 6) | (static_cast<unsigned char>(s[k]) & 0x3F);
  return cp;
}

void EncodeCP(char32_t cp, std::string& out) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

char32_t ToUpper(char32_t cp) {
  // Created once, on the first call, and kept for the life of the process, so the result does not
  // depend on the process's own locale.
  static locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  if (cp >= 'a' && cp <= 'z') return cp - 32;
  if (cp < 0x80) return cp;
  if (loc != static_cast<locale_t>(0)) return static_cast<char32_t>(towupper_l(static_cast<wint_t>(cp), loc));
  // Latin-1 letters when the UTF-8 locale is missing.
  if (cp >= 0xE0 && cp <= 0xFE && cp != 0xF7) return cp - 32;
  return cp;
}

// The ASCII spelling of the Latin letters U+00C0 to U+017F (Latin-1 and
// Latin Extended-A): the base letter without its marks, ligatures spelled
// out; "" drops the sign.
constexpr char32_t kPrimeiroLatino = 0xC0;
constexpr const char* kLatinoASCII[] = {
    "A", "A", "A", "A", "A", "A", "AE", "C", "E", "E", "E", "E", "I", "I", "I", "I",  // U+00C0
    "D", "N", "O", "O", "O", "O", "O", "x", "O", "U", "U", "U", "U", "Y", "TH", "ss",  // U+00D0
    "a", "a", "a", "a", "a", "a", "ae", "c", "e", "e", "e", "e", "i", "i", "i", "i",  // U+00E0
    "d", "n", "o", "o", "o", "o", "o", "", "o", "u", "u", "u", "u", "y", "th", "y",  // U+00F0
    "A", "a", "A", "a", "A", "a", "C", "c", "C", "c", "C", "c", "C", "c", "D", "d",  // U+0100
    "D", "d", "E", "e", "E", "e", "E", "e", "E", "e", "E", "e", "G", "g", "G", "g",  // U+0110
    "G", "g", "G", "g", "H", "h", "H", "h", "I", "i", "I", "i", "I", "i", "I", "i",  // U+0120
    "I", "i", "IJ", "ij", "J", "j", "K", "k", "k", "L", "l", "L", "l", "L", "l", "L",  // U+0130
    "l", "L", "l", "N", "n", "N", "n", "N", "n", "n", "N", "n", "O", "o", "O", "o",  // U+0140
    "O", "o", "OE", "oe", "R", "r", "R", "r", "R", "r", "S", "s", "S", "s", "S", "s",  // U+0150
    "S", "s", "T", "t", "T", "t", "T", "t", "U", "u", "U", "u", "U", "u", "U", "u",  // U+0160
    "U", "u", "U", "u", "W", "w", "Y", "y", "Y", "Z", "z", "Z", "z", "Z", "z", "s",  // U+0170

};
// Lookups index by code point minus 0xC0, so a missing or extra entry would shift the letters
// after it. The check demands exactly 192 entries.
static_assert(sizeof kLatinoASCII / sizeof kLatinoASCII[0] == 0x180 - kPrimeiroLatino);

// Combining marks (what a decomposed "a" + "~" carries besides its letter).
bool Combinante(char32_t cp) { return cp >= 0x300 && cp <= 0x36F; }

}  // namespace

std::string CalcCRC16(std::string_view text) {
  uint16_t crc = 0xFFFF;
  for (unsigned char c : text) {
    // Each byte enters at the top of the register, and the eight shifts below push it out bit by
    // bit, applying the polynomial when a 1 leaves.
    crc ^= static_cast<uint16_t>(c) << 8;
    for (int b = 0; b < 8; b++) {
      crc = (crc & 0x8000) ? static_cast<uint16_t>((crc << 1) ^ 0x1021) : static_cast<uint16_t>(crc << 1);
    }
  }
  // Zero padding keeps the result at four digits, the length that the "6304" in Gerar announces.
  return utils::Format("%04X", crc);
}

std::string CutUTF8(std::string_view text, size_t max_bytes) {
  size_t i = 0;
  while (i < text.size()) {
    size_t n = SeqLen(text, i);
    // Stops before a character that would not fit whole: "São" with a limit of 2 gives "S", since
    // the two-byte letter would end at 3.
    if (i + n > max_bytes) break;
    i += n;
  }
  return std::string(text.substr(0, i));
}

std::string UpperUTF8(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size();) {
    size_t n = SeqLen(text, i);
    std::string_view seq = text.substr(i, n);
    // Decoded like a character, a lone byte E3 would become U+00E3 and be written back as two
    // bytes.
    if (n == 1 && static_cast<unsigned char>(seq[0]) >= 0x80) {
      out.append(seq);  // a stray byte stays as it is
    } else {
      EncodeCP(ToUpper(DecodeSeq(seq)), out);
    }
    i += n;
  }
  return out;
}

std::string FoldASCII(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size();) {
    size_t n = SeqLen(text, i);
    // U+FFFD marks a stray byte here, so a genuine U+FFFD in the text is dropped too.
    char32_t cp = n == 1 && static_cast<unsigned char>(text[i]) >= 0x80 ? 0xFFFD : DecodeSeq(text.substr(i, n));
    i += n;
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp >= kPrimeiroLatino && cp < 0x180) {
      // U+00E3 gives index 35, which holds "a". One character may add two letters or none, so the
      // length can change.
      out += kLatinoASCII[cp - kPrimeiroLatino];
    } else if (!Combinante(cp) && cp != 0xFFFD) {
      out.push_back('?');
    }
  }
  return out;
}

CampoBR CampoBRCode(std::string_view valor, size_t max) {
  std::string ascii = FoldASCII(utils::TrimSpace(std::string(valor)));
  CampoBR c;
  // Measured after folding and before the cut, because folding can lengthen the text ("ß" becomes
  // "ss").
  c.cortado = ascii.size() > max;
  // The cut can end just after a space, hence the second trim. With a maximum of 15, "São José dos
  // Campos" becomes "Sao Jose dos Ca".
  c.texto = utils::TrimSpace(ascii.substr(0, max));
  return c;
}

EMVPayload NewEMVPayload(std::string_view nome, std::string_view chave, std::string_view valor,
                         std::string_view cidade, std::string_view txid) {
  EMVPayload p;
  p.valor = std::string(valor);
  for (char& c : p.valor) {
    if (c == ',') c = '.';
  }
  p.nome = CampoBRCode(nome, kMaxNomeRecebedor).texto;
  p.cidade = UpperUTF8(CampoBRCode(cidade, kMaxCidade).texto);
  // The label is not folded to ASCII, so the cut has to respect character boundaries.
  p.txID = CutUTF8(utils::TrimSpace(std::string(txid)), 25);
  if (p.txID.empty()) p.txID = "***";
  p.chavePix = std::string(chave);
  return p;
}

utils::Result<std::string> Gerar(const EMVPayload& p) {
  if (p.chavePix.size() > kMaxChavePix) return utils::Error("chave PIX muito longa (pix_chave)");
  auto cents = utils::ParseCents(p.valor);
  std::string valor = utils::CentsText(cents.ok() ? *cents : 0);
  // The template holds 18 fixed bytes, 4 of key header and the key: a 36-byte key gives length 58,
  // and 77 bytes reach the limit of 99.
  std::string conta = TLV("26", "0014BR.GOV.BCB.PIX" + TLV("01", p.chavePix));
  std::string ref = TLV("62", TLV("05", p.txID));
  std::string out = "000201" + conta + "52040000" + "5303986" + TLV("54", valor) + "5802BR" + TLV("59", p.nome) +
                    TLV("60", p.cidade) + ref + "6304";
  // The checksum also covers its own id and length, "6304", so these must be in the text before it
  // is computed.
  return out + CalcCRC16(out);
}

namespace {

struct QRDeleter {
  void operator()(QRcode* q) const { QRcode_free(q); }
};

void PNGAppend(png_structp png, png_bytep data, png_size_t len) {
  auto* out = static_cast<std::string*>(png_get_io_ptr(png));
  out->append(reinterpret_cast<const char*>(data), len);
}
// Nothing is buffered here, but the callback must exist: given null, libpng falls back to its
// default flush, which treats the io pointer as a FILE.
void PNGFlush(png_structp) {}

// Writes the rows as an 8-bit grey PNG. Kept free of objects with
// destructors between setjmp and the libpng calls that may longjmp.
bool WritePNG(std::string* out, int size, std::vector<png_bytep>* rows) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  if (png == nullptr) return false;
  png_infop info = png_create_info_struct(png);
  // A libpng error in the calls below jumps back here and ends in false. Bytes already appended
  // stay in out, so the caller must discard it.
  if (info == nullptr || setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  png_set_write_fn(png, out, PNGAppend, PNGFlush);
  png_set_IHDR(png, info, static_cast<png_uint_32>(size), static_cast<png_uint_32>(size), 8, PNG_COLOR_TYPE_GRAY,
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  png_write_image(png, rows->data());
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return true;
}

}  // namespace

utils::Result<std::string> GerarQRPNG(std::string_view content, int size) {
  if (content.empty()) return utils::Error("payload vazio");
  std::string text(content);
  std::unique_ptr<QRcode, QRDeleter> qr(
      QRcode_encodeData(static_cast<int>(text.size()), reinterpret_cast<const unsigned char*>(text.data()), 0,
                        QR_ECLEVEL_M));
  if (!qr) return utils::Error("qrencode: conteúdo não codificável");
  const int w = qr->width;
  // The 8 extra modules are the quiet zone, four per side. For size 256 and width 45, 256 / 53
  // gives 4 pixels per module and a margin of 38.
  const int scale = size / (w + 8);
  // Also stops a zero or negative size before the pixel buffer is allocated.
  if (scale < 1) return utils::Error("qrencode: imagem pequena demais para o conteúdo");
  const int margin = (size - scale * w) / 2;
  std::vector<std::vector<png_byte>> pixels(static_cast<size_t>(size), std::vector<png_byte>(size, 0xFF));
  for (int y = 0; y < w; y++) {
    for (int x = 0; x < w; x++) {
      // The lowest bit of a module's byte is its colour, 1 for black; the other bits are ignored.
      if ((qr->data[y * w + x] & 1) == 0) continue;
      for (int dy = 0; dy < scale; dy++) {
        auto& row = pixels[static_cast<size_t>(margin + y * scale + dy)];
        for (int dx = 0; dx < scale; dx++) row[static_cast<size_t>(margin + x * scale + dx)] = 0;
      }
    }
  }
  std::vector<png_bytep> rows;
  // These pointers reach into pixels, which must not be resized or destroyed before WritePNG
  // returns.
  for (auto& r : pixels) rows.push_back(r.data());
  std::string png;
  if (!WritePNG(&png, size, &rows)) return utils::Error("png: falha ao gerar imagem");
  return png;
}

utils::Result<std::string> GerarQRBase64(std::string_view content, int size) {
  auto png = GerarQRPNG(content, size);
  if (!png.ok()) return png.error();
  return utils::EncodeBase64(*png);
}

}  // namespace gateways

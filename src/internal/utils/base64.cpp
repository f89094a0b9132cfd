/*
 * Converts bytes to and from base64, padded and unpadded. Both encoders go through EncodeInto,
 * while the decoders share only Sextet: the padded one works on groups of four characters, the
 * unpadded one feeds bits through an accumulator and can name the position that failed.
 */
#include "internal/utils/base64.hpp"

#include <cstdint>

namespace utils {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// "=" also gives -1, which is how the decoders refuse padding in the wrong place.
int Sextet(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Appends the characters of whole and partial 3-byte groups; a partial group
// gives 2 or 3 characters and, when padded, "=" up to 4.
void EncodeInto(std::string_view raw, bool pad, std::string* out) {
  // The exact output length: 4 bytes need 8 characters padded, (4 * 4 + 2) / 3 = 6 unpadded.
  out->reserve(pad ? (raw.size() + 2) / 3 * 4 : (raw.size() * 4 + 2) / 3);
  for (size_t i = 0; i < raw.size(); i += 3) {
    size_t n = raw.size() - i < 3 ? raw.size() - i : 3;
    std::uint32_t v = static_cast<unsigned char>(raw[i]) << 16;
    if (n > 1) v |= static_cast<unsigned char>(raw[i + 1]) << 8;
    if (n > 2) v |= static_cast<unsigned char>(raw[i + 2]);
    for (size_t k = 0; k < 4; ++k) {
      // n bytes fill n + 1 characters. The single byte "A" (65) gives the sextets 16 and 16, so
      // "QQ", then "==" when padding.
      if (k <= n) {
        out->push_back(kAlphabet[v >> (18 - 6 * k) & 63]);
      } else if (pad) {
        out->push_back('=');
      }
    }
  }
}

Error Illegal(size_t at) { return Error("illegal base64 data at input byte " + std::to_string(at)); }

}  // namespace

std::string EncodeBase64(std::string_view raw) {
  std::string out;
  EncodeInto(raw, true, &out);
  return out;
}

std::optional<std::string> DecodeBase64(std::string_view text) {
  std::string s;
  s.reserve(text.size());
  for (char c : text) {
    if (c != '\r' && c != '\n') s += c;
  }
  if (s.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(s.size() / 4 * 3);
  for (size_t i = 0; i < s.size(); i += 4) {
    bool last = i + 4 == s.size();
    int pad = 0;
    // Padding is recognised only at the end of the last group; elsewhere "=" reaches Sextet and
    // fails the decode.
    if (last && s[i + 3] == '=') pad = s[i + 2] == '=' ? 2 : 1;
    std::uint32_t n = 0;
    for (size_t j = 0; j < 4; ++j) {
      // Padding positions count as zero bits, so n is 24 bits wide for every group and the shifts
      // below stay the same.
      int v = j >= 4 - static_cast<size_t>(pad) ? 0 : Sextet(s[i + j]);
      if (v < 0) return std::nullopt;
      n = n << 6 | static_cast<std::uint32_t>(v);
    }
    out += static_cast<char>(n >> 16 & 0xff);
    if (pad < 2) out += static_cast<char>(n >> 8 & 0xff);
    if (pad < 1) out += static_cast<char>(n & 0xff);
  }
  return out;
}

std::string EncodeBase64Raw(std::string_view raw) {
  std::string out;
  EncodeInto(raw, false, &out);
  return out;
}

Result<std::string> DecodeBase64Raw(std::string_view text) {
  // One leftover character carries 6 bits, too few for a byte.
  if (text.size() % 4 == 1) return Illegal(text.size() - 1);
  std::string out;
  out.reserve(text.size() * 3 / 4);
  std::uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    int v = Sextet(text[i]);
    if (v < 0) return Illegal(i);
    // Old bits may fall off the top of the unsigned accumulator; at most the low 12 are still
    // needed.
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  // "QQ" leaves four zero bits after its byte and passes; "QR" leaves 0001 and is refused at byte
  // 1.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return Illegal(text.size() - 1);  // stray trailing bits
  return out;
}

}  // namespace utils

#include "internal/utils/log.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <mutex>

#include "internal/utils/clock_text.hpp"
#include "internal/utils/format.hpp"

namespace utils {

namespace {

void AppendHex(std::string& out, const char* form, unsigned value) {
  char buf[8];
  std::snprintf(buf, sizeof buf, form, value);
  out += buf;
}

// The length of the UTF-8 sequence at `at` when it encodes a character that
// ends or breaks lines on some reader (C1 controls, U+2028, U+2029), else 0;
// `code` receives the character.
size_t LineBreakingSequence(std::string_view text, size_t at, unsigned& code) {
  auto byte = [&](size_t i) { return i < text.size() ? static_cast<unsigned char>(text[i]) : 0u; };
  if (byte(at) == 0xC2 && byte(at + 1) >= 0x80 && byte(at + 1) <= 0x9F) {
    code = byte(at + 1);
    return 2;
  }
  if (byte(at) == 0xE2 && byte(at + 1) == 0x80 && (byte(at + 2) == 0xA8 || byte(at + 2) == 0xA9)) {
    code = 0x2000 | (byte(at + 2) - 0x80);
    return 3;
  }
  return 0;
}

// Appends the text of the character at `at` (itself, or its escape) to
// `out`; returns how many bytes of `text` it took.
size_t EscapeOne(std::string_view text, size_t at, std::string& out) {
  unsigned char c = static_cast<unsigned char>(text[at]);
  unsigned code = 0;
  if (size_t n = LineBreakingSequence(text, at, code)) {
    AppendHex(out, "\\u%04x", code);
    return n;
  }
  if (c == '\n') {
    out += "\\n";
  } else if (c == '\r') {
    out += "\\r";
  } else if (c == '\t') {
    out += "\\t";
  } else if (c < 0x20 || c == 0x7f) {
    AppendHex(out, "\\x%02x", c);
  } else {
    out.push_back(static_cast<char>(c));
  }
  return 1;
}

}  // namespace

std::string EscapeLogText(std::string_view text, size_t max) {
  std::string out;
  out.reserve(std::min(text.size(), max));
  size_t i = 0;
  while (i < text.size()) {
    const size_t mark = out.size();
    const size_t n = EscapeOne(text, i, out);
    if (out.size() > max) {
      // Over the bound: this byte (or escape) goes, and so does the rest,
      // with the leading bytes of a character cut in half.
      out.resize(mark);
      while (i > 0 && !out.empty() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) {
        --i;
        out.pop_back();
      }
      out += "\u2026(+" + std::to_string(text.size() - i) + " bytes)";
      break;
    }
    i += n;
  }
  return out;
}

std::string CutForLog(std::string_view text, size_t max) {
  if (text.size() <= max) return std::string(text);
  size_t keep = max;
  // Back up to the start of a character: continuation bytes are 10xxxxxx.
  while (keep > 0 && (static_cast<unsigned char>(text[keep]) & 0xC0) == 0x80) --keep;
  std::string out(text.substr(0, keep));
  out += "\u2026(+" + std::to_string(text.size() - keep) + " bytes)";
  return out;
}

std::string LogTimestamp() { return FormatLocalTime(std::time(nullptr), "%Y/%m/%d %H:%M:%S "); }

void Log(std::string_view line) {
  static std::mutex mu;
  // Line feeds at the very end only end the line (some callers pass them).
  while (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  std::string out = LogTimestamp();
  out.append(EscapeLogText(line, kLogLineMax));
  out.push_back('\n');
  std::lock_guard lock(mu);
  size_t off = 0;
  while (off < out.size()) {
    ssize_t n = ::write(STDERR_FILENO, out.data() + off, out.size() - off);
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
}

void Logf(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  std::string line = VFormat(fmt, args);
  va_end(args);
  Log(line);
}

}  // namespace utils

#include "internal/utils/slog.hpp"

#include "internal/utils/format.hpp"
#include "internal/utils/log.hpp"

namespace utils {

namespace {

// The attribute that carries an error's text.
constexpr std::string_view kErrKey = "err";

bool NeedsQuote(std::string_view v) {
  if (v.empty()) return true;
  for (unsigned char c : v) {
    if (c <= ' ' || c == '=' || c == '"' || c == 0x7f) return true;
  }
  return false;
}

}  // namespace

std::string SlogLine(std::string_view level, std::string_view msg, std::initializer_list<LogAttr> attrs) {
  std::string line;
  line.append(level).append(" ").append(msg);
  for (const auto& a : attrs) {
    // Attribute values come from requests, providers and the database:
    // each is cut here, an error's text at the longer bound.
    const std::string value = CutForLog(a.value, a.key == kErrKey ? kLogErrorMax : kLogTextMax);
    line.append(" ").append(a.key).append("=");
    line.append(NeedsQuote(value) ? Quote(value) : value);
  }
  return line;
}

void Slog(std::string_view level, std::string_view msg, std::initializer_list<LogAttr> attrs) {
  Log(SlogLine(level, msg, attrs));
}

}  // namespace utils

#include "internal/utils/slog.hpp"

#include "internal/utils/format.hpp"
#include "internal/utils/log.hpp"

namespace utils {

namespace {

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
    line.append(" ").append(a.key).append("=");
    line.append(NeedsQuote(a.value) ? Quote(a.value) : a.value);
  }
  return line;
}

void Slog(std::string_view level, std::string_view msg, std::initializer_list<LogAttr> attrs) {
  Log(SlogLine(level, msg, attrs));
}

}  // namespace utils

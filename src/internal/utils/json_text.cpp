#include "internal/utils/json_text.hpp"

namespace utils {

namespace {

// The escaped characters can only occur inside texts of the dump, so a
// replacement over the whole output is exact.
std::string EscapeForHTML(const std::string& raw) {
  std::string out;
  out.reserve(raw.size() + 1);
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (c == '\xE2' && i + 2 < raw.size() && raw[i + 1] == '\x80' &&
               (raw[i + 2] == '\xA8' || raw[i + 2] == '\xA9')) {
      out += raw[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

std::string EncodeJSON(const nlohmann::json& v) {
  return EscapeForHTML(v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

std::string EncodeJSON(const nlohmann::ordered_json& v) {
  return EscapeForHTML(v.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

}  // namespace utils

#include "internal/utils/json_string.hpp"

#include <nlohmann/json.hpp>

#include "internal/utils/json_text.hpp"

namespace utils {

void AppendJSONString(std::string& out, std::string_view text) {
  // Plain printable ASCII without the escaped characters is copied as is;
  // anything else takes the full encoder.
  for (unsigned char c : text) {
    if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&') {
      out += EncodeJSON(nlohmann::json(std::string(text)));
      return;
    }
  }
  out += '"';
  out.append(text.data(), text.size());
  out += '"';
}

}  // namespace utils

#pragma once
// JSON text safe to embed in HTML: compact, with <, >, & and the line and
// paragraph separators (U+2028, U+2029) written as \uXXXX escapes.
#include <string>

#include <nlohmann/json.hpp>

namespace utils {

// EncodeJSON prints v compactly (no trailing line feed); invalid UTF-8 in
// texts is replaced by U+FFFD.
std::string EncodeJSON(const nlohmann::json& v);
// The same for objects whose keys keep their insertion order.
std::string EncodeJSON(const nlohmann::ordered_json& v);

}  // namespace utils

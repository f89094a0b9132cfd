#pragma once
// JSON strings appended piece by piece, escaped exactly as EncodeJSON
// escapes them (for long answers written straight as text).
#include <string>
#include <string_view>

namespace utils {

// AppendJSONString appends the text as EncodeJSON writes a JSON string
// (quotes included).
void AppendJSONString(std::string& out, std::string_view text);

}  // namespace utils

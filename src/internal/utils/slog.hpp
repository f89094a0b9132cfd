#pragma once
// Structured log lines: "2006/01/02 15:04:05 INFO message key=value ...", one
// line per call on the process log. Each value is cut (CutForLog: at
// kLogTextMax bytes, the "err" attribute at kLogErrorMax); a value with
// blanks, "=", quotes or control characters is written quoted
// (utils::Quote), others as they are.
#include <initializer_list>
#include <string>
#include <string_view>

namespace utils {

struct LogAttr {
  std::string key;
  std::string value;
};

void Slog(std::string_view level, std::string_view msg, std::initializer_list<LogAttr> attrs = {});

inline void SlogInfo(std::string_view msg, std::initializer_list<LogAttr> attrs = {}) { Slog("INFO", msg, attrs); }
inline void SlogWarn(std::string_view msg, std::initializer_list<LogAttr> attrs = {}) { Slog("WARN", msg, attrs); }
inline void SlogError(std::string_view msg, std::initializer_list<LogAttr> attrs = {}) { Slog("ERROR", msg, attrs); }

// The text of one attribute line (exposed for tests).
std::string SlogLine(std::string_view level, std::string_view msg, std::initializer_list<LogAttr> attrs);

}  // namespace utils

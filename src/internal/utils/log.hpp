#pragma once
// The process logger: plain lines on standard error, each prefixed with the
// local date and time as "2006/01/02 15:04:05 ". Thread-safe; one write per line.
//
// Log lines carry text from outside (logins, e-mails, paths, header values,
// provider fields), so every line is escaped here, once, before it is
// written: a control character never reaches the log as itself and no
// value can start a line of its own. Text without control characters (every
// fixed text of the system) is written exactly as given.
#include <string>
#include <string_view>

namespace utils {

void Log(std::string_view line);
void Logf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// EscapeLogText renders control characters as escapes: line feed, carriage
// return and tab as \n, \r and \t, the other C0 characters and DEL as \xNN,
// the C1 characters (U+0080..U+009F) and the Unicode line and paragraph
// separators as \uNNNN. Every other byte, backslashes and invalid UTF-8
// included, is kept.
std::string EscapeLogText(std::string_view text);

// The most bytes of one piece of outside text (a path, a header value, a
// login) that a log line carries. CutForLog keeps that much (never half a
// UTF-8 character) and says how many bytes it left out:
// "/api/xxxx…(+59750 bytes)". Every log line that writes outside text of
// unbounded length passes it through here, so no request can make a line
// long.
inline constexpr size_t kLogTextMax = 200;
std::string CutForLog(std::string_view text, size_t max = kLogTextMax);

// The prefix for the current local time, e.g. "2026/12/17 01:40:30 ".
std::string LogTimestamp();

}  // namespace utils

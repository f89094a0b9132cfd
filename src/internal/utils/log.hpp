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
// included, is kept. Past `max` bytes of escaped text the rest is left out
// (never half a character or half an escape) and the text ends with how
// many bytes of `text` were: "…(+12345 bytes)".
std::string EscapeLogText(std::string_view text, size_t max = std::string::npos);

// The most bytes of one piece of outside text (a path, a header value, a
// login) that a log line carries. CutForLog keeps that much (never half a
// UTF-8 character) and says how many bytes it left out:
// "/api/xxxx…(+59750 bytes)". Every log line that writes outside text of
// unbounded length passes it through here, so no request can make a line
// long.
inline constexpr size_t kLogTextMax = 200;
std::string CutForLog(std::string_view text, size_t max = kLogTextMax);
// The most bytes kept of an error's text that may quote outside text (a
// database error naming the value it refused, a provider's answer).
inline constexpr size_t kLogErrorMax = 1000;

// The most bytes of one log line after escaping (timestamp not counted).
// Log cuts a longer line there, as EscapeLogText does: a net under the call
// sites, which cut their own values; with every value cut, no line of the
// system comes near it.
inline constexpr size_t kLogLineMax = 4096;

// The prefix for the current local time, e.g. "2026/12/17 01:40:30 ".
std::string LogTimestamp();

}  // namespace utils

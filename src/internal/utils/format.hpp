#pragma once
// printf-style formatting into std::string (g++ 12 has no std::format) and
// the small text helpers shared across packages.
#include <cstdarg>
#include <string>
#include <string_view>
#include <vector>

namespace utils {

std::string Format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// VFormat is Format over an argument list that the caller has started (and
// ends afterwards); args is used once.
std::string VFormat(const char* fmt, va_list args) __attribute__((format(printf, 1, 0)));

// Quote renders text in double quotes with backslash escapes, as the system's
// messages show file names and keys ("%q").
std::string Quote(const std::string& text);

// Split cuts text at every sep, keeping empty fields: "a,,b" gives
// [a, "", b] and "" gives [""].
std::vector<std::string> Split(std::string_view text, char sep);

// ToLower lower-cases the ASCII letters; other bytes are kept.
std::string ToLower(std::string_view text);

// HexDigitValue is the value of one hexadecimal digit (either case), or -1.
int HexDigitValue(char c);

// TrimSpace removes leading and trailing white space (blanks, tabs, line breaks).
std::string TrimSpace(const std::string& text);

}  // namespace utils

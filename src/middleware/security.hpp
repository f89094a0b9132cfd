#pragma once
// The panel's global protective steps and the writer of middleware refusals.
#include <string>
#include <string_view>

#include "internal/httpx/http.hpp"

namespace middleware {

// Outside origins the embedded pages load from (script library, web-font
// stylesheets, web-font files); the security policy admits exactly these.
inline constexpr std::string_view kScriptCDN = "https://cdn.jsdelivr.net";
inline constexpr std::string_view kFontStyles = "https://fonts.googleapis.com";
inline constexpr std::string_view kFontFiles = "https://fonts.gstatic.com";

// The Content-Security-Policy value.
const std::string& ContentSecurityPolicy();

// SecurityHeaders sets the four protective headers on every answer that
// passes through it (replacing earlier values of those names).
httpx::Handler SecurityHeaders(httpx::Handler next);

// DetectSQLInjection refuses (400) a request whose query-string values look
// like an SQL-injection attempt. Names, paths, headers and bodies are not examined.
httpx::Handler DetectSQLInjection(httpx::Handler next);

bool LooksLikeSQLInjection(std::string_view text);

// WriteJSON is the middleware's refusal: {"error": message} plus a line feed,
// "application/json; charset=utf-8" and "X-Content-Type-Options: nosniff".
httpx::Response WriteJSON(int status, std::string_view message);

}  // namespace middleware

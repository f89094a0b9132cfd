#pragma once
// The panel's global protective steps and the format of middleware refusals.
#include <string>
#include <string_view>
#include <unordered_set>

#include "internal/httpx/answer.hpp"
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

// RefuseCrossSite refuses (403, nothing else runs) a state-changing request
// (any method but GET, HEAD and OPTIONS) that a browser sent from another
// site: its Origin names another origin than the server's own (AddressedHost),
// or, without an Origin, its Sec-Fetch-Site is neither "same-origin" nor
// "none". Requests with neither header (curl, payment notifications, cluster
// peers) pass. RefuseCrossSite trusts TrustedProxySet(); the other form the
// proxies it is given.
httpx::Handler RefuseCrossSite(httpx::Handler next);
httpx::Handler RefuseCrossSiteTrusting(httpx::Handler next, std::unordered_set<std::string> trusted);

// AddressedHost: the "host[:port]" the browser addressed. From anyone else
// than a `trusted` proxy, the Host header. From a trusted proxy (which
// commonly rewrites Host to its upstream address), the first item of
// X-Forwarded-Host when present, else Host; a host named without a port
// then takes X-Forwarded-Port, or else the default port of
// X-Forwarded-Proto ("http" 80, "https" 443), when the proxy sends them.
std::string AddressedHost(const httpx::Request& req, const std::unordered_set<std::string>& trusted);

// SameOrigin: `origin` (an Origin header value) names the server that
// `host` (the request's Host header) names: the same host and the same
// port, a missing port being the default of the origin's scheme (http or
// https). The scheme itself is not pinned: the panel speaks plain HTTP and
// is commonly reached through a TLS proxy that keeps the Host header.
bool SameOrigin(std::string_view origin, std::string_view host);

// IsJSONContentType: the media type is application/json or a +json type
// (parameters such as charset allowed).
bool IsJSONContentType(std::string_view content_type);

// CarriesBody: the request comes with a body (a non-zero Content-Length, a
// Transfer-Encoding, or a body set directly on the request).
bool CarriesBody(const httpx::Request& req);

// The format of the middleware's refusals, whatever route they guard:
// {"error": message} plus a line feed, "application/json; charset=utf-8"
// and "X-Content-Type-Options: nosniff" (answered by httpx::ErrorAnswer).
const httpx::ErrorFormat& Erros();

}  // namespace middleware

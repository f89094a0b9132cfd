/*
 * Screens requests before they reach the handlers and sets protective headers on the answers. Each
 * middleware wraps the next handler in a lambda: the query check and the cross-site check either
 * answer with an error themselves or pass the request on, while the header step works on the
 * finished response. The cross-site check works out the host the client addressed, believing
 * forwarding headers from trusted proxies alone, and compares it with the request's Origin. The
 * pattern list, the policy and the error format are function-local statics, built on first use and
 * only read afterwards.
 */
#include "middleware/security.hpp"

#include <algorithm>
#include <array>
#include <optional>

#include "internal/utils/format.hpp"
#include "internal/utils/json_text.hpp"
#include "internal/utils/address.hpp"
#include "internal/utils/log.hpp"
#include "internal/utils/log_repeat.hpp"
#include "middleware/ratelimit.hpp"

namespace middleware {

const std::string& ContentSecurityPolicy() {
  static const std::string policy = "default-src 'self'; script-src 'self' " + std::string(kScriptCDN) +
                                    " 'unsafe-inline'; style-src 'self' " + std::string(kFontStyles) +
                                    " 'unsafe-inline'; font-src 'self' " + std::string(kFontFiles) +
                                    "; img-src 'self' data:; connect-src 'self';";
  return policy;
}

httpx::Handler SecurityHeaders(httpx::Handler next) {
  return [next = std::move(next)](httpx::Request& req) {
    // The handler runs first, so the headers go on whatever it answers, errors included.
    httpx::Response resp = next(req);
    resp.headers.Set("Content-Security-Policy", ContentSecurityPolicy());
    resp.headers.Set("X-Content-Type-Options", "nosniff");
    resp.headers.Set("X-Frame-Options", "DENY");
    resp.headers.Set("Referrer-Policy", "strict-origin-when-cross-origin");
    return resp;
  };
}

namespace {

// Upper-cases for matching: ASCII letters, plus the two non-ASCII letters
// whose upper case is an ASCII letter (dotless i, long s).
std::string UpperForMatch(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 'a' && c <= 'z') {
      out.push_back(static_cast<char>(c - 'a' + 'A'));
    } else if (c == 0xC4 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0xB1) {
      out.push_back('I');  // U+0131
      ++i;
    } else if (c == 0xC5 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0xBF) {
      out.push_back('S');  // U+017F
      ++i;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

// Fragments are searched for in text already upper-cased, so a new one must be written in upper
// case or it can never match.
const std::vector<std::string>& Patterns() {
  static const std::vector<std::string> all = [] {
    std::vector<std::string> p;
    for (const char* q : {"'", "\""}) {
      // Two quote characters times seven tails give 14 patterns, such as a quote followed by " OR
      // ".
      for (const char* tail : {" OR ", " AND ", " UNION", ";", "--", " --", "/*"}) p.push_back(std::string(q) + tail);
    }
    for (const char* t : {"OR 1=1", "AND 1=1", "OR 1 = 1", "AND 1 = 1", "OR TRUE", "AND TRUE"}) p.push_back(t);
    for (const char* k : {"XP_CMDSHELL", "EXEC(", "EXECUTE(", "SP_EXECUTESQL", "INFORMATION_SCHEMA", "SYS.TABLES",
                          "PG_SLEEP(", "LOAD_FILE(", "INTO OUTFILE", "INTO DUMPFILE", "UNION SELECT",
                          "UNION ALL SELECT"})
      p.push_back(k);
    return p;
  }();
  return all;
}

}  // namespace

bool LooksLikeSQLInjection(std::string_view text) {
  std::string upper = UpperForMatch(text);
  for (const auto& p : Patterns()) {
    if (upper.find(p) != std::string::npos) return true;
  }
  return false;
}

httpx::Handler DetectSQLInjection(httpx::Handler next) {
  return [next = std::move(next)](httpx::Request& req) {
    for (const auto& [name, value] : httpx::ParseQuery(req.raw_query)) {
      if (LooksLikeSQLInjection(value)) {
        // Refused before the rate limiter: one line per address and period.
        const std::string ip = utils::CutForLog(ExtractIP(req));
        // The repeat key uses AddressKey, so the clients of one IPv6 /64 share a log line, while
        // the line itself shows the full address.
        utils::LogRepeats().Log("[security] possible SQLi blocked ip=" + utils::CutForLog(utils::AddressKey(ExtractIP(req))), [&] {
          utils::Logf("[security] possible SQLi blocked param=%s ip=%s route=%s ua=%s", utils::CutForLog(name).c_str(),
                      ip.c_str(), utils::CutForLog(req.path).c_str(),
                      utils::CutForLog(req.headers.Get("User-Agent")).c_str());
        });
        return httpx::ErrorAnswer(Erros(), utils::Error::Invalid("parâmetro inválido"));
      }
    }
    return next(req);
  };
}

namespace {

struct HostPort {
  std::string host;
  std::string port;  // "" when absent
};

// Splits "host", "host:port", "[v6]" or "[v6]:port"; the host lower-cased.
std::optional<HostPort> SplitHostPort(std::string_view text) {
  HostPort hp;
  std::string_view rest;
  if (!text.empty() && text.front() == '[') {
    auto close = text.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    // The brackets stay in the host: "[::1]:8080" gives host "[::1]" and port "8080".
    hp.host = utils::ToLower(text.substr(0, close + 1));
    rest = text.substr(close + 1);
  } else {
    auto colon = text.find(':');
    // Without a colon, substr takes the whole text. An IPv6 address without brackets ends as no
    // value: "::1" has an empty host, and "fe80::1" leaves ":1" as a port that is not all digits.
    hp.host = utils::ToLower(text.substr(0, colon));
    rest = colon == std::string_view::npos ? std::string_view() : text.substr(colon);
  }
  if (hp.host.empty()) return std::nullopt;
  if (!rest.empty()) {
    if (rest.front() != ':' || rest.size() == 1) return std::nullopt;
    hp.port = std::string(rest.substr(1));
    if (hp.port.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
    // Drops leading zeros so that equal ports compare equal as text: "0080" becomes "80". The min
    // keeps the last digit when all are zeros, so "000" becomes "0".
    hp.port.erase(0, std::min(hp.port.find_first_not_of('0'), hp.port.size() - 1));
  }
  return hp;
}

bool IsSafeMethod(const std::string& method) { return method == "GET" || method == "HEAD" || method == "OPTIONS"; }

}  // namespace

bool SameOrigin(std::string_view origin, std::string_view host) {
  std::string default_port;
  if (origin.rfind("http://", 0) == 0) {
    default_port = "80";
    origin.remove_prefix(7);
  } else if (origin.rfind("https://", 0) == 0) {
    default_port = "443";
    origin.remove_prefix(8);
  } else {
    return false;  // "null", other schemes, garbage
  }
  auto from = SplitHostPort(origin);
  auto own = SplitHostPort(utils::TrimSpace(std::string(host)));
  if (!from || !own) return false;
  auto port = [&](const HostPort& hp) { return hp.port.empty() ? default_port : hp.port; };
  return from->host == own->host && port(*from) == port(*own);
}

bool IsJSONContentType(std::string_view content_type) {
  std::string media = utils::ToLower(utils::TrimSpace(std::string(content_type.substr(0, content_type.find(';')))));
  if (media == "application/json") return true;
  // "application/" and "+json" take 17 characters together, so the size test demands something
  // between them: "application/problem+json" passes, "application/+json" does not.
  return media.rfind("application/", 0) == 0 && media.size() > 17 && media.compare(media.size() - 5, 5, "+json") == 0;
}

bool CarriesBody(const httpx::Request& req) {
  if (req.headers.Has("Transfer-Encoding")) return true;
  std::string length = utils::TrimSpace(req.headers.Get("Content-Length"));
  // A length made only of zeros means no body; other non-empty text counts as one, even if it is
  // not a number.
  if (!length.empty() && length.find_first_not_of('0') != std::string::npos) return true;
  return req.body_cache && req.body_cache->ok() && !(*req.body_cache)->empty();
}

std::string AddressedHost(const httpx::Request& req, const std::unordered_set<std::string>& trusted) {
  std::string host = utils::TrimSpace(req.headers.Get("Host"));
  if (!FromTrustedProxy(req, trusted)) return host;
  const std::string forwarded = req.headers.Get("X-Forwarded-Host");
  if (!utils::TrimSpace(forwarded).empty()) host = utils::TrimSpace(forwarded.substr(0, forwarded.find(',')));
  auto hp = SplitHostPort(host);
  // A port already in the host wins over the forwarded ones. A host that does not parse is
  // returned as it is, and SameOrigin then refuses it.
  if (!hp || !hp->port.empty()) return host;
  std::string port = utils::TrimSpace(req.headers.Get("X-Forwarded-Port"));
  if (port.empty()) {
    const std::string proto = utils::ToLower(utils::TrimSpace(req.headers.Get("X-Forwarded-Proto")));
    if (proto == "https") port = "443";
    if (proto == "http") port = "80";
  }
  return port.empty() ? host : host + ":" + port;
}

httpx::Handler RefuseCrossSite(httpx::Handler next) {
  return RefuseCrossSiteTrusting(std::move(next), TrustedProxySet());
}

// The handler owns its copy of the trusted set, so the caller's set need not outlive it.
httpx::Handler RefuseCrossSiteTrusting(httpx::Handler next, std::unordered_set<std::string> trusted) {
  return [next = std::move(next), trusted = std::move(trusted)](httpx::Request& req) {
    if (IsSafeMethod(req.method)) return next(req);
    bool foreign = false;
    if (req.headers.Has("Origin")) {
      // Origin decides alone when present, and Sec-Fetch-Site is read only without it. The value
      // "null" has no accepted scheme, so it counts as foreign.
      foreign = !SameOrigin(req.headers.Get("Origin"), AddressedHost(req, trusted));
    } else if (req.headers.Has("Sec-Fetch-Site")) {
      std::string site = utils::ToLower(utils::TrimSpace(req.headers.Get("Sec-Fetch-Site")));
      // "none" marks a request the user started directly, not one from a page. "same-site" is
      // refused too, since a sibling subdomain is another origin.
      foreign = site != "same-origin" && site != "none";
    }
    // A request with neither header is not judged foreign and goes on to the handler.
    if (!foreign) return next(req);
    // Refused before the rate limiter: one line per address and period.
    const std::string ip = utils::Quote(utils::CutForLog(ExtractIP(req, trusted)));
    const std::string key = utils::Quote(utils::CutForLog(utils::AddressKey(ExtractIP(req, trusted))));
    utils::LogRepeats().Log("[security] cross-site request refused ip=" + key, [&] {
      // These values come from the client, so each is cut and quoted before it enters the log
      // line.
      auto quoted = [](const std::string& v) { return utils::Quote(utils::CutForLog(v)); };
      utils::Logf("[security] cross-site request refused origin=%s host=%s sec-fetch-site=%s ip=%s route=%s %s",
                  quoted(req.headers.Get("Origin")).c_str(), quoted(AddressedHost(req, trusted)).c_str(),
                  quoted(req.headers.Get("Sec-Fetch-Site")).c_str(), ip.c_str(),
                  utils::CutForLog(req.method).c_str(), quoted(req.path).c_str());
    });
    return httpx::ErrorAnswer(Erros(), utils::Error::Forbidden("origem não permitida"));
  };
}

// One shared format gives the refusals here and the rate limiter's 429 answers the same shape.
const httpx::ErrorFormat& Erros() {
  static const httpx::ErrorFormat f{"error", "application/json; charset=utf-8", true, true, true, "erro interno"};
  return f;
}

}  // namespace middleware

#include "middleware/security.hpp"

#include <array>

#include "internal/utils/json_text.hpp"
#include "internal/utils/log.hpp"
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

const std::vector<std::string>& Patterns() {
  static const std::vector<std::string> all = [] {
    std::vector<std::string> p;
    for (const char* q : {"'", "\""}) {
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
        utils::Logf("[security] possible SQLi blocked param=%s ip=%s route=%s ua=%s", name.c_str(),
                    ExtractIP(req).c_str(), req.path.c_str(), req.headers.Get("User-Agent").c_str());
        return WriteJSON(400, "parâmetro inválido");
      }
    }
    return next(req);
  };
}

httpx::Response WriteJSON(int status, std::string_view message) {
  httpx::Response r;
  r.status = status;
  r.headers.Set("Content-Type", "application/json; charset=utf-8");
  r.headers.Set("X-Content-Type-Options", "nosniff");
  r.body = utils::EncodeJSON(nlohmann::json{{"error", std::string(message)}}) + "\n";
  return r;
}

}  // namespace middleware

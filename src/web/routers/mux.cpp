/*
 * Routes requests by method and path to registered handlers. Handle parses a pattern into segments
 * and stores it in routes_; Find cleans the path, picks the most specific entry and reports a
 * match, a redirect, the methods allowed or nothing. Serve turns that into a response, and Blocks
 * asks the same Find for the route's cost, so both see the same route for a given method and path.
 * Patterns differing only in wildcard names are refused at registration, which the lookup by
 * pattern text and the ranking rely on.
 */
#include "web/routers/mux.hpp"

#include <algorithm>
#include <set>
#include <stdexcept>

#include "middleware/security.hpp"

namespace routers {

namespace {

std::vector<std::string> SplitPath(const std::string& path) {
  // "/a/b" -> [a, b]; "/" -> [""]; "/a/" -> [a, ""].
  std::vector<std::string> out;
  // The first character is skipped unchecked, so callers must pass a path that starts with '/'.
  size_t pos = 1;
  for (;;) {
    size_t end = path.find('/', pos);
    if (end == std::string::npos) {
      out.push_back(path.substr(pos));
      return out;
    }
    out.push_back(path.substr(pos, end - pos));
    pos = end + 1;
  }
}

// One-way: a GET pattern also serves HEAD, but a HEAD pattern never serves GET.
bool MethodMatches(const std::string& pattern_method, const std::string& method) {
  return pattern_method == method || (method == "HEAD" && pattern_method == "GET");
}

// Percent-encodes each byte outside the list, so a space (0x20) becomes "%20" and '?' becomes
// "%3F", which keeps it from starting a query. A '%' is encoded too, so the input must be an
// unescaped path.
std::string EscapePath(const std::string& path) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : path) {
    if (std::isalnum(c) || std::string_view("-._~/!$&'()*+,;=:@").find(static_cast<char>(c)) != std::string_view::npos) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

std::string HTMLEscape(const std::string& s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

// A JSON route's check: a body that is not declared JSON. A browser can
// send text/plain, form and multipart bodies to any site without asking
// first; a JSON type it cannot send across sites without the server's leave.
bool RefusesBody(const httpx::Request& req) {
  if (req.method == "GET" || req.method == "HEAD") return false;
  return middleware::CarriesBody(req) && !middleware::IsJSONContentType(req.headers.Get("Content-Type"));
}

}  // namespace

// Resolves the path on a stack of segments: "/a//b/../c/" gives "/a/c/". A ".." at the root is
// dropped. A final slash survives, but "/a/." ends in a dot and gives "/a".
std::string CleanPath(const std::string& p) {
  if (p.empty()) return "/";
  std::string path = p[0] == '/' ? p : "/" + p;
  std::vector<std::string> stack;
  size_t pos = 1;
  // The bound includes path.size() so that a trailing slash yields one last empty segment, which
  // is ignored; pos then passes the end and the loop stops.
  while (pos <= path.size()) {
    size_t end = path.find('/', pos);
    if (end == std::string::npos) end = path.size();
    std::string seg = path.substr(pos, end - pos);
    if (seg == "..") {
      if (!stack.empty()) stack.pop_back();
    } else if (!seg.empty() && seg != ".") {
      stack.push_back(seg);
    }
    pos = end + 1;
  }
  std::string out;
  for (const auto& s : stack) out += "/" + s;
  if (out.empty()) return "/";
  if (path.back() == '/') out += "/";
  return out;
}

void Mux::Handle(std::string_view pattern, httpx::Handler handler) { Handle(pattern, std::move(handler), default_cost_); }

void Mux::Handle(std::string_view pattern, httpx::Handler handler, Cost cost) {
  Handle(pattern, std::move(handler), cost, Body::kJSON);
}

void Mux::Handle(std::string_view pattern, httpx::Handler handler, Body body) {
  Handle(pattern, std::move(handler), default_cost_, body);
}

void Mux::Handle(std::string_view pattern, httpx::Handler handler, Cost cost, Body body) {
  Handle(pattern, std::move(handler), cost, body, nullptr);
}

// The format is copied into shared ownership, so the caller's object need not outlive the route.
void Mux::Handle(std::string_view pattern, httpx::Handler handler, const httpx::ErrorFormat& errors) {
  Handle(pattern, std::move(handler), default_cost_, Body::kJSON, std::make_shared<httpx::ErrorFormat>(errors));
}

void Mux::Handle(std::string_view pattern, httpx::Handler handler, Cost cost, const httpx::ErrorFormat& errors) {
  Handle(pattern, std::move(handler), cost, Body::kJSON, std::make_shared<httpx::ErrorFormat>(errors));
}

void Mux::Handle(std::string_view pattern, httpx::Handler handler, Body body, const httpx::ErrorFormat& errors) {
  Handle(pattern, std::move(handler), default_cost_, body, std::make_shared<httpx::ErrorFormat>(errors));
}

// Adapts a handler that returns a result: an error is turned into a response by httpx::Fail, a
// success gives up its value by move.
httpx::Handler Mux::Answering(ResultHandler handler) {
  return [handler = std::move(handler)](httpx::Request& req) -> httpx::Response {
    auto r = handler(req);
    if (!r.ok()) return httpx::Fail(req, r.error());
    return std::move(r).value();
  };
}

// The other overloads end here. A pattern is "METHOD /path"; a malformed or conflicting one throws
// std::invalid_argument before routes_ is changed.
void Mux::Handle(std::string_view pattern, httpx::Handler handler, Cost cost, Body body,
                 std::shared_ptr<const httpx::ErrorFormat> errors) {
  auto blank = pattern.find(' ');
  if (blank == std::string_view::npos) throw std::invalid_argument("pattern without method: " + std::string(pattern));
  Entry e;
  e.pattern = std::string(pattern);
  e.method = std::string(pattern.substr(0, blank));
  std::string path(pattern.substr(blank + 1));
  if (path.empty() || path[0] != '/') throw std::invalid_argument("pattern path must be absolute: " + e.pattern);
  auto parts = SplitPath(path);
  // A trailing slash leaves an empty last part, which marks a subtree and is removed. "/a/" keeps
  // [a], and "/" keeps no segments, so it matches every path.
  if (parts.back().empty()) {
    e.subtree = true;
    parts.pop_back();
  }
  for (auto& part : parts) {
    Segment s;
    if (part.size() >= 2 && part.front() == '{' && part.back() == '}') {
      s.wild = true;
      s.text = part.substr(1, part.size() - 2);
    } else {
      s.text = part;
    }
    e.segs.push_back(std::move(s));
  }
  for (const auto& other : routes_) {
    if (other.method != e.method || other.subtree != e.subtree || other.segs.size() != e.segs.size()) continue;
    bool same = true;
    for (size_t i = 0; i < e.segs.size() && same; ++i) {
      // Wildcard names are ignored: "GET /u/{a}" conflicts with "GET /u/{b}", while "GET /u/me"
      // can stand beside either and wins by Compare.
      same = other.segs[i].wild == e.segs[i].wild && (e.segs[i].wild || other.segs[i].text == e.segs[i].text);
    }
    if (same) throw std::invalid_argument("pattern " + e.pattern + " conflicts with " + other.pattern);
  }
  e.handler = std::move(handler);
  e.cost = cost;
  e.body = body;
  e.errors = std::move(errors);
  routes_.push_back(std::move(e));
}

bool Mux::Matches(const Entry& e, const std::vector<std::string>& segs) {
  // A subtree needs at least one segment beyond its own, even an empty one: pattern "/a/" has one,
  // so it matches "/a/" (two) but not "/a" (one). Other patterns need equal counts, which also
  // keeps segs[i] in range.
  if (e.subtree ? segs.size() <= e.segs.size() : segs.size() != e.segs.size()) return false;
  for (size_t i = 0; i < e.segs.size(); ++i) {
    // A wildcard refuses an empty segment, so "/a/{id}" does not match "/a/".
    if (e.segs[i].wild ? segs[i].empty() : segs[i] != e.segs[i].text) return false;
  }
  return true;
}

// Ranks two patterns at the first position where their kinds differ: literal 3, wildcard 2, inside
// a subtree's rest 1, past the end 0. "/a/b" against "/a/{x}" ties at a, then 3 beats 2. Literal
// texts are not compared, so the ranking is meaningful only for entries that match the same path.
int Mux::Compare(const Entry& a, const Entry& b) {
  auto kind = [](const Entry& e, size_t i) {
    if (i < e.segs.size()) return e.segs[i].wild ? 2 : 3;
    return e.subtree ? 1 : 0;
  };
  size_t n = std::max(a.segs.size(), b.segs.size()) + 1;
  for (size_t i = 0; i < n; ++i) {
    int ka = kind(a, i), kb = kind(b, i);
    if (ka != kb) return ka > kb ? 1 : -1;
  }
  return 0;
}

const Mux::Entry* Mux::Best(const std::string& method, const std::vector<std::string>& segs) const {
  const Entry* best = nullptr;
  for (const auto& e : routes_) {
    if (!MethodMatches(e.method, method) || !Matches(e, segs)) continue;
    // An explicit HEAD pattern beats the GET one serving HEAD.
    if (!best || Compare(e, *best) > 0 || (Compare(e, *best) == 0 && e.method == method)) best = &e;
  }
  return best;
}

// A subtree is exact only at its own root. "/a/" has one segment, so the path needs two slashes:
// "/a/" passes and "/a/b/", with three, does not.
bool Mux::ExactMatch(const Entry* e, const std::string& path) {
  if (!e) return false;
  if (!e->subtree) return true;
  if (path.empty() || path.back() != '/') return false;
  return e->segs.size() + 1 == static_cast<size_t>(std::count(path.begin(), path.end(), '/'));
}

Mux::Match Mux::Find(const std::string& method, const std::string& path) const {
  Match m;
  std::string p = path;
  // CONNECT skips the cleaning; for other methods an unclean path is answered by a redirect, even
  // when no route exists for the cleaned one.
  if (method != "CONNECT") {
    std::string clean = CleanPath(path);
    if (clean != path) {
      m.kind = Match::kRedirect;
      m.location = clean;
      return m;
    }
  }
  auto segs = SplitPath(p);
  const Entry* best = Best(method, segs);
  // With "/a/" registered and no exact match for "/a", the request is sent to "/a/", even if a
  // wider subtree such as "/" would have served it.
  if (!ExactMatch(best, p) && p.back() != '/') {
    std::string slashed = p + "/";
    if (ExactMatch(Best(method, SplitPath(slashed)), slashed)) {
      m.kind = Match::kRedirect;
      m.location = slashed;
      return m;
    }
  }
  if (best) {
    m.kind = Match::kFound;
    m.pattern = best->pattern;
    m.cost = best->cost;
    return m;
  }
  // Reached only when no entry fits the method, so the path is tried against all of them. The set
  // drops duplicates and sorts: GET and POST routes give "GET, HEAD, POST".
  std::set<std::string> allowed;
  for (const auto& e : routes_) {
    if (!Matches(e, segs)) continue;
    allowed.insert(e.method);
    if (e.method == "GET") allowed.insert("HEAD");
  }
  if (allowed.empty()) return m;
  m.kind = Match::kNotAllowed;
  for (const auto& a : allowed) m.allow += (m.allow.empty() ? "" : ", ") + a;
  return m;
}

bool Mux::Blocks(const httpx::Request& head, bool has_session_cookie) const {
  Match m = Find(head.method, head.path);
  // Redirects, 404 and 405 run no handler, so they do not count as blocking.
  if (m.kind != Match::kFound) return false;
  switch (m.cost) {
    case Cost::kInline: return false;
    case Cost::kInlineWithoutSession: return has_session_cookie;
    case Cost::kBlocking: return true;
  }
  // A cost outside the listed values is treated as blocking, the cautious choice.
  return true;
}

std::vector<std::string> Mux::Patterns() const {
  std::vector<std::string> out;
  for (const auto& e : routes_) out.push_back(e.pattern);
  return out;
}

httpx::Response Mux::Serve(httpx::Request& req) const {
  Match m = Find(req.method, req.path);
  switch (m.kind) {
    case Match::kFound: {
      auto segs = SplitPath(req.path);
      for (const auto& e : routes_) {
        // Find returns the pattern's text, not the entry. Handle refuses duplicates, so the text
        // names a single entry; for a HEAD request it may be a GET pattern.
        if (e.pattern != m.pattern) continue;
        // Checked before the handler runs, so a JSON route never sees a refused body.
        if (e.body == Body::kJSON && RefusesBody(req)) {
          return httpx::ErrorAnswer(middleware::Erros(), 415, "tipo de conteúdo não suportado");
        }
        // A borrowed pointer that the route keeps alive; null when the route was registered
        // without a format of its own.
        req.errors = e.errors.get();
        for (size_t i = 0; i < e.segs.size(); ++i) {
          // segs[i] lines up with e.segs[i] because Matches has already required enough segments.
          if (e.segs[i].wild) req.path_values[e.segs[i].text] = segs[i];
        }
        return e.handler(req);
      }
      break;
    }
    case Match::kRedirect: {
      std::string loc = EscapePath(m.location);
      // The query is appended as received, outside EscapePath, which would encode its '?' and '%'.
      if (!req.raw_query.empty()) loc += "?" + req.raw_query;
      httpx::Response r;
      r.status = 301;
      r.headers.Set("Location", loc);
      if (req.method == "GET" || req.method == "HEAD") {
        r.headers.Set("Content-Type", "text/html; charset=utf-8");
        // Escaped again for HTML: EscapePath leaves '&' and quotes like ' as they are, and the raw
        // query is not encoded at all.
        r.body = "<a href=\"" + HTMLEscape(loc) + "\">Moved Permanently</a>.\n\n";
      }
      return r;
    }
    case Match::kNotAllowed: {
      httpx::Response r = httpx::Response::Text(405, "Method Not Allowed\n");
      r.headers.Set("X-Content-Type-Options", "nosniff");
      r.headers.Set("Allow", m.allow);
      return r;
    }
    case Match::kNotFound:
      break;
  }
  httpx::Response r = httpx::Response::Text(404, "404 page not found\n");
  r.headers.Set("X-Content-Type-Options", "nosniff");
  return r;
}

}  // namespace routers

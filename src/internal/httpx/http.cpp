/*
 * Implements the transport-free side of HTTP: header lookup, request body and cookie access,
 * response building, middleware chaining, time budgets and URL decoding. A request reaches its
 * connection only through its exchange, which Body uses to fetch the body and WithTimeout to arm
 * the time-out answer. A request without an exchange, such as one from Make, works from its cached
 * body and gets a deadline but no time-out answer. Budgets count from the request's received time,
 * so time spent queued is included.
 */
#include "internal/httpx/http.hpp"

#include <algorithm>
#include <cctype>

#include "internal/utils/format.hpp"

namespace httpx {

bool EqualFold(std::string_view a, std::string_view b) {
  // Equal sizes are required up front, which also keeps the index into b within range.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

std::string Headers::Get(std::string_view name) const {
  for (const auto& [k, v] : fields_)
    if (EqualFold(k, name)) return v;
  return "";
}

std::vector<std::string> Headers::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : fields_)
    if (EqualFold(k, name)) out.push_back(v);
  return out;
}

bool Headers::Has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(), [&](const auto& f) { return EqualFold(f.first, name); });
}

void Headers::Set(std::string_view name, std::string value) {
  // Removing first and then appending leaves one field with the name, moved to the end of the
  // order.
  Del(name);
  fields_.emplace_back(std::string(name), std::move(value));
}

void Headers::Add(std::string_view name, std::string value) { fields_.emplace_back(std::string(name), std::move(value)); }

void Headers::Del(std::string_view name) {
  // The removal keeps the remaining fields in their order, which Get relies on to return the first
  // value.
  fields_.erase(std::remove_if(fields_.begin(), fields_.end(), [&](const auto& f) { return EqualFold(f.first, name); }),
                fields_.end());
}

utils::Result<std::string> Request::Body() {
  // The outcome is stored even when it is an error, so a failed read is not tried again.
  if (!body_cache) {
    if (exchange) {
      body_cache = exchange->ReadBody();
    } else {
      body_cache = utils::Result<std::string>(std::string());
    }
  }
  // The handler's cap is compared on each call and its error is not cached, so a body_limit
  // changed after the first read still takes effect.
  if (body_cache->ok() && body_cache->value().size() > body_limit)
    return utils::Error("http: request body too large");
  return *body_cache;
}

std::optional<std::string> Request::Cookie(std::string_view name) const {
  for (const auto& line : headers.Values("Cookie")) {
    size_t pos = 0;
    // Each turn takes the text up to the next ";" or the end of the line. For "a=1; b=2" the parts
    // are "a=1" and " b=2", and the blanks are trimmed before the name is compared. Cookie names
    // are matched with their case, unlike header names.
    while (pos <= line.size()) {
      size_t end = line.find(';', pos);
      if (end == std::string::npos) end = line.size();
      std::string_view part(line.data() + pos, end - pos);
      while (!part.empty() && (part.front() == ' ' || part.front() == '\t')) part.remove_prefix(1);
      while (!part.empty() && (part.back() == ' ' || part.back() == '\t')) part.remove_suffix(1);
      auto eq = part.find('=');
      if (eq != std::string_view::npos && part.substr(0, eq) == name) {
        auto value = part.substr(eq + 1);
        // One pair of surrounding quotes is dropped. The size check keeps a value that is a single
        // quote character from counting as a pair.
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
        return std::string(value);
      }
      pos = end + 1;
    }
  }
  return std::nullopt;
}

Request Request::Make(std::string method, std::string target, std::string body) {
  Request r;
  r.method = std::move(method);
  r.target = std::move(target);
  auto q = r.target.find('?');
  std::string raw_path = r.target.substr(0, q);
  if (q != std::string::npos) r.raw_query = r.target.substr(q + 1);
  // A path with a bad escape is kept as written, whereas the server answers such a request with
  // 400.
  r.path = Unescape(raw_path, false).value_or(raw_path);
  r.remote_addr = "127.0.0.1:1234";
  r.remote_ip = "127.0.0.1";
  // Filling the cache makes Body return this text without an exchange.
  r.body_cache = utils::Result<std::string>(std::move(body));
  return r;
}

Response Response::Text(int status, std::string body, std::string content_type) {
  Response r;
  r.status = status;
  r.headers.Set("Content-Type", std::move(content_type));
  r.body = std::move(body);
  return r;
}

Response Response::Json(int status, std::string body, std::string content_type) {
  return Text(status, std::move(body), std::move(content_type));
}

Handler Chain(const std::vector<Middleware>& mws, Handler h) {
  // Wrapping runs from the last element back, so {A, B} around h becomes A(B(h)) and A sees the
  // request first.
  for (auto it = mws.rbegin(); it != mws.rend(); ++it) h = (*it)(std::move(h));
  return h;
}

utils::Deadline Request::Budget(std::chrono::steady_clock::duration d) const {
  auto at = received + d;
  // The earlier of the two moments wins. With a deadline 30 seconds after the head, a budget of 5
  // seconds ends at 5 and one of 60 seconds still ends at 30.
  return deadline.IsNever() || at < deadline.At() ? utils::Deadline::At(at) : deadline;
}

Handler WithTimeout(Handler h, std::chrono::steady_clock::duration d) {
  return [h = std::move(h), d](Request& req) -> Response {
    req.started = std::chrono::steady_clock::now();
    auto at = req.received + d;
    // An earlier deadline already on the request is kept; the budget can shorten it but not extend
    // it.
    if (req.deadline.IsNever() || req.deadline.At() > at) req.deadline = utils::Deadline::At(at);
    if (req.exchange) {
      Response fallback;
      fallback.status = 503;
      fallback.headers.Set("Content-Type", "text/plain; charset=utf-8");
      fallback.body = R"({"erro":"timeout"})";
      fallback.close = true;
      // Queued past its budget: the time-out answer goes out now instead of
      // spending a worker on an answer nobody would get.
      if (req.deadline.Expired()) return fallback;
      // Armed before h runs, since h may block past the budget and the answer must then come from
      // the connection's own timer.
      req.exchange->AnswerAt(at, std::move(fallback));
    }
    return h(req);
  };
}

std::string_view StatusText(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 413: return "Request Entity Too Large";
    case 422: return "Unprocessable Entity";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "";
  }
}

std::optional<std::string> Unescape(std::string_view s, bool plus_is_space) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // Both digits must be inside the text: "%4" fails here, while "%2F" gives 2 * 16 + 15 = 47,
      // a slash.
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = utils::HexDigitValue(s[i + 1]), lo = utils::HexDigitValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      // Skips the two digits; the loop's own step passes the percent sign.
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> ParseQuery(std::string_view raw) {
  std::vector<std::pair<std::string, std::string>> out;
  size_t pos = 0;
  // The bound includes the size itself so that the last pair, which no "&" follows, is reached;
  // pos then becomes size + 1 and ends the loop. "a=1&&b&c=%zz" gives ("a", "1") and ("b", ""):
  // the empty piece and the bad escape are skipped.
  while (pos <= raw.size()) {
    size_t end = raw.find('&', pos);
    if (end == std::string_view::npos) end = raw.size();
    std::string_view pair = raw.substr(pos, end - pos);
    pos = end + 1;
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    // Only the first "=" separates, so "k=a=b" has the value "a=b". Without one, the whole piece
    // is the name and the value is empty.
    auto eq = pair.find('=');
    std::string_view k = pair.substr(0, eq);
    std::string_view v = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    auto dk = Unescape(k, true);
    auto dv = Unescape(v, true);
    if (!dk || !dv) continue;
    out.emplace_back(std::move(*dk), std::move(*dv));
  }
  return out;
}

std::string QueryValue(const Request& req, std::string_view name) {
  // The query is parsed anew on each call; code that needs many parameters does better to call
  // ParseQuery once.
  for (auto& [k, v] : ParseQuery(req.raw_query))
    if (k == name) return v;
  return "";
}

}  // namespace httpx

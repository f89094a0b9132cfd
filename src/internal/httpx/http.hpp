#pragma once
// Plain HTTP request and response types shared by every HTTP service of the
// process (panel, CheckUser, cluster API, test stubs). Handlers see only these
// types; the transport (Asio/Beast) stays inside server.cpp.
//
// A Handler is a synchronous function run on the worker pool. It may block
// (queries, hashes) but should honour req.deadline and req.stop.
#include <any>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/utils/deadline.hpp"
#include "internal/utils/result.hpp"

namespace httpx {

// Headers keeps fields in arrival order; names compare case-insensitively.
class Headers {
 public:
  // Get returns the first value of the name, "" when absent.
  std::string Get(std::string_view name) const;
  std::vector<std::string> Values(std::string_view name) const;
  bool Has(std::string_view name) const;
  // Set replaces every value of the name by one value.
  void Set(std::string_view name, std::string value);
  void Add(std::string_view name, std::string value);
  void Del(std::string_view name);

  const std::vector<std::pair<std::string, std::string>>& Fields() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

bool EqualFold(std::string_view a, std::string_view b);

struct Response;
struct ErrorFormat;

namespace detail {
// The link between a request and the connection that carries it.
class Exchange {
 public:
  virtual ~Exchange() = default;
  // Reads the whole body under the route's limit; blocks the calling worker.
  virtual utils::Result<std::string> ReadBody() = 0;
  // Sends `fallback` if the handler has not returned by `at` (see WithTimeout).
  virtual void AnswerAt(std::chrono::steady_clock::time_point at, Response fallback) = 0;
};
}  // namespace detail

struct Request {
  std::string method;      // "GET"
  std::string target;      // as sent: "/a%20b?x=1"
  std::string path;        // decoded path: "/a b"
  std::string raw_query;   // "x=1" (no "?")
  int version = 11;        // 10 or 11
  Headers headers;
  std::string remote_addr;  // "ip:port" ("[v6]:port"); mapped IPv4 shown as IPv4
  std::string remote_ip;    // host part of remote_addr
  // When the request's head arrived, and when a worker began its handler
  // (set by WithTimeout): the time between is time spent queued.
  std::chrono::steady_clock::time_point received = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point started{};
  // The request's time budget and cancellation (ended by a request time-out
  // or a forced server stop); WithTimeout counts it from `received`.
  utils::Deadline deadline = utils::Deadline::Never();
  std::stop_token stop;
  // Budget is the deadline of a route whose answer is due `d` after the
  // request's head arrived, never past the request's own deadline: time
  // spent queued before the handler ran and in the handler's earlier steps
  // (session lookup, hashing) counts against it, so the route answers
  // within `d` of the head however long it waited.
  utils::Deadline Budget(std::chrono::steady_clock::duration d) const;
  // Values placed by middleware for later steps (the authenticated user, ...).
  std::map<std::string, std::any> values;
  // Values of the route pattern's {name} wildcards.
  std::map<std::string, std::string> path_values;
  std::string PathValue(const std::string& name) const {
    auto it = path_values.find(name);
    return it == path_values.end() ? std::string() : it->second;
  }
  // The error format of the route that took the request (set by the
  // router from its route table; none: the default format). See answer.hpp.
  const ErrorFormat* errors = nullptr;
  // A handler-level cap on the body (below the route's limit): Body() fails
  // with "http: request body too large" beyond it.
  size_t body_limit = static_cast<size_t>(-1);

  // Body reads the request body (once; later calls return the same outcome).
  // Fails with "http: request body too large" beyond the route's limit, or
  // with the read error. The body is read only when a handler asks for it.
  utils::Result<std::string> Body();

  // The value of the first cookie with the name, if any.
  std::optional<std::string> Cookie(std::string_view name) const;

  // A request for direct calls (tests, internal dispatch) with a fixed body.
  static Request Make(std::string method, std::string target, std::string body = "");

  // Internal: set by the server.
  std::shared_ptr<detail::Exchange> exchange;
  std::optional<utils::Result<std::string>> body_cache;
};

struct Response {
  int status = 200;
  Headers headers;
  std::string body;
  // Close the connection after this answer.
  bool close = false;

  static Response Text(int status, std::string body, std::string content_type = "text/plain; charset=utf-8");
  static Response Json(int status, std::string body, std::string content_type = "application/json");
};

using Handler = std::function<Response(Request&)>;
using Middleware = std::function<Handler(Handler)>;

// Chain applies middleware so that the first element is the outermost.
Handler Chain(const std::vector<Middleware>& mws, Handler h);

// WithTimeout gives each request a time budget: req.deadline ends d after
// the head arrived (req.received) and req.stop is requested; if the handler has not returned by then the client
// gets 503 {"erro":"timeout"} (plain text, none of the inner headers) and the
// handler's later answer is discarded.
Handler WithTimeout(Handler h, std::chrono::steady_clock::duration d = std::chrono::seconds(30));

// The reason phrase of a status code ("Not Found"); "" when unknown.
std::string_view StatusText(int status);

// Percent-decoding; "+" becomes a blank only when plus_is_space. Fails on a
// bad escape.
std::optional<std::string> Unescape(std::string_view s, bool plus_is_space);

// ParseQuery splits a query string into name/value pairs in order, decoding
// both; malformed pairs (bad escapes, ";") are skipped.
std::vector<std::pair<std::string, std::string>> ParseQuery(std::string_view raw);

// The first value of a query parameter, "" when absent.
std::string QueryValue(const Request& req, std::string_view name);

}  // namespace httpx

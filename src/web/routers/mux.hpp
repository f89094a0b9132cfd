#pragma once
// The panel's method-and-path multiplexer.
//
// Patterns are "METHOD /path" with {name} wildcards (one non-empty segment
// each); a path ending in "/" matches its whole subtree. The most specific
// matching pattern wins (a literal segment beats a wildcard, which beats a
// subtree's rest). GET patterns also serve HEAD. Unclean paths get a 301 to
// the cleaned path, "/x" gets a 301 to "/x/" when only the subtree "/x/"
// takes it, a path matched under other methods only gets 405 with "Allow".
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/httpx/answer.hpp"
#include "internal/httpx/http.hpp"

namespace routers {

class Mux {
 public:
  // What serving a route costs, as far as the server must know to place it:
  // kBlocking handlers may query, hash or read the body (they run on a worker
  // pool); kInline handlers never block (embedded assets and the like);
  // kInlineWithoutSession handlers sit behind a session guard and never block
  // when the request carries no session cookie (the guard refuses at once).
  enum class Cost { kBlocking, kInline, kInlineWithoutSession };

  // What a route takes as a request body. kJSON: a body must be declared
  // JSON (Content-Type application/json or a +json type), anything else is
  // refused with 415 before the handler (and its guard) runs; a request
  // without a body passes. kAny: the handler judges the body itself (the
  // payment providers' notifications, whose senders pick the type).
  enum class Body { kJSON, kAny };

  // Throws std::invalid_argument on a malformed or duplicate pattern. Without
  // a cost the route takes the mux's current default (see SetDefaultCost);
  // without a body kind it takes kJSON.
  void Handle(std::string_view pattern, httpx::Handler handler);
  void Handle(std::string_view pattern, httpx::Handler handler, Cost cost);
  void Handle(std::string_view pattern, httpx::Handler handler, Body body);
  void Handle(std::string_view pattern, httpx::Handler handler, Cost cost, Body body);
  // With the route's error format: the request carries it to the handler
  // (httpx::Fail), and a handler returning an error is answered in it.
  void Handle(std::string_view pattern, httpx::Handler handler, const httpx::ErrorFormat& errors);
  void Handle(std::string_view pattern, httpx::Handler handler, Cost cost, const httpx::ErrorFormat& errors);
  void Handle(std::string_view pattern, httpx::Handler handler, Body body, const httpx::ErrorFormat& errors);
  void Handle(std::string_view pattern, httpx::Handler handler, Cost cost, Body body,
              std::shared_ptr<const httpx::ErrorFormat> errors);

  // A handler that returns its answer or an error; the error is answered in
  // the format its route declares.
  using ResultHandler = std::function<utils::Result<httpx::Response>(httpx::Request&)>;
  static httpx::Handler Answering(ResultHandler handler);

  // SetDefaultCost sets the cost of the routes mounted from now on without one
  // (kBlocking at first): the route table sets kInlineWithoutSession before it
  // mounts the packages whose every route sits behind a session guard.
  void SetDefaultCost(Cost cost) { default_cost_ = cost; }

  httpx::Response Serve(httpx::Request& req) const;

  struct Match {
    enum Kind { kFound, kRedirect, kNotAllowed, kNotFound } kind = kNotFound;
    std::string pattern;   // kFound: the winning pattern
    std::string location;  // kRedirect
    std::string allow;     // kNotAllowed: "GET, HEAD, POST"
    Cost cost = Cost::kInline;  // kFound: the route's; the mux's own answers never block
  };
  Match Find(const std::string& method, const std::string& path) const;

  // Whether serving this request head can block: the matched route's cost,
  // with kInlineWithoutSession resolved by `has_session_cookie`. Redirects,
  // 405 and 404 never block.
  bool Blocks(const httpx::Request& head, bool has_session_cookie) const;

  size_t Size() const { return routes_.size(); }
  std::vector<std::string> Patterns() const;

 private:
  struct Segment {
    bool wild = false;
    std::string text;  // literal, or wildcard name
  };
  struct Entry {
    std::string pattern;
    std::string method;
    std::vector<Segment> segs;
    bool subtree = false;
    httpx::Handler handler;
    Cost cost = Cost::kBlocking;
    Body body = Body::kJSON;
    std::shared_ptr<const httpx::ErrorFormat> errors;
  };

  const Entry* Best(const std::string& method, const std::vector<std::string>& segs) const;
  static bool Matches(const Entry& e, const std::vector<std::string>& segs);
  static bool ExactMatch(const Entry* e, const std::string& path);
  static int Compare(const Entry& a, const Entry& b);

  std::vector<Entry> routes_;
  Cost default_cost_ = Cost::kBlocking;
};

// Go-style path cleaning: "/a//b/./c/.." -> "/a/b", keeping a trailing slash.
std::string CleanPath(const std::string& path);

}  // namespace routers

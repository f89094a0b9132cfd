#pragma once
// The gateways' small HTTP helper over libcurl: one request at a time, the
// whole answer read into memory, one overall time-out per request (30 s by
// default). Requests are bound to no caller's cancellation: the time-out is
// their only limit.
#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace gateways {

struct HTTPRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

struct HTTPOutcome {
  int status = 0;     // 0: no answer
  std::string body;
  std::string err;    // transport or read failure; empty on success
  bool ok() const { return err.empty(); }
};

class BaseHTTP {
 public:
  explicit BaseHTTP(std::chrono::milliseconds timeout = std::chrono::seconds(30)) : timeout_(timeout) {}
  // Do sends the request and reads the whole answer. A transport failure
  // gives status 0 and the error; a failure while reading the answer gives
  // the status with the error.
  HTTPOutcome Do(const HTTPRequest& req) const;

 private:
  std::chrono::milliseconds timeout_;
};

// JsonPOST: a POST of the body with Content-Type "application/json".
HTTPRequest JsonPOST(std::string url, std::string body);

// PaymentBaseURL: the payment provider's base address, LUMO_PAYMENT_BASE_URL
// read once (default https://api.mercadopago.com), without a trailing "/".
const std::string& PaymentBaseURL();

// PathEscape escapes text as one URL path segment (every byte outside the
// unreserved set, and ".", becomes %XX).
std::string PathEscape(std::string_view text);

}  // namespace gateways

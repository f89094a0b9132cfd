#pragma once
// A stand-in for the Mercado Pago payments API, on the httpx server component
// (127.0.0.1, a free port): POST /v1/payments (needs X-Idempotency-Key; the
// same key gives the same payment), GET /v1/payments/search?external_reference=,
// GET /v1/payments/{id}. Payment ids start above 2^31. Answers can be scripted
// and delayed; every request is recorded.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/httpx/server.hpp"

namespace testsupport {

class MPStub {
 public:
  struct Seen {
    std::string method;
    std::string target;  // as sent
    std::string path;    // decoded
    std::map<std::string, std::string> headers;  // lower-case names
    std::string body;
  };
  struct Payment {
    std::string id;
    std::string external_reference;
    std::string status = "pending";
    std::string amount = "0";  // JSON number text
  };
  struct Scripted {
    int status = 200;
    std::string body;
  };

  MPStub();
  ~MPStub();
  std::string BaseURL() const;

  // Marks the payment(s) of a reference with a status and, when given, an
  // amount text; returns the id of the first (empty when none).
  std::string SetStatus(const std::string& external_reference, const std::string& status,
                        const std::string& amount = "");
  // Adds a payment directly (for notifications that name an id).
  void AddPayment(Payment p);
  // The next answers to paths starting with `prefix` ("POST /v1/payments",
  // "GET /v1/payments/search", "GET /v1/payments/"): scripted instead of real.
  void Script(const std::string& prefix, Scripted answer, int times = 1);
  void SetLatency(std::chrono::milliseconds d) { latency_ms_ = static_cast<int>(d.count()); }

  std::vector<Seen> Requests() const;
  int Count(const std::string& method, const std::string& path_prefix) const;
  void ClearRequests();

 private:
  httpx::Response Serve(httpx::Request& req);
  mutable std::mutex mu_;
  std::vector<Seen> seen_;
  std::map<std::string, Payment> by_id_;
  std::map<std::string, std::string> by_key_;  // idempotency key -> id
  std::vector<std::pair<std::string, std::pair<Scripted, int>>> scripts_;
  std::uint64_t next_id_ = 3000000001ULL;
  std::atomic<int> latency_ms_{0};
  std::unique_ptr<httpx::Server> server_;
};

}  // namespace testsupport

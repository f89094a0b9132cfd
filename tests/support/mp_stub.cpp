/*
 * Answers payment requests from maps held in memory, through an HTTP server that passes every
 * request to Serve. Serve records the request, then looks for a scripted answer, and falls back to
 * the built-in routes. The mutex covers the record, payments, keys and scripts, so a test can
 * change or read them while the server is running.
 */
#include "support/mp_stub.hpp"

#include <gtest/gtest.h>

#include <thread>

#include <nlohmann/json.hpp>

namespace testsupport {

namespace {

// The id and amount are inserted as bare text so that they become JSON numbers; text that isn't
// valid JSON makes parse throw.
nlohmann::json PaymentJSON(const MPStub::Payment& p) {
  return nlohmann::json::parse("{\"id\":" + p.id + ",\"status\":\"" + p.status + "\",\"transaction_amount\":" +
                               p.amount + ",\"external_reference\":\"" + p.external_reference + "\"}");
}

std::string Lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

MPStub::MPStub() {
  httpx::ServerOptions o;
  o.io_threads = 2;
  server_ = std::make_unique<httpx::Server>([this](httpx::Request& r) { return Serve(r); }, o);
  // Port 0 lets the system choose, and BaseURL asks the server for the result.
  auto st = server_->Listen("127.0.0.1:0");
  if (!st.ok()) ADD_FAILURE() << "mp stub: " << st.error().message;
}

// Handlers use this object, so the server is shut down before the members go away.
MPStub::~MPStub() { (void)server_->Shutdown(utils::Deadline::In(std::chrono::seconds(2))); }

std::string MPStub::BaseURL() const { return "http://127.0.0.1:" + std::to_string(server_->Port()); }

std::string MPStub::SetStatus(const std::string& ref, const std::string& status, const std::string& amount) {
  std::lock_guard lock(mu_);
  std::string first;
  for (auto& [id, p] : by_id_) {
    if (p.external_reference != ref) continue;
    p.status = status;
    if (!amount.empty()) p.amount = amount;
    // First in the map's text order of ids, not by time of creation.
    if (first.empty()) first = id;
  }
  return first;
}

void MPStub::AddPayment(Payment p) {
  std::lock_guard lock(mu_);
  by_id_[p.id] = p;
}

void MPStub::Script(const std::string& prefix, Scripted answer, int times) {
  std::lock_guard lock(mu_);
  // Scripts are tried in the order added, so two with the same prefix are used up one after the
  // other.
  scripts_.push_back({prefix, {std::move(answer), times}});
}

std::vector<MPStub::Seen> MPStub::Requests() const {
  std::lock_guard lock(mu_);
  return seen_;
}

int MPStub::Count(const std::string& method, const std::string& prefix) const {
  std::lock_guard lock(mu_);
  int n = 0;
  // A prefix of "/v1/payments" also counts searches and lookups by id.
  for (const auto& s : seen_) n += (s.method == method && s.path.rfind(prefix, 0) == 0) ? 1 : 0;
  return n;
}

void MPStub::ClearRequests() {
  std::lock_guard lock(mu_);
  seen_.clear();
}

httpx::Response MPStub::Serve(httpx::Request& req) {
  Seen s{req.method, req.target, req.path, {}, ""};
  for (const auto& [k, v] : req.headers.Fields()) s.headers[Lower(k)] = v;
  if (req.method == "POST") {
    auto b = req.Body();
    if (b.ok()) s.body = *b;
  }
  // Sleeps before taking the lock, so a delayed request doesn't hold up others. It also means that
  // a request shows up in the record after its delay.
  if (int ms = latency_ms_.load(); ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  std::lock_guard lock(mu_);
  seen_.push_back(s);
  std::string key = req.method + " " + req.path;
  for (auto it = scripts_.begin(); it != scripts_.end(); ++it) {
    if (key.rfind(it->first, 0) != 0) continue;
    // Copied first, because erase destroys the entry. With times = 2 the count goes to 1 and the
    // entry stays; the next match brings it to 0 and removes it.
    Scripted a = it->second.first;
    if (--it->second.second <= 0) scripts_.erase(it);
    return httpx::Response::Json(a.status, a.body);
  }
  if (req.method == "POST" && req.path == "/v1/payments") {
    std::string idem = req.headers.Get("X-Idempotency-Key");
    if (idem.empty()) return httpx::Response::Json(400, R"({"message":"missing idempotency key"})");
    // With exceptions off, bad JSON gives a discarded value, answered with 400.
    auto body = nlohmann::json::parse(s.body, nullptr, false);
    if (body.is_discarded() || !body.is_object()) return httpx::Response::Json(400, R"({"message":"bad json"})");
    std::string id;
    // A repeated key returns the earlier payment even when the new body differs.
    if (auto k = by_key_.find(idem); k != by_key_.end()) {
      id = k->second;
    } else {
      id = std::to_string(next_id_++);
      Payment p;
      p.id = id;
      p.external_reference = body.value("external_reference", "");
      // Kept as JSON text, so 10.5 is stored as "10.5".
      p.amount = body.contains("transaction_amount") ? body["transaction_amount"].dump() : "0";
      by_id_[id] = p;
      by_key_[idem] = id;
    }
    const Payment& p = by_id_[id];
    std::string out = "{\"id\":" + p.id + ",\"status\":\"" + p.status +
                      "\",\"point_of_interaction\":{\"transaction_data\":{\"qr_code_base64\":\"UVJNUA==\","
                      "\"qr_code\":\"00020101MP" + p.id + "\"}}}";
    return httpx::Response::Json(201, out);
  }
  // Must come before the lookup by id, whose prefix also matches this path and would take "search"
  // as an id.
  if (req.method == "GET" && req.path == "/v1/payments/search") {
    std::string ref = httpx::QueryValue(req, "external_reference");
    nlohmann::json results = nlohmann::json::array();
    for (const auto& [id, p] : by_id_) {
      if (p.external_reference == ref) results.push_back(PaymentJSON(p));
    }
    return httpx::Response::Json(200, nlohmann::json{{"results", results}}.dump());
  }
  const std::string prefix = "/v1/payments/";
  if (req.method == "GET" && req.path.rfind(prefix, 0) == 0) {
    auto it = by_id_.find(req.path.substr(prefix.size()));
    if (it == by_id_.end()) return httpx::Response::Json(404, R"({"message":"Payment not found"})");
    return httpx::Response::Json(200, PaymentJSON(it->second).dump());
  }
  return httpx::Response::Json(404, R"({"message":"not found"})");
}

}  // namespace testsupport

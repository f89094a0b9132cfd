#pragma once
// Small HTTP clients for tests: raw bytes over a socket, and curl.
#include <chrono>
#include <string>
#include <vector>

namespace testsupport {

// A connected TCP socket to host:port (IPv4 or IPv6 literal); closed when destroyed.
class RawConn {
 public:
  RawConn(const std::string& host, int port);
  ~RawConn();
  RawConn(const RawConn&) = delete;
  RawConn& operator=(const RawConn&) = delete;
  bool ok() const { return fd_ >= 0; }
  void Send(const std::string& bytes);
  // Reads until the peer closes or `timeout` passes; returns what arrived.
  std::string ReadAll(std::chrono::milliseconds timeout);
  // Reads until `text` has arrived (or timeout/close).
  std::string ReadUntil(const std::string& text, std::chrono::milliseconds timeout);
  // True when the peer closed the connection within `timeout`.
  bool ClosedWithin(std::chrono::milliseconds timeout);

 private:
  int fd_ = -1;
  std::string pending_;
};

struct CurlResult {
  int exit_code = -1;
  int status = 0;
  std::string headers;  // raw header block, lower-cased names kept as sent
  std::string body;
  // The value of a header in the (last) response, "" when absent.
  std::string Header(const std::string& name) const;
};

// Runs curl with the arguments (plus -s -i and a time limit) against url. A
// body given with -d, --data, --data-binary or --data-raw is declared
// "Content-Type: application/json" unless the arguments name a Content-Type.
CurlResult Curl(const std::vector<std::string>& args, const std::string& url);

// A panel login's outcome: the session id when it succeeded, and the answer
// it got either way (for the failure message of a test).
struct PanelLogin {
  std::string sid;  // empty unless the login answered 200 with a "sid" cookie
  int status = 0;
  std::string body;
  bool ok() const { return !sid.empty(); }
  // "status 503: {...}" for a test's failure message.
  std::string Answer() const;
};

// Logs in at base + "/login" (base: "http://127.0.0.1:PORT"); extra_args go
// to curl before the URL (headers such as X-Real-IP). A busy server may shed
// a login with 503 while other suites hash beside it: that answer is retried
// for up to two minutes, and the last answer is returned otherwise.
PanelLogin LoginPanel(const std::string& base, const std::string& usuario, const std::string& senha,
                      const std::vector<std::string>& extra_args = {});

}  // namespace testsupport

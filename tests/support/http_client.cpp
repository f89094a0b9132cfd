/*
 * Talks to servers under test in two ways: raw bytes over a socket, and a curl child process whose
 * output is split into status, headers and body. RawConn's readers share pending_, where ReadUntil
 * leaves bytes that came after its match for the next ReadAll or ReadUntil. LoginPanel builds on
 * Curl and retries while the server is busy. Connection and transfer failures come back as values,
 * such as ok() being false or a status of 0.
 */
#include "support/http_client.hpp"

#include <strings.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "support/process.hpp"

namespace testsupport {

RawConn::RawConn(const std::string& host, int port) {
  bool v6 = host.find(':') != std::string::npos;
  fd_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
  int rc = -1;
  if (v6) {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET6, host.c_str(), &a.sin6_addr);
    rc = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  } else {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, host.c_str(), &a.sin_addr);
    rc = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  if (rc != 0) {
    ::close(fd_);
    // The value -1 makes ok() false and turns later sends and reads into no-ops.
    fd_ = -1;
  }
}

RawConn::~RawConn() {
  if (fd_ >= 0) ::close(fd_);
}

// Loops because send may accept just part of the data. MSG_NOSIGNAL keeps a closed peer from
// killing the test process with SIGPIPE; an error ends the sending silently, so callers notice it
// through their next read.
void RawConn::Send(const std::string& bytes) {
  size_t off = 0;
  while (fd_ >= 0 && off < bytes.size()) {
    ssize_t n = ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

namespace {
// One read with a time limit: >0 bytes, 0 closed, -1 timeout or error.
ssize_t ReadSome(int fd, std::string& out, std::chrono::milliseconds left) {
  pollfd p{fd, POLLIN, 0};
  // Clamped at zero because poll treats a negative timeout as waiting forever.
  int r = ::poll(&p, 1, static_cast<int>(std::max<long>(0, left.count())));
  if (r <= 0) return -1;
  char buf[8192];
  ssize_t n = ::recv(fd, buf, sizeof buf, 0);
  if (n > 0) out.append(buf, static_cast<size_t>(n));
  // A recv error such as a reset counts as closed, so -1 here comes from poll alone.
  return n < 0 ? 0 : n;
}
}  // namespace

std::string RawConn::ReadAll(std::chrono::milliseconds timeout) {
  // The deadline is fixed once, so a peer that sends a byte now and then can't extend the wait.
  auto end = std::chrono::steady_clock::now() + timeout;
  std::string out = std::move(pending_);
  pending_.clear();
  while (fd_ >= 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    if (ReadSome(fd_, out, left) <= 0) break;
  }
  return out;
}

std::string RawConn::ReadUntil(const std::string& text, std::chrono::milliseconds timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  std::string out = std::move(pending_);
  pending_.clear();
  // Searches everything gathered so far, which finds text split across two reads.
  while (fd_ >= 0 && out.find(text) == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    if (ReadSome(fd_, out, left) <= 0) break;
  }
  auto pos = out.find(text);
  if (pos != std::string::npos) {
    // With "\r\n\r\n" as text and "HEAD\r\n\r\nBODY" received, the caller gets the part up to and
    // including the blank line and pending_ keeps "BODY". Without a match the caller gets
    // everything, so it must check for the text itself.
    pending_ = out.substr(pos + text.size());
    out.resize(pos + text.size());
  }
  return out;
}

// Data that arrives meanwhile is read and dropped, because the close is seen only after it. A
// connection that was never made counts as closed.
bool RawConn::ClosedWithin(std::chrono::milliseconds timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (fd_ >= 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    std::string sink;
    ssize_t n = ReadSome(fd_, sink, left);
    if (n == 0) return true;
    if (n < 0) return false;
  }
  return true;
}

// Names are compared without regard to case, and a repeated header yields its last value. Lines
// without a colon, such as the status line, are skipped.
std::string CurlResult::Header(const std::string& name) const {
  std::istringstream in(headers);
  std::string line, value;
  auto lower = [](std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
  };
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    if (lower(line.substr(0, colon)) == lower(name)) {
      value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    }
  }
  return value;
}

namespace {

// Whether the arguments send a body with curl's -d family and name no
// Content-Type of their own (curl would then declare a form).
bool DataWithoutType(const std::vector<std::string>& args) {
  bool data = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "-d" || a == "--data" || a == "--data-binary" || a == "--data-raw") data = true;
    if ((a == "-H" || a == "--header") && i + 1 < args.size() &&
        strncasecmp(args[i + 1].c_str(), "Content-Type:", 13) == 0)
      return false;
  }
  return data;
}

}  // namespace

CurlResult Curl(const std::vector<std::string>& args, const std::string& url) {
  std::vector<std::string> argv = {"curl", "-s", "-i", "--max-time", "120"};  // a hang guard
  // The panel's JSON routes take JSON bodies only: a body is declared JSON
  // unless the arguments say otherwise.
  if (DataWithoutType(args)) argv.insert(argv.end(), {"-H", "Content-Type: application/json"});
  // Caller arguments follow the defaults, so a repeated --max-time replaces the one above.
  argv.insert(argv.end(), args.begin(), args.end());
  argv.push_back(url);
  Subprocess p(argv);
  CurlResult r;
  // Longer than curl's own 120 seconds, so curl normally gives up first and reports its exit code.
  auto st = p.Wait(std::chrono::seconds(150));
  r.exit_code = st.value_or(-1);
  std::string out = p.Stdout();
  // Skip interim answers (100 Continue) and keep the last header block.
  for (;;) {
    // For a 100 Continue followed by a 200, the first pass drops the interim block and the second
    // splits the real answer. Output without a blank line is kept whole as headers.
    auto end = out.find("\r\n\r\n");
    if (end == std::string::npos) {
      r.headers = out;
      break;
    }
    std::string head = out.substr(0, end);
    out = out.substr(end + 4);
    if (head.rfind("HTTP/1.1 100", 0) == 0) continue;
    r.headers = head;
    r.body = out;
    break;
  }
  // In "HTTP/1.1 200 OK" the code is the three characters at offset 9.
  if (r.headers.size() > 12) r.status = std::atoi(r.headers.substr(9, 3).c_str());
  return r;
}

std::string PanelLogin::Answer() const { return "status " + std::to_string(status) + ": " + body; }

PanelLogin LoginPanel(const std::string& base, const std::string& usuario, const std::string& senha,
                      const std::vector<std::string>& extra_args) {
  const nlohmann::json body = {{"usuario", usuario}, {"senha", senha}};
  std::vector<std::string> args = {"-X", "POST", "--data-binary", body.dump()};
  args.insert(args.end(), extra_args.begin(), extra_args.end());
  const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  PanelLogin out;
  for (;;) {
    CurlResult r = Curl(args, base + "/login");
    out.status = r.status;
    out.body = r.body;
    // The time is checked after an attempt, so at least one login is always made.
    if (r.status != 503 || std::chrono::steady_clock::now() >= until) {
      const std::string cookie = r.Header("Set-Cookie");
      // For "sid=abc; Path=/" the semicolon is at 7, and 7 - 4 = 3 characters give "abc". Without
      // a semicolon the count is huge and substr stops at the end.
      if (r.status == 200 && cookie.rfind("sid=", 0) == 0) out.sid = cookie.substr(4, cookie.find(';') - 4);
      return out;
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
}

}  // namespace testsupport

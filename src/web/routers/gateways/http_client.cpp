/*
 * Sends one HTTP request through a fresh libcurl handle and reports failures in the outcome's err
 * text, plus helpers that build requests and URLs. A caller fills an HTTPRequest, by hand or with
 * JsonPOST, and passes it to Do. An HTTP error status such as 404 is not a failure here: ok()
 * stays true and callers must check status themselves.
 */
#include "web/routers/gateways/http_client.hpp"

#include <curl/curl.h>

#include <cstdlib>

#include "internal/utils/curl.hpp"
#include "internal/utils/format.hpp"

namespace gateways {

namespace {

size_t Collect(char* data, size_t size, size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  // libcurl aborts the transfer when the callback returns anything but the number of bytes it was
  // given.
  return size * n;
}

}  // namespace

HTTPOutcome BaseHTTP::Do(const HTTPRequest& req) const {
  HTTPOutcome out;
  utils::CurlEasy curl = utils::NewCurlEasy("http,https", timeout_, timeout_);
  if (!curl) {
    out.err = "curl: init falhou";
    return out;
  }
  CURL* c = curl.get();
  utils::CurlList headers;
  for (const auto& [k, v] : req.headers) {
    if (!utils::AppendCurlList(headers, k + ": " + v)) {
      out.err = "curl: cabeçalhos";
      return out;
    }
  }
  curl_easy_setopt(c, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &out.body);
  if (req.method == "POST") {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    // libcurl does not copy this buffer, so req must stay alive until the transfer ends. The
    // explicit size lets the body hold zero bytes.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, req.body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
  } else if (req.method != "GET") {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }
  CURLcode rc = curl_easy_perform(c);
  long status = 0;
  // Read even after a failure: a connection that breaks in mid-answer keeps its status and the
  // partial body, while status 0 leaves the body empty.
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  out.status = static_cast<int>(status);
  if (rc != CURLE_OK) {
    out.err = utils::Format("%s %s: %s", req.method.c_str(), req.url.c_str(), curl_easy_strerror(rc));
    if (out.status == 0) out.body.clear();
  }
  return out;
}

HTTPRequest JsonPOST(std::string url, std::string body) {
  HTTPRequest r;
  r.method = "POST";
  r.url = std::move(url);
  r.body = std::move(body);
  r.headers.emplace_back("Content-Type", "application/json");
  return r;
}

const std::string& PaymentBaseURL() {
  static const std::string base = [] {
    const char* v = std::getenv("LUMO_PAYMENT_BASE_URL");
    // Trailing slashes go because callers append paths such as "/v1/payments".
    std::string s = (v != nullptr && *v != '\0') ? v : "https://api.mercadopago.com";
    while (!s.empty() && s.back() == '/') s.pop_back();
    return s;
  }();
  return base;
}

std::string PathEscape(std::string_view text) {
  std::string out;
  // The unsigned type keeps bytes from 0x80 up positive, so each prints as two hex digits: "a/ç"
  // in UTF-8 becomes "a%2F%C3%A7".
  for (unsigned char c : text) {
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                c == '_' || c == '~';  // "." too: ".." must not climb the path
    if (keep) {
      out.push_back(static_cast<char>(c));
    } else {
      out += utils::Format("%%%02X", c);
    }
  }
  return out;
}

}  // namespace gateways

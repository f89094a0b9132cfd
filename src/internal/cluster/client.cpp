/*
 * Sends HTTPS requests to cluster peers through libcurl, over two paths that both end in Perform.
 * Client::Do takes an idle handle for the address or builds one with the bundle's certificates,
 * runs the request, and gives the handle back so that its connection can be reused. JoinPost uses
 * a throwaway handle without a client certificate and, when given a pin, replaces OpenSSL's chain
 * check with its own. One mutex guards the idle handles and the handshake count, and it is not
 * held during network traffic.
 */
#include "internal/cluster/client.hpp"

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "internal/cluster/ossl.hpp"
#include "internal/utils/address.hpp"
#include "internal/utils/curl.hpp"
#include "internal/utils/format.hpp"

namespace cluster {

namespace {

// Returning less than size * n makes libcurl abort the transfer, so an oversized reply becomes an
// error from Perform. The limit is tested before appending, so the text may pass 16 MiB by one
// chunk.
size_t Collect(char* data, size_t size, size_t n, void* out) {
  auto* s = static_cast<std::string*>(out);
  if (s->size() > (16u << 20)) return 0;  // a reply this large is no peer's
  s->append(data, size * n);
  return size * n;
}

// CURL_BLOB_COPY gives libcurl its own copy, so text need not outlive the handle.
void SetBlob(CURL* c, CURLoption opt, const std::string& text) {
  curl_blob blob{const_cast<char*>(text.data()), text.size(), CURL_BLOB_COPY};
  curl_easy_setopt(c, opt, &blob);
}

std::string UrlFor(const std::string& addr, const std::string& path) { return "https://" + addr + path; }

// Sets every per-call option afresh, because a pooled handle still carries those of its last
// request, including pointers to that call's locals. Only a failed transfer is an error; a 403 or
// 500 comes back as a normal HttpReply.
utils::Result<HttpReply> Perform(CURL* c, const std::string& method, const std::string& url, const std::string& body,
                                 Ms timeout) {
  std::string out;
  char errbuf[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  // An empty proxy overrides proxy environment variables, so peers are contacted directly.
  curl_easy_setopt(c, CURLOPT_PROXY, "");
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(c, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_3));
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &out);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  utils::CurlList headers;
  if (method == "POST") {
    utils::AppendCurlList(headers, "Content-Type: application/json");
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    // libcurl keeps only the pointer, so body must live until the transfer ends.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  } else {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  }
  // A header name without a value removes it; otherwise libcurl may pause before a larger body to
  // await "100 Continue".
  utils::AppendCurlList(headers, "Expect:");
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  CURLcode rc = curl_easy_perform(c);
  // The list is freed on return while the handle may go back to the pool, so the handle must
  // forget it.
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, nullptr);
  if (rc != CURLE_OK) {
    std::string why = errbuf[0] ? errbuf : curl_easy_strerror(rc);
    return utils::Error(utils::Format("%s \"%s\": %s", method == "POST" ? "Post" : "Get", url.c_str(), why.c_str()));
  }
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  return HttpReply{static_cast<int>(status), std::move(out)};
}

// A handle for the cluster's own HTTPS calls; Perform sets each call's
// time-outs.
utils::CurlEasy NewHandle(Ms timeout) { return utils::NewCurlEasy("https", timeout, timeout); }

}  // namespace

struct Client::Handle {
  utils::CurlEasy c;
};

Client::Client(CertBundle bundle, Ms timeout) : bundle_(std::move(bundle)), timeout_(timeout) {}
// Defined here because destroying idle_ needs the complete Handle type.
Client::~Client() = default;

long Client::Handshakes() const {
  std::lock_guard lock(mu_);
  return handshakes_;
}

// Handles are pooled by address, and the last one returned is taken first. The caller has sole use
// of it until Give; null means libcurl could not create one.
std::unique_ptr<Client::Handle> Client::Take(const std::string& addr) {
  {
    std::lock_guard lock(mu_);
    auto& v = idle_[addr];
    if (!v.empty()) {
      auto h = std::move(v.back());
      v.pop_back();
      return h;
    }
  }
  utils::CurlEasy easy = NewHandle(timeout_);
  if (!easy) return nullptr;
  CURL* c = easy.get();
  SetBlob(c, CURLOPT_SSLCERT_BLOB, bundle_.NodeCertPEM);
  curl_easy_setopt(c, CURLOPT_SSLCERTTYPE, "PEM");
  SetBlob(c, CURLOPT_SSLKEY_BLOB, bundle_.NodeKeyPEM);
  curl_easy_setopt(c, CURLOPT_SSLKEYTYPE, "PEM");
  SetBlob(c, CURLOPT_CAINFO_BLOB, bundle_.CACertPEM);
  curl_easy_setopt(c, CURLOPT_CAPATH, nullptr);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(c, CURLOPT_TCP_KEEPALIVE, 1L);
  return std::make_unique<Handle>(Handle{std::move(easy)});
}

void Client::Give(const std::string& addr, std::unique_ptr<Handle> h) {
  std::lock_guard lock(mu_);
  auto& v = idle_[addr];
  // Beyond 16, the handle is destroyed and its connection closes.
  if (v.size() < 16) v.push_back(std::move(h));  // as many as the dispatch path runs at once
}

utils::Result<HttpReply> Client::Do(const std::string& method, const std::string& addr, const std::string& path,
                                    const std::string& body, std::optional<Ms> limit) {
  auto h = Take(addr);
  if (!h) return utils::Error("curl: sem handle");
  // limit can only shorten the wait: with timeout_ 5000 ms, a limit of 2000 gives 2000 and one of
  // 9000 gives 5000.
  auto r = Perform(h->c.get(), method, UrlFor(addr, path), body, limit ? std::min(*limit, timeout_) : timeout_);
  long connects = 0;
  // Zero when a kept connection was reused. Read before Give, after which another thread may own
  // the handle.
  curl_easy_getinfo(h->c.get(), CURLINFO_NUM_CONNECTS, &connects);
  {
    std::lock_guard lock(mu_);
    handshakes_ += connects;
  }
  if (r.ok()) Give(addr, std::move(h));
  return r;
}

namespace {

struct PinCheck {
  std::string pin;
  std::string host;
};

// Replaces the chain check of the join handshake: some certificate the master
// sent must be the pinned CA, the master's certificate must chain to it and
// name the master's address.
int VerifyPinned(X509_STORE_CTX* ctx, void* arg) {
  const auto* pc = static_cast<const PinCheck*>(arg);
  X509* leaf = X509_STORE_CTX_get0_cert(ctx);
  STACK_OF(X509)* chain = X509_STORE_CTX_get0_untrusted(ctx);
  if (!leaf || !chain) return 0;
  X509* ca = nullptr;
  for (int i = 0; i < sk_X509_num(chain); ++i) {
    X509* c = sk_X509_value(chain, i);
    if (CertDERSHA256(c) == pc->pin) ca = c;
  }
  if (!ca) return 0;
  std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)> store(X509_STORE_new(), X509_STORE_free);
  std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> vctx(X509_STORE_CTX_new(), X509_STORE_CTX_free);
  if (!store || !vctx || X509_STORE_add_cert(store.get(), ca) != 1) return 0;
  // No intermediates are passed, so the pinned CA must have signed the leaf directly.
  if (X509_STORE_CTX_init(vctx.get(), store.get(), leaf, nullptr) != 1) return 0;
  if (X509_verify_cert(vctx.get()) != 1) return 0;
  return X509_check_ip_asc(leaf, pc->host.c_str(), 0) == 1 ? 1 : 0;
}

CURLcode InstallPin(CURL*, void* sslctx, void* arg) {
  SSL_CTX_set_cert_verify_callback(static_cast<SSL_CTX*>(sslctx), VerifyPinned, arg);
  return CURLE_OK;
}

}  // namespace

utils::Result<HttpReply> JoinPost(const std::string& addr, const std::string& body, Ms timeout,
                                  const std::string& pin_sha256) {
  utils::CurlEasy c = NewHandle(timeout);
  if (!c) return utils::Error("curl: sem handle");
  PinCheck pc{utils::ToLower(pin_sha256), utils::HostOf(addr)};
  if (pin_sha256.empty()) {
    curl_easy_setopt(c.get(), CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(c.get(), CURLOPT_SSL_VERIFYHOST, 0L);
  } else {
    // Needed for a 0 from VerifyPinned to stop the handshake.
    curl_easy_setopt(c.get(), CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c.get(), CURLOPT_SSL_VERIFYHOST, 0L);  // checked in VerifyPinned
    curl_easy_setopt(c.get(), CURLOPT_SSL_CTX_FUNCTION, InstallPin);
    curl_easy_setopt(c.get(), CURLOPT_SSL_CTX_DATA, &pc);
  }
  return Perform(c.get(), "POST", UrlFor(addr, "/internal/cluster/join"), body, timeout);
}

}  // namespace cluster

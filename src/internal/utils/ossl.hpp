#pragma once
// OpenSSL objects as owned values, and the text of a memory BIO.
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <memory>
#include <string>

namespace utils {

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct PKeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct SSLCtxFree {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
using Bio = std::unique_ptr<BIO, BioFree>;
using PKey = std::unique_ptr<EVP_PKEY, PKeyFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;
using SSLCtx = std::unique_ptr<SSL_CTX, SSLCtxFree>;

// BioText: what a memory BIO holds.
std::string BioText(BIO* bio);

}  // namespace utils

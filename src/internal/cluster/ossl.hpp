#pragma once
// RAII holders and small helpers over OpenSSL objects, for the cluster's
// certificate and TLS code.
#include <memory>
#include <string>
#include <vector>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include "internal/utils/result.hpp"

namespace cluster {

struct BioFree { void operator()(BIO* b) const { BIO_free(b); } };
struct PKeyFree { void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); } };
struct X509Free { void operator()(X509* x) const { X509_free(x); } };
using Bio = std::unique_ptr<BIO, BioFree>;
using PKey = std::unique_ptr<EVP_PKEY, PKeyFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;

// The oldest queued OpenSSL error as text (the queue is cleared).
std::string OpenSSLError();
std::string BioText(BIO* bio);

utils::Result<X509Ptr> ParseCertPEM(const std::string& pem);
utils::Result<PKey> ParseKeyPEM(const std::string& pem);

std::vector<std::string> CertIPs(X509* x);
std::string CertCN(X509* x);
std::string CertDERSHA256(X509* x);

}  // namespace cluster

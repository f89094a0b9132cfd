#pragma once
// The cluster's helpers over OpenSSL objects (the owned handles themselves
// are the ground's, internal/utils/ossl.hpp).
#include <string>
#include <vector>

#include "internal/utils/ossl.hpp"
#include "internal/utils/result.hpp"

namespace cluster {

using utils::Bio;
using utils::BioText;
using utils::PKey;
using utils::X509Ptr;

// The oldest queued OpenSSL error as text (the queue is cleared).
std::string OpenSSLError();

utils::Result<X509Ptr> ParseCertPEM(const std::string& pem);
utils::Result<PKey> ParseKeyPEM(const std::string& pem);

std::vector<std::string> CertIPs(X509* x);
std::string CertCN(X509* x);
std::string CertDERSHA256(X509* x);

}  // namespace cluster

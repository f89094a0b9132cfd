#pragma once
// The TLS front end's certificate: a self-signed ECDSA P-256 certificate kept
// in two PEM files, created when missing, replaced when unusable or close to
// its end; and the TLS server settings built on it.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "internal/utils/ossl.hpp"
#include "internal/utils/result.hpp"
#include "stunnel/config.hpp"

namespace stunnel {

using X509Ptr = utils::X509Ptr;
using PKeyPtr = utils::PKey;
using SSLCtxPtr = utils::SSLCtx;

// A certificate chain's leaf with its matching private key.
struct CertPair {
  X509Ptr cert;
  PKeyPtr key;
};

inline constexpr const char* kCertFileName = "stunnel.pem";
inline constexpr const char* kKeyFileName = "stunnel-key.pem";

// Loads a PEM certificate and a PEM private key and checks that they belong
// together.
utils::Result<CertPair> LoadPair(const std::string& certPath, const std::string& keyPath);

// True when the file cannot be read, holds no PEM block, its first block is
// not a certificate, or the certificate ends before now + days.
bool isCertExpiring(const std::string& path, int days);

// True when the path exists and is not a directory.
bool fileExists(const std::string& path);

// The local address of the outgoing interface (the one a datagram to
// 8.8.8.8:53 would leave from), or none.
std::optional<std::string> detectPublicIP();

// "1.0" .. "1.3" for 0x0301 .. 0x0304, else "0x%04x".
std::string tlsVersionName(uint16_t version);

// Generates a key and a self-signed certificate, writes both files (mode
// 0600, through a temporary file and a rename) and loads them back.
utils::Result<CertPair> generateAndSaveCert(const Config& cfg, const std::string& certPath,
                                            const std::string& keyPath);

// The TLS server settings: the operator's pair, or the generated one
// (loaded, or created/renewed as needed), protocol versions, TLS 1.2 cipher
// suites and ALPN.
utils::Result<SSLCtxPtr> buildTLSConfig(const Config& cfg);

}  // namespace stunnel

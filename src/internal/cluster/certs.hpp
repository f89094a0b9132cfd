#pragma once
// The cluster's private certificate authority: ECDSA P-256 keys (PEM "EC
// PRIVATE KEY", SEC 1), the CA certificate and the server certificates it
// signs, and the few reads the transport needs from a certificate.
#include <string>
#include <vector>

#include "internal/utils/result.hpp"

namespace cluster {

// CertBundle: PEM texts. CAKeyPEM is empty everywhere but on the master that
// created the CA.
struct CertBundle {
  std::string CACertPEM;
  std::string CAKeyPEM;
  std::string NodeCertPEM;
  std::string NodeKeyPEM;
};

struct KeyAndCert {
  std::string cert_pem;
  std::string key_pem;
};

// GenerateCA makes a new CA key and its self-signed certificate
// (O "lumo-vpn cluster", CN "cluster-ca", 7320 days).
utils::Result<KeyAndCert> GenerateCA();

// GenerateNodeCert issues a server/client certificate for node_id (CN and
// first DNS name, then "localhost"; IP 127.0.0.1 plus every IP literal of
// addrs, without duplicates; 732 days) signed by the CA.
utils::Result<KeyAndCert> GenerateNodeCert(const std::string& ca_key_pem, const std::string& ca_cert_pem,
                                           const std::string& node_id, const std::vector<std::string>& addrs);

// Checks that a PEM text holds a parsable private key ("parse CA key: ...").
utils::Status CheckKeyPEM(const std::string& key_pem);

// The IP addresses of the first certificate of a PEM text. Errors: "PEM
// decode falhou", "parse cert: %w".
utils::Result<std::vector<std::string>> CertIPAddresses(const std::string& cert_pem);

// The subject common name of the first certificate of a PEM text.
utils::Result<std::string> CertCommonName(const std::string& cert_pem);

// Lower-case hex SHA-256 of the DER form of the first certificate.
utils::Result<std::string> CertSHA256(const std::string& cert_pem);

}  // namespace cluster

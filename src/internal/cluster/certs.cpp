/*
 * Creates the cluster's certificate authority and the node certificates signed by it, and reads
 * names, addresses and fingerprints back out of certificates. Both generators follow the same
 * path: a new P-256 key, a template with serial, validity and subject, then issuer and extensions,
 * and the signature last. Keys and certificates enter and leave as PEM text, while OpenSSL objects
 * stay inside owning wrappers. Failures come back as a Result or Status with the OpenSSL error
 * text, except in the helpers that read fields, which return an empty value.
 */
#include "internal/cluster/certs.hpp"

#include <arpa/inet.h>

#include <memory>
#include <set>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/encoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "internal/cluster/model.hpp"
#include "internal/cluster/ossl.hpp"
#include "internal/utils/hex.hpp"
#include "internal/utils/openssl_error.hpp"

namespace cluster {

namespace {

constexpr long kDay = 24 * 3600;

utils::Result<PKey> NewP256Key() {
  PKey k(EVP_EC_gen("P-256"));
  if (!k) return utils::Error("gerar chave: " + OpenSSLError());
  return k;
}

// The "type-specific" structure gives the traditional EC key form ("BEGIN EC PRIVATE KEY") rather
// than PKCS#8.
utils::Result<std::string> KeyToSEC1PEM(EVP_PKEY* key) {
  std::unique_ptr<OSSL_ENCODER_CTX, decltype(&OSSL_ENCODER_CTX_free)> ctx(
      OSSL_ENCODER_CTX_new_for_pkey(key, OSSL_KEYMGMT_SELECT_KEYPAIR | OSSL_KEYMGMT_SELECT_DOMAIN_PARAMETERS, "PEM",
                                    "type-specific", nullptr),
      OSSL_ENCODER_CTX_free);
  // A context can be created even though no encoder fits the key, so the count has to be checked
  // as well.
  if (!ctx || OSSL_ENCODER_CTX_get_num_encoders(ctx.get()) == 0) return utils::Error("codificar chave: sem encoder");
  unsigned char* data = nullptr;
  size_t len = 0;
  // With data null on entry, OpenSSL allocates the buffer itself; it must be released with
  // OPENSSL_free after the copy.
  if (OSSL_ENCODER_to_data(ctx.get(), &data, &len) != 1) return utils::Error("codificar chave: " + OpenSSLError());
  std::string out(reinterpret_cast<char*>(data), len);
  OPENSSL_free(data);
  return out;
}

utils::Result<std::string> CertToPEM(X509* x) {
  Bio bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509(bio.get(), x) != 1) return utils::Error("codificar cert: " + OpenSSLError());
  return BioText(bio.get());
}

// BN_bin2bn reads the 16 bytes as an unsigned number, so the serial is not negative. At 128 bits
// it stays below the 20-octet limit that X.509 profiles set.
utils::Status SetRandomSerial(X509* x) {
  unsigned char buf[16];
  if (RAND_bytes(buf, sizeof buf) != 1) return utils::Error("serial: " + OpenSSLError());
  std::unique_ptr<BIGNUM, decltype(&BN_free)> bn(BN_bin2bn(buf, sizeof buf, nullptr), BN_free);
  if (!bn || !BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(x))) return utils::Error("serial: " + OpenSSLError());
  return utils::Status::Ok();
}

// Builds one extension from OpenSSL's configuration syntax, where a leading "critical," sets the
// critical flag. Values such as "hash" and "keyid" are computed from the certificates in ctx, so
// the subject's public key must be set before this is called.
utils::Status AddExt(X509* x, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, x, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) return utils::Error("extensão: " + OpenSSLError());
  // X509_add_ext stores a copy, so ext is freed here whether or not the call succeeded.
  int ok = X509_add_ext(x, ext, -1);
  X509_EXTENSION_free(ext);
  if (ok != 1) return utils::Error("extensão: " + OpenSSLError());
  return utils::Status::Ok();
}

utils::Status SetSubject(X509* x, const std::string& cn) {
  X509_NAME* name = X509_get_subject_name(x);
  auto add = [&](const char* field, const std::string& v) {
    // The -1 appends the entry at the end and the 0 starts a new name component, giving O first
    // and CN second. OpenSSL limits a CN to 64 characters, so a longer one ends in the subject
    // error.
    return X509_NAME_add_entry_by_txt(name, field, MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(v.data()),
                                      static_cast<int>(v.size()), -1, 0) == 1;
  };
  if (!add("O", "lumo-vpn cluster") || !add("CN", cn)) return utils::Error("subject: " + OpenSSLError());
  return utils::Status::Ok();
}

utils::Result<X509Ptr> NewTemplate(EVP_PKEY* key, const std::string& cn, long days) {
  X509Ptr x(X509_new());
  if (!x) return utils::Error(OpenSSLError());
  // The version field counts from zero: 2 means X.509 v3, which extensions require.
  X509_set_version(x.get(), 2);
  if (auto st = SetRandomSerial(x.get()); !st.ok()) return st.error();
  // Validity starts 60 s in the past, so a peer whose clock runs up to a minute behind does not
  // see the certificate as not yet valid. The end is counted in whole days from now.
  if (!X509_gmtime_adj(X509_getm_notBefore(x.get()), -60) ||
      !X509_time_adj_ex(X509_getm_notAfter(x.get()), static_cast<int>(days), 0, nullptr))
    return utils::Error("validade: " + OpenSSLError());
  if (X509_set_pubkey(x.get(), key) != 1) return utils::Error("pubkey: " + OpenSSLError());
  if (auto st = SetSubject(x.get(), cn); !st.ok()) return st.error();
  return x;
}

// The subjectAltName built from parts (never from a configuration string, so
// a node id cannot smuggle extra names in).
utils::Status AddSANs(X509* x, const std::vector<std::string>& dns, const std::vector<std::string>& ips) {
  GENERAL_NAMES* names = sk_GENERAL_NAME_new_null();
  if (!names) return utils::Error(OpenSSLError());
  // Frees the list with all entries pushed so far, so an error return needs no other cleanup than
  // the string not yet handed over.
  auto fail = [&](const std::string& why) {
    GENERAL_NAMES_free(names);
    return utils::Error("SAN: " + why);
  };
  for (const auto& d : dns) {
    ASN1_IA5STRING* s = ASN1_IA5STRING_new();
    if (!s || ASN1_STRING_set(s, d.data(), static_cast<int>(d.size())) != 1) {
      ASN1_IA5STRING_free(s);
      return fail(OpenSSLError());
    }
    GENERAL_NAME* gn = GENERAL_NAME_new();
    // set0 passes ownership of s to gn, and the push passes gn to names; neither may be freed
    // separately afterwards.
    GENERAL_NAME_set0_value(gn, GEN_DNS, s);
    sk_GENERAL_NAME_push(names, gn);
  }
  for (const auto& ip : ips) {
    unsigned char buf[16];
    int len = 0;
    // A subjectAltName address is stored as raw bytes in network order, 4 for IPv4 and 16 for
    // IPv6. Text that parses as neither is skipped without an error.
    if (inet_pton(AF_INET, ip.c_str(), buf) == 1) {
      len = 4;
    } else if (inet_pton(AF_INET6, ip.c_str(), buf) == 1) {
      len = 16;
    } else {
      continue;
    }
    ASN1_OCTET_STRING* os = ASN1_OCTET_STRING_new();
    if (!os || ASN1_OCTET_STRING_set(os, buf, len) != 1) {
      ASN1_OCTET_STRING_free(os);
      return fail(OpenSSLError());
    }
    GENERAL_NAME* gn = GENERAL_NAME_new();
    GENERAL_NAME_set0_value(gn, GEN_IPADD, os);
    sk_GENERAL_NAME_push(names, gn);
  }
  // The list is encoded into the certificate, so names remains ours to free. X509V3_ADD_DEFAULT
  // makes the call fail if a subjectAltName is already present.
  int ok = X509_add1_ext_i2d(x, NID_subject_alt_name, names, 0, X509V3_ADD_DEFAULT);
  GENERAL_NAMES_free(names);
  if (ok != 1) return utils::Error("SAN: " + OpenSSLError());
  return utils::Status::Ok();
}

}  // namespace

std::string OpenSSLError() { return utils::TakeOpenSSLError().value_or("erro OpenSSL"); }

// Text with no PEM header gets its own error before OpenSSL parses it. When several certificates
// follow one another, the first is returned.
utils::Result<X509Ptr> ParseCertPEM(const std::string& pem) {
  Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (pem.find("-----BEGIN ") == std::string::npos) return utils::Error("PEM decode falhou");
  X509Ptr x(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  if (!x) return utils::Error("parse cert: " + OpenSSLError());
  return x;
}

utils::Result<PKey> ParseKeyPEM(const std::string& pem) {
  if (pem.find("-----BEGIN ") == std::string::npos) return utils::Error("PEM decode falhou");
  // The BIO reads straight from pem without copying, so pem must outlive it.
  Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  PKey k(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  if (!k) return utils::Error(OpenSSLError());
  // PEM_read_bio_PrivateKey also accepts other key types such as RSA, hence this check. It looks
  // at the type and not at the curve.
  if (EVP_PKEY_get_base_id(k.get()) != EVP_PKEY_EC) return utils::Error("chave não é ECDSA");
  return k;
}

namespace {

// Signs the certificate with signer (an error names `what`) and returns it
// beside its own key, both in PEM.
utils::Result<KeyAndCert> SignAndEncode(X509* x, EVP_PKEY* signer, EVP_PKEY* key, const char* what) {
  // The signature covers the subject, validity, key and extensions, so all of them must be final
  // by now. X509_sign returns the signature's length, and 0 on failure.
  if (X509_sign(x, signer, EVP_sha256()) <= 0) return utils::Error(std::string(what) + OpenSSLError());
  auto cert = CertToPEM(x);
  if (!cert.ok()) return cert.error();
  auto kp = KeyToSEC1PEM(key);
  if (!kp.ok()) return kp.error();
  return KeyAndCert{*cert, *kp};
}

}  // namespace

utils::Result<KeyAndCert> GenerateCA() {
  auto key = NewP256Key();
  if (!key.ok()) return key.error();
  auto x = NewTemplate(key->get(), "cluster-ca", 7320);
  if (!x.ok()) return x.error();
  // Issuer equals subject and the CA's own key signs, which makes the certificate self-signed.
  X509_set_issuer_name(x->get(), X509_get_subject_name(x->get()));
  // The subject key identifier is what GenerateNodeCert later copies into a node's authority key
  // identifier; without it the "keyid" extension could not be built from this CA.
  for (auto [nid, v] : {std::pair{NID_basic_constraints, "critical,CA:TRUE"},
                        std::pair{NID_key_usage, "critical,keyCertSign,cRLSign"},
                        std::pair{NID_subject_key_identifier, "hash"}}) {
    if (auto st = AddExt(x->get(), x->get(), nid, v); !st.ok()) return st.error();
  }
  return SignAndEncode(x->get(), key->get(), key->get(), "assinar CA: ");
}

// The CA key and certificate must be a pair: issuer name and key identifier come from the
// certificate, the signature from the key. The node gets a fresh key at each call, and it is
// returned beside its certificate.
utils::Result<KeyAndCert> GenerateNodeCert(const std::string& ca_key_pem, const std::string& ca_cert_pem,
                                           const std::string& node_id, const std::vector<std::string>& addrs) {
  auto ca_key = ParseKeyPEM(ca_key_pem);
  if (!ca_key.ok()) return ca_key.error().Wrap("parse CA key: ");
  auto ca = ParseCertPEM(ca_cert_pem);
  if (!ca.ok()) return ca.error().Wrap("parse CA cert: ");
  auto key = NewP256Key();
  if (!key.ok()) return key.error();
  auto x = NewTemplate(key->get(), node_id, 732);
  if (!x.ok()) return x.error();
  X509_set_issuer_name(x->get(), X509_get_subject_name(ca->get()));
  // Both usages are listed because one certificate can then serve a node as TLS server and as TLS
  // client.
  for (auto [nid, v] : {std::pair{NID_key_usage, "critical,digitalSignature"},
                        std::pair{NID_ext_key_usage, "serverAuth,clientAuth"},
                        std::pair{NID_authority_key_identifier, "keyid"}}) {
    if (auto st = AddExt(x->get(), ca->get(), nid, v); !st.ok()) return st.error();
  }
  std::vector<std::string> ips{"127.0.0.1"};
  std::set<std::string> seen{"127.0.0.1"};
  for (const auto& a : addrs) {
    if (IsIPLiteral(a) && seen.insert(a).second) ips.push_back(a);
  }
  if (auto st = AddSANs(x->get(), {node_id, "localhost"}, ips); !st.ok()) return st.error();
  return SignAndEncode(x->get(), ca_key->get(), key->get(), "assinar: ");
}

utils::Status CheckKeyPEM(const std::string& key_pem) {
  auto k = ParseKeyPEM(key_pem);
  if (!k.ok()) return k.error();
  return utils::Status::Ok();
}

std::vector<std::string> CertIPs(X509* x) {
  std::vector<std::string> out;
  // Returns a decoded copy that must be freed, or null when the extension is absent or unreadable,
  // which yields an empty list.
  auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(x, NID_subject_alt_name, nullptr, nullptr));
  if (!names) return out;
  for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
    GENERAL_NAME* gn = sk_GENERAL_NAME_value(names, i);
    if (gn->type != GEN_IPADD) continue;
    const ASN1_OCTET_STRING* os = gn->d.iPAddress;
    char buf[INET6_ADDRSTRLEN] = {};
    int len = ASN1_STRING_length(os);
    const unsigned char* d = ASN1_STRING_get0_data(os);
    if (len == 4) {
      inet_ntop(AF_INET, d, buf, sizeof buf);
    } else if (len == 16) {
      // inet_ntop writes the canonical form, so an address given as "2001:DB8:0::1" comes back as
      // "2001:db8::1". Compare addresses with that in mind.
      inet_ntop(AF_INET6, d, buf, sizeof buf);
    } else {
      continue;
    }
    out.push_back(buf);
  }
  GENERAL_NAMES_free(names);
  return out;
}

std::string CertCN(X509* x) {
  X509_NAME* name = X509_get_subject_name(x);
  // The search begins after index -1, that is at the first entry, so the first CN counts if there
  // are several.
  int idx = X509_NAME_get_index_by_NID(name, NID_commonName, -1);
  if (idx < 0) return "";
  ASN1_STRING* s = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, idx));
  unsigned char* utf8 = nullptr;
  int len = ASN1_STRING_to_UTF8(&utf8, s);
  if (len < 0) return "";
  std::string out(reinterpret_cast<char*>(utf8), static_cast<size_t>(len));
  OPENSSL_free(utf8);
  return out;
}

// Hashes the binary DER form, so line breaks or extra text in the PEM do not change the
// fingerprint. An encoding failure gives an empty string, which callers should not take for a
// fingerprint.
std::string CertDERSHA256(X509* x) {
  unsigned char* der = nullptr;
  // With der null, i2d_X509 allocates the buffer and leaves der at its start, ready for
  // OPENSSL_free.
  int len = i2d_X509(x, &der);
  if (len <= 0) return "";
  std::string out = utils::Sha256Hex(std::string_view(reinterpret_cast<const char*>(der), static_cast<size_t>(len)));
  OPENSSL_free(der);
  return out;
}

utils::Result<std::vector<std::string>> CertIPAddresses(const std::string& cert_pem) {
  auto x = ParseCertPEM(cert_pem);
  if (!x.ok()) return x.error();
  return CertIPs(x->get());
}

utils::Result<std::string> CertCommonName(const std::string& cert_pem) {
  auto x = ParseCertPEM(cert_pem);
  if (!x.ok()) return x.error();
  return CertCN(x->get());
}

utils::Result<std::string> CertSHA256(const std::string& cert_pem) {
  auto x = ParseCertPEM(cert_pem);
  if (!x.ok()) return x.error();
  return CertDERSHA256(x->get());
}

}  // namespace cluster

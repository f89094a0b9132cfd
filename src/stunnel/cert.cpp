/*
 * Supplies the TLS server context and the certificate behind it. buildTLSConfig takes the
 * operator's files when both paths are set; otherwise GeneratedPair loads the stored pair and
 * calls generateAndSaveCert when a file is absent, the pair does not load or its end is near.
 * Generation makes a key, signs a certificate with it, writes both PEM files and reads them back
 * through LoadPair, so fresh and stored pairs pass the same checks. MakeContext then joins the
 * pair with protocol limits, ciphers and ALPN. Failures travel up as Result errors.
 */
#include "stunnel/cert.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include <openssl/bn.h>
#include <openssl/encoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include "internal/utils/clock_text.hpp"
#include "internal/utils/files.hpp"
#include "internal/utils/fd.hpp"
#include "internal/utils/format.hpp"
#include "internal/utils/log.hpp"
#include "internal/utils/openssl_error.hpp"
#include "internal/utils/ossl.hpp"

namespace stunnel {

namespace {

// The text of the oldest queued OpenSSL error (the queue is then cleared).
std::string OpenSSLError(const char* what) {
  auto text = utils::TakeOpenSSLError();
  // With nothing queued the label stands alone, so the message is never empty for a non-empty
  // label.
  return text ? std::string(what) + ": " + *text : std::string(what);
}

// Never prompt for a pass phrase: an encrypted key is simply unusable.
int NoPassword(char*, int, int, void*) { return -1; }

// IP address text to its binary form (4 bytes for IPv4 and IPv4-mapped IPv6).
std::optional<std::string> ParseIP(const std::string& text) {
  unsigned char buf[16];
  if (inet_pton(AF_INET, text.c_str(), buf) == 1) return std::string(reinterpret_cast<char*>(buf), 4);
  if (inet_pton(AF_INET6, text.c_str(), buf) == 1) {
    static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(buf, mapped, 12) == 0) return std::string(reinterpret_cast<char*>(buf) + 12, 4);
    return std::string(reinterpret_cast<char*>(buf), 16);
  }
  return std::nullopt;
}

// Adds one extension given in OpenSSL's configuration syntax.
bool AddExt(X509* cert, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The certificate is passed as both issuer and subject because it is self-signed. No
  // configuration database is attached, so value must be complete in itself and cannot refer to a
  // configuration section.
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) return false;
  // X509_add_ext stores a copy, so ext is freed here whether or not the call succeeds; -1 appends
  // it at the end.
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

// The subject alternative names of a generated certificate: DNS names (or
// "localhost"), then 127.0.0.1, ::1, the outgoing address and the extra IPs.
bool AddSubjectAltNames(X509* cert, const Config& cfg) {
  GENERAL_NAMES* names = sk_GENERAL_NAME_new_null();
  if (names == nullptr) return false;
  auto add_dns = [&](const std::string& dns) {
    GENERAL_NAME* gn = GENERAL_NAME_new();
    ASN1_IA5STRING* s = ASN1_IA5STRING_new();
    ASN1_STRING_set(s, dns.data(), static_cast<int>(dns.size()));
    // Ownership moves along the chain: gn takes s here, and the list takes gn below. The single
    // GENERAL_NAMES_free at the end therefore releases everything.
    GENERAL_NAME_set0_value(gn, GEN_DNS, s);
    sk_GENERAL_NAME_push(names, gn);
  };
  // raw is the binary form from ParseIP, 4 or 16 bytes; an IP entry in a certificate holds these
  // bytes, not the text.
  auto add_ip = [&](const std::string& raw) {
    GENERAL_NAME* gn = GENERAL_NAME_new();
    ASN1_OCTET_STRING* s = ASN1_OCTET_STRING_new();
    ASN1_OCTET_STRING_set(s, reinterpret_cast<const unsigned char*>(raw.data()),
                          static_cast<int>(raw.size()));
    GENERAL_NAME_set0_value(gn, GEN_IPADD, s);
    sk_GENERAL_NAME_push(names, gn);
  };
  bool any_dns = false;
  for (const auto& d : cfg.Domains) {
    if (d.empty()) continue;
    add_dns(d);
    any_dns = true;
  }
  // Empty strings do not count as names, so a list holding nothing else still gets "localhost".
  if (!any_dns) add_dns("localhost");
  add_ip(*ParseIP("127.0.0.1"));
  add_ip(*ParseIP("::1"));
  if (auto pub = detectPublicIP()) {
    if (auto raw = ParseIP(*pub)) add_ip(*raw);
  }
  for (const auto& ip : cfg.ExtraIPs) {
    if (auto raw = ParseIP(ip)) add_ip(*raw);
  }
  // The list is encoded into the certificate and stays owned by this function, hence the free
  // right after.
  bool ok = X509_add1_ext_i2d(cert, NID_subject_alt_name, names, 0, X509V3_ADD_DEFAULT) == 1;
  GENERAL_NAMES_free(names);
  return ok;
}

std::string DayMonthYear(std::time_t t) { return utils::FormatLocalTime(t, "%d/%m/%Y"); }

// Builds and signs the certificate for key; returns it, or an error text.
utils::Result<X509Ptr> MakeCertificate(const Config& cfg, EVP_PKEY* key, std::time_t notBefore) {
  X509Ptr cert(X509_new());
  // The version field counts from zero: 2 means X.509 v3, the version that allows the extensions
  // added below.
  if (!cert || X509_set_version(cert.get(), 2) != 1) return utils::Error("x509 alloc");

  // Serial: a random integer in [0, 2^128).
  BIGNUM* serial = BN_new();
  // The conversion writes straight into the certificate's own serial field, so the BIGNUM can go
  // right after it. BN_free accepts null, which covers a failed BN_new.
  bool serial_ok = serial != nullptr && BN_rand(serial, 128, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) == 1 &&
                   BN_to_ASN1_INTEGER(serial, X509_get_serialNumber(cert.get())) != nullptr;
  BN_free(serial);
  if (!serial_ok) return utils::Error("falha ao gerar serial: " + OpenSSLError("random"));

  // Both ends are computed from the same notBefore, so the span is CertValidDays whole days.
  if (ASN1_TIME_set(X509_getm_notBefore(cert.get()), notBefore) == nullptr ||
      ASN1_TIME_adj(X509_getm_notAfter(cert.get()), notBefore, cfg.CertValidDays, 0) == nullptr) {
    return utils::Error("falha ao criar certificado: " + OpenSSLError("validity"));
  }

  X509_NAME* name = X509_get_subject_name(cert.get());
  auto add_entry = [name](const char* field, const char* value) {
    return X509_NAME_add_entry_by_txt(name, field, MBSTRING_UTF8,
                                      reinterpret_cast<const unsigned char*>(value), -1, -1, 0) == 1;
  };
  // The chain stops at the first failing step. X509_sign has to stay last: the signature covers
  // the names, key and extensions, and a later change to them would invalidate it. The issuer is
  // set from the finished subject name, which makes the two equal as a self-signed certificate
  // needs.
  bool ok = add_entry("O", "LUMO-VPN Stunnel") && add_entry("CN", "lumo-vpn-stunnel") &&
            X509_set_issuer_name(cert.get(), name) == 1 && X509_set_pubkey(cert.get(), key) == 1 &&
            AddExt(cert.get(), NID_key_usage, "critical,digitalSignature,keyEncipherment") &&
            AddExt(cert.get(), NID_ext_key_usage, "serverAuth") &&
            AddExt(cert.get(), NID_basic_constraints, "critical,CA:FALSE") &&
            AddSubjectAltNames(cert.get(), cfg) && X509_sign(cert.get(), key, EVP_sha256()) > 0;
  if (!ok) return utils::Error("falha ao criar certificado: " + OpenSSLError("x509"));
  return cert;
}

utils::Result<std::string> CertPEM(X509* cert) {
  utils::Bio bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509(bio.get(), cert) != 1) return utils::Error(OpenSSLError("pem"));
  return utils::BioText(bio.get());
}

// The key in its SEC 1 form under the "EC PRIVATE KEY" label.
utils::Result<std::string> KeyPEM(EVP_PKEY* key) {
  OSSL_ENCODER_CTX* ectx =
      OSSL_ENCODER_CTX_new_for_pkey(key, EVP_PKEY_KEYPAIR, "PEM", "type-specific", nullptr);
  if (ectx == nullptr) return utils::Error(OpenSSLError("encoder"));
  unsigned char* data = nullptr;
  size_t len = 0;
  bool ok = OSSL_ENCODER_to_data(ectx, &data, &len) == 1;
  OSSL_ENCODER_CTX_free(ectx);
  if (!ok) return utils::Error(OpenSSLError("encode"));
  std::string out(reinterpret_cast<char*>(data), len);
  // The encoder's buffer holds the private key, so it is wiped before being freed; out already has
  // its own copy.
  OPENSSL_clear_free(data, len);
  return out;
}

// ALPN: the first of the server's protocols that the client offers; without
// a common protocol the handshake goes on without ALPN.
int SelectALPN(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
               unsigned int inlen, void*) {
  // ALPN wire form: a length byte before each name, in the server's order of preference. A client
  // offering http/1.1 and then h2 still gets h2. The size passed below drops the literal's closing
  // zero byte.
  static const unsigned char server_protos[] = "\x02h2\x08http/1.1";
  unsigned char* selected = nullptr;
  // Without a common protocol the call still sets selected to a fallback, so the return value
  // decides whether *out may be written.
  if (SSL_select_next_proto(&selected, outlen, server_protos, sizeof server_protos - 1, in,
                            inlen) != OPENSSL_NPN_NEGOTIATED) {
    return SSL_TLSEXT_ERR_NOACK;
  }
  *out = selected;
  return SSL_TLSEXT_ERR_OK;
}

// This list governs TLS 1.2 and lower; TLS 1.3 suites have a separate OpenSSL setting that is left
// alone. The generated P-256 key uses the ECDSA entries, while an operator's RSA pair needs the
// RSA ones.
constexpr const char* kTLS12Ciphers =
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-ECDSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-CHACHA20-POLY1305";

utils::Result<SSLCtxPtr> MakeContext(const Config& cfg, const CertPair& pair) {
  SSLCtxPtr ctx(SSL_CTX_new(TLS_server_method()));
  if (!ctx) return utils::Error(OpenSSLError("SSL_CTX_new"));
  // TLS13Only wins over MinTLSVersion: with it set and MinTLSVersion 0x0303, minimum and maximum
  // are both TLS 1.3.
  int min_version = cfg.TLS13Only ? TLS1_3_VERSION
                                  : (cfg.MinTLSVersion == 0 ? TLS1_2_VERSION : cfg.MinTLSVersion);
  // The certificate goes in first, so that OpenSSL can check the key against it. The context takes
  // its own references to both, and the caller's pair may be destroyed afterwards.
  if (SSL_CTX_use_certificate(ctx.get(), pair.cert.get()) != 1 ||
      SSL_CTX_use_PrivateKey(ctx.get(), pair.key.get()) != 1 ||
      SSL_CTX_set_min_proto_version(ctx.get(), min_version) != 1 ||
      SSL_CTX_set_max_proto_version(ctx.get(), TLS1_3_VERSION) != 1 ||
      SSL_CTX_set_cipher_list(ctx.get(), kTLS12Ciphers) != 1) {
    return utils::Error(OpenSSLError("tls settings"));
  }
  // Clients are not asked for a certificate.
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
  SSL_CTX_set_alpn_select_cb(ctx.get(), SelectALPN, nullptr);
  return ctx;
}

// The pair from CertDir: loaded, or generated when missing, unusable or
// expiring within 30 days.
utils::Result<CertPair> GeneratedPair(const Config& cfg) {
  std::string certPath = cfg.CertDir + "/" + kCertFileName;
  std::string keyPath = cfg.CertDir + "/" + kKeyFileName;
  // One absent file is enough to replace both, since a new key never fits the old certificate.
  if (!fileExists(certPath) || !fileExists(keyPath)) return generateAndSaveCert(cfg, certPath, keyPath);
  auto loaded = LoadPair(certPath, keyPath);
  if (!loaded.ok()) {
    utils::Log("[STUNNEL] Cert existente inválido, regenerando...");
    return generateAndSaveCert(cfg, certPath, keyPath);
  }
  // The start of a generated certificate is dated one day back, so a CertValidDays of 31 or less
  // already falls inside this window, and the next call makes a new pair.
  if (isCertExpiring(certPath, 30)) {
    utils::Log("[STUNNEL] Certificado expirando em <30 dias, regenerando...");
    return generateAndSaveCert(cfg, certPath, keyPath);
  }
  utils::Log("[STUNNEL] Certificado self-signed carregado");
  return loaded;
}

}  // namespace

utils::Result<CertPair> LoadPair(const std::string& certPath, const std::string& keyPath) {
  utils::Bio cbio(BIO_new_file(certPath.c_str(), "r"));
  if (!cbio) return utils::Error("open " + certPath + ": " + OpenSSLError("read"));
  X509Ptr cert(PEM_read_bio_X509(cbio.get(), nullptr, NoPassword, nullptr));
  if (!cert) return utils::Error("tls: failed to find any PEM data in certificate input");
  utils::Bio kbio(BIO_new_file(keyPath.c_str(), "r"));
  if (!kbio) return utils::Error("open " + keyPath + ": " + OpenSSLError("read"));
  PKeyPtr key(PEM_read_bio_PrivateKey(kbio.get(), nullptr, NoPassword, nullptr));
  if (!key) return utils::Error("tls: failed to find any PEM data in key input");
  if (X509_check_private_key(cert.get(), key.get()) != 1) {
    // Left in the queue, the mismatch would be its oldest entry and could turn up as the text of a
    // later, unrelated failure.
    ERR_clear_error();
    return utils::Error("tls: private key does not match public key");
  }
  return CertPair{std::move(cert), std::move(key)};
}

bool isCertExpiring(const std::string& path, int days) {
  utils::Bio bio(BIO_new_file(path.c_str(), "r"));
  // Each failure in this function counts as expiring, which leads GeneratedPair to regenerate
  // instead of serving a file it cannot judge.
  if (!bio) {
    ERR_clear_error();
    return true;
  }
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) {
    ERR_clear_error();
    return true;
  }
  const unsigned char* p = data;
  // d2i_X509 advances the pointer it is given; working on p keeps data at the start of the buffer
  // for the free below.
  X509Ptr cert(d2i_X509(nullptr, &p, len));
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(data);
  if (!cert) {
    ERR_clear_error();
    return true;
  }
  // For 30 days the limit lies 2592000 seconds ahead. The cast widens days before the
  // multiplication.
  std::time_t limit = std::time(nullptr) + static_cast<std::time_t>(days) * 24 * 3600;
  return X509_cmp_time(X509_get0_notAfter(cert.get()), &limit) < 0;
}

bool fileExists(const std::string& path) {
  struct stat st{};
  // stat follows symbolic links, so a link to a regular file counts. A failed stat, for whatever
  // reason, reads as "does not exist".
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

std::optional<std::string> detectPublicIP() {
  utils::UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return std::nullopt;
  sockaddr_in dst{};
  dst.sin_family = AF_INET;
  dst.sin_port = htons(53);
  inet_pton(AF_INET, "8.8.8.8", &dst.sin_addr);
  // Connecting a UDP socket sends no packet; it makes the kernel pick a route and a source
  // address, which getsockname then reads. Behind address translation this is the machine's
  // private address. With no route the connect fails and there is no result.
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&dst), sizeof dst) != 0) return std::nullopt;
  sockaddr_in local{};
  socklen_t len = sizeof local;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&local), &len) != 0) return std::nullopt;
  char text[INET_ADDRSTRLEN];
  if (inet_ntop(AF_INET, &local.sin_addr, text, sizeof text) == nullptr) return std::nullopt;
  return std::string(text);
}

std::string tlsVersionName(uint16_t version) {
  switch (version) {
    case 0x0301: return "1.0";
    case 0x0302: return "1.1";
    case 0x0303: return "1.2";
    case 0x0304: return "1.3";
    default: return utils::Format("0x%04x", version);
  }
}

utils::Result<CertPair> generateAndSaveCert(const Config& cfg, const std::string& certPath,
                                            const std::string& keyPath) {
  utils::Log("[STUNNEL] Gerando certificado self-signed...");
  PKeyPtr key(EVP_EC_gen("P-256"));
  if (!key) return utils::Error("falha ao gerar chave: " + OpenSSLError("ec"));

  // A client whose clock runs up to a day behind still finds the certificate valid. The end counts
  // from the same moment, so 3650 days leave 3649 from now.
  std::time_t notBefore = std::time(nullptr) - 24 * 3600;
  auto cert = MakeCertificate(cfg, key.get(), notBefore);
  // Up to this point nothing has been written, so a failure leaves the files on disk as they were.
  if (!cert.ok()) return cert.error();

  auto cert_pem = CertPEM(cert->get());
  if (!cert_pem.ok()) return cert_pem.error().Wrap("falha ao salvar cert: ");
  // The two files are replaced one after the other. A stop in between leaves a new certificate
  // beside an old or absent key, which GeneratedPair notices on its next run and answers with a
  // fresh pair.
  if (auto st = utils::WriteFileAtomically(certPath, *cert_pem); !st.ok()) {
    return st.error().Wrap("falha ao salvar cert: ");
  }
  auto key_pem = KeyPEM(key.get());
  if (!key_pem.ok()) return key_pem.error().Wrap("falha ao serializar chave: ");
  if (auto st = utils::WriteFileAtomically(keyPath, *key_pem); !st.ok()) {
    return st.error().Wrap("falha ao salvar chave: ");
  }
  // Repeats the certificate's own end-date arithmetic, for the log line.
  std::time_t notAfter = notBefore + static_cast<std::time_t>(cfg.CertValidDays) * 24 * 3600;
  utils::Logf("[STUNNEL] Certificado gerado: %s (válido até %s)", certPath.c_str(),
              DayMonthYear(notAfter).c_str());
  return LoadPair(certPath, keyPath);
}

utils::Result<SSLCtxPtr> buildTLSConfig(const Config& cfg) {
  utils::Result<CertPair> pair = utils::Error("");
  // With just one of the two paths set, the generated pair is used. When both are set and loading
  // fails, the error is returned; there is no fallback to a generated certificate.
  if (!cfg.CertFile.empty() && !cfg.KeyFile.empty()) {
    pair = LoadPair(cfg.CertFile, cfg.KeyFile);
    if (!pair.ok()) return pair.error().Wrap("falha ao carregar certificado: ");
    utils::Logf("[STUNNEL] Certificado carregado: %s", cfg.CertFile.c_str());
  } else {
    pair = GeneratedPair(cfg);
    if (!pair.ok()) return pair.error();
  }
  return MakeContext(cfg, *pair);
}

}  // namespace stunnel

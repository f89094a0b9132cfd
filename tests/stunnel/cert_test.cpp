#include "stunnel/cert.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "stunnel/server.hpp"
#include "stunnel/stunnel_helpers.hpp"
#include "support/process.hpp"

namespace stunnel {
namespace {

using stunneltest::Mode;
using stunneltest::X509Date;
using stunneltest::X509Text;
using testsupport::ReadFile;

class CertTest : public ::testing::Test {
 public:
  void SetUp() override {
    root_ = testsupport::TempDir("stunnel-cert");
    dir_ = root_ + "/etc/stunnel";
    cert_ = dir_ + "/stunnel.pem";
    key_ = dir_ + "/stunnel-key.pem";
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  Config Cfg() const {
    Config c;
    c.CertDir = dir_;
    ApplyDefaults(c);
    return c;
  }
  // Builds the TLS settings the way a start of the service does.
  void Build() {
    std::filesystem::create_directories(dir_);
    auto ctx = buildTLSConfig(Cfg());
    ASSERT_TRUE(ctx.ok()) << ctx.error().message;
  }
  std::string root_, dir_, cert_, key_;
};

TEST_F(CertTest, FirstStartCreatesDirectoryAndFiles) {
  auto srv = Server::NewServer(Cfg(), [](std::shared_ptr<TLSStream>, std::string) {});
  ASSERT_TRUE(srv.ok()) << srv.error().message;
  EXPECT_EQ(Mode(dir_), 0700u);
  EXPECT_EQ(Mode(cert_), 0600u);
  EXPECT_EQ(Mode(key_), 0600u);

  std::string key_pem = ReadFile(key_);
  EXPECT_EQ(key_pem.rfind("-----BEGIN EC PRIVATE KEY-----", 0), 0u) << key_pem;
  std::string cert_pem = ReadFile(cert_);
  EXPECT_EQ(cert_pem.rfind("-----BEGIN CERTIFICATE-----", 0), 0u);

  std::string text = X509Text(cert_);
  EXPECT_NE(text.find("Subject: O = LUMO-VPN Stunnel, CN = lumo-vpn-stunnel"), std::string::npos) << text;
  EXPECT_NE(text.find("Issuer: O = LUMO-VPN Stunnel, CN = lumo-vpn-stunnel"), std::string::npos);
  EXPECT_NE(text.find("ASN1 OID: prime256v1"), std::string::npos);
  EXPECT_NE(text.find("ecdsa-with-SHA256"), std::string::npos);
  EXPECT_NE(text.find("DNS:localhost, IP Address:127.0.0.1, IP Address:0:0:0:0:0:0:0:1"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("Digital Signature, Key Encipherment"), std::string::npos);
  EXPECT_NE(text.find("TLS Web Server Authentication"), std::string::npos);
  EXPECT_NE(text.find("CA:FALSE"), std::string::npos);

  std::time_t now = std::time(nullptr);
  std::time_t nb = X509Date(cert_, "startdate");
  std::time_t na = X509Date(cert_, "enddate");
  EXPECT_NEAR(static_cast<double>(nb), static_cast<double>(now - 86400), 60);
  EXPECT_EQ(na - nb, 3650LL * 86400);

  // The key pair on disk belongs together.
  EXPECT_TRUE(LoadPair(cert_, key_).ok());
}

TEST_F(CertTest, DomainsAndExtraIPs) {
  Config c = Cfg();
  c.Domains = {"", "vpn.example.com", "alt.example.com"};
  c.ExtraIPs = {"10.1.2.3", "not-an-ip", "2001:db8::7"};
  c.CertValidDays = 30;
  std::filesystem::create_directories(dir_);
  auto pair = generateAndSaveCert(c, cert_, key_);
  ASSERT_TRUE(pair.ok()) << pair.error().message;
  std::string text = X509Text(cert_);
  EXPECT_NE(text.find("DNS:vpn.example.com, DNS:alt.example.com, IP Address:127.0.0.1"), std::string::npos)
      << text;
  EXPECT_EQ(text.find("DNS:localhost"), std::string::npos);
  EXPECT_NE(text.find("IP Address:10.1.2.3"), std::string::npos);
  EXPECT_NE(text.find("IP Address:2001:DB8:0:0:0:0:0:7"), std::string::npos) << text;
  EXPECT_EQ(X509Date(cert_, "enddate") - X509Date(cert_, "startdate"), 30LL * 86400);
}

TEST_F(CertTest, ValidPairIsKeptAcrossStarts) {
  Build();
  std::string cert = ReadFile(cert_), key = ReadFile(key_);
  Build();
  EXPECT_EQ(ReadFile(cert_), cert);
  EXPECT_EQ(ReadFile(key_), key);
}

// Each case spoils the pair on disk in its own way; the next start must
// replace both files with a fresh, matching, long-lived pair (mode 0600).
TEST_F(CertTest, RenewalCases) {
  struct Case {
    const char* name;
    std::function<void(CertTest&)> spoil;
  };
  const Case cases[] = {
      {"certificate missing", [](CertTest& t) { std::filesystem::remove(t.cert_); }},
      {"key missing", [](CertTest& t) { std::filesystem::remove(t.key_); }},
      {"expiring in 10 days",
       [](CertTest& t) {
         Config c = t.Cfg();
         c.CertValidDays = 11;  // valid from yesterday: ends in 10 days
         ASSERT_TRUE(generateAndSaveCert(c, t.cert_, t.key_).ok());
       }},
      {"mismatched key",
       [](CertTest& t) {
         std::string other = t.root_ + "/other";
         std::filesystem::create_directories(other);
         ASSERT_TRUE(generateAndSaveCert(t.Cfg(), other + "/c.pem", other + "/k.pem").ok());
         std::filesystem::copy_file(other + "/k.pem", t.key_,
                                    std::filesystem::copy_options::overwrite_existing);
       }},
      {"garbage certificate", [](CertTest& t) { std::ofstream(t.cert_) << "not a certificate"; }},
      {"loose permissions",
       [](CertTest& t) {
         Config c = t.Cfg();
         c.CertValidDays = 5;
         ASSERT_TRUE(generateAndSaveCert(c, t.cert_, t.key_).ok());
         ::chmod(t.cert_.c_str(), 0644);
         ::chmod(t.key_.c_str(), 0644);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Build();
    c.spoil(*this);
    std::string before = ReadFile(cert_);
    Build();
    EXPECT_NE(ReadFile(cert_), before);
    EXPECT_TRUE(LoadPair(cert_, key_).ok());
    EXPECT_FALSE(isCertExpiring(cert_, 30));
    EXPECT_EQ(Mode(cert_), 0600u);
    EXPECT_EQ(Mode(key_), 0600u);
    // No temporary files are left behind.
    int files = 0;
    for (auto& e : std::filesystem::directory_iterator(dir_)) files += e.is_regular_file() ? 1 : 0;
    EXPECT_EQ(files, 2);
  }
}

TEST_F(CertTest, OperatorPairIsUsedOrRefused) {
  std::filesystem::create_directories(dir_);
  std::string own = root_ + "/own";
  std::filesystem::create_directories(own);
  ASSERT_TRUE(generateAndSaveCert(Cfg(), own + "/c.pem", own + "/k.pem").ok());
  Config c = Cfg();
  c.CertFile = own + "/c.pem";
  c.KeyFile = own + "/k.pem";
  EXPECT_TRUE(buildTLSConfig(c).ok());
  EXPECT_FALSE(std::filesystem::exists(cert_));  // nothing generated

  c.KeyFile = own + "/missing.pem";
  auto bad = buildTLSConfig(c);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message.rfind("falha ao carregar certificado: ", 0), 0u) << bad.error().message;
  EXPECT_FALSE(std::filesystem::exists(own + "/missing.pem"));  // never replaced
}

TEST_F(CertTest, IsCertExpiringTable) {
  std::filesystem::create_directories(dir_);
  Config c = Cfg();
  c.CertValidDays = 20;  // ends in 19 days
  ASSERT_TRUE(generateAndSaveCert(c, cert_, key_).ok());
  std::string junk = root_ + "/junk.pem";
  std::ofstream(junk) << "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n";
  std::string nopem = root_ + "/nopem.pem";
  std::ofstream(nopem) << "hello";
  struct Case {
    std::string path;
    int days;
    bool want;
  } cases[] = {
      {cert_, 18, false}, {cert_, 20, true}, {cert_, 30, true}, {root_ + "/missing", 1, true},
      {junk, 1, true},    {nopem, 1, true},  {key_, 1, true},  // first block is not a certificate
  };
  for (const auto& x : cases) EXPECT_EQ(isCertExpiring(x.path, x.days), x.want) << x.path << " " << x.days;
}

TEST(TLSVersionName, Table) {
  EXPECT_EQ(tlsVersionName(0x0301), "1.0");
  EXPECT_EQ(tlsVersionName(0x0302), "1.1");
  EXPECT_EQ(tlsVersionName(0x0303), "1.2");
  EXPECT_EQ(tlsVersionName(0x0304), "1.3");
  EXPECT_EQ(tlsVersionName(0x0300), "0x0300");
  EXPECT_EQ(tlsVersionName(0xfefd), "0xfefd");
}

TEST(FileExists, Table) {
  EXPECT_TRUE(fileExists("/etc/hostname") || fileExists("/etc/passwd"));
  EXPECT_FALSE(fileExists("/etc"));
  EXPECT_FALSE(fileExists("/nonexistent/file"));
}

}  // namespace
}  // namespace stunnel

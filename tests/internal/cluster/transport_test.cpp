// Certificates and the internal servers, checked with the openssl and curl
// command-line tools.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "cluster_helpers.hpp"
#include "internal/cluster/transport.hpp"
#include "support/process.hpp"
#include "support/sql.hpp"

namespace {

using namespace clustertest;
using cluster::Transport;

int Mode(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return -1;
  return st.st_mode & 0777;
}

std::string OpenSSLText(const std::string& pem_file) {
  return clustertest::Run({"openssl", "x509", "-in", pem_file, "-noout", "-text", "-nameopt", "RFC2253"}).out;
}

TEST(ClusterCerts, MasterLifecycleOnDiskAndInTheDatabase) {
  auto db = testsupport::MigratedDatabase();
  auto base = testsupport::TempDir("cluster-certs");
  std::string dir = base + "/etc/cluster/certs";
  auto pool = db->Pool();
  cluster::Timings t;
  std::string ca_first;
  {
    Transport tr(pool, dir, "m1", "127.0.0.2", 9443, t);
    ASSERT_FALSE(tr.Load(utils::Deadline::In(std::chrono::seconds(5))).ok());
    auto st = tr.InitAsMaster(utils::Deadline::In(std::chrono::seconds(5)));
    ASSERT_TRUE(st.ok()) << st.error().message;
    ca_first = tr.CACertPEM();
  }
  // Directory 0700 (and the parents it made), four files 0600.
  EXPECT_EQ(Mode(base + "/etc"), 0700);
  EXPECT_EQ(Mode(dir), 0700);
  for (const char* f : {"cluster-ca.crt", "cluster-ca.key", "cluster-node.crt", "cluster-node.key"})
    EXPECT_EQ(Mode(dir + "/" + f), 0600) << f;
  std::string key = testsupport::ReadFile(dir + "/cluster-node.key");
  EXPECT_EQ(key.rfind("-----BEGIN EC PRIVATE KEY-----", 0), 0u) << key;
  EXPECT_EQ(testsupport::ReadFile(dir + "/cluster-ca.key").rfind("-----BEGIN EC PRIVATE KEY-----", 0), 0u);
  EXPECT_NE(clustertest::Run({"openssl", "ec", "-in", dir + "/cluster-node.key", "-noout", "-text"}).out.find("P-256"),
            std::string::npos);
  // The row equals the files; it holds no CA key.
  for (auto [col, file] : {std::pair{"ca_cert_pem", "cluster-ca.crt"}, std::pair{"cert_pem", "cluster-node.crt"},
                           std::pair{"key_pem", "cluster-node.key"}}) {
    EXPECT_EQ(testsupport::Scalar(db->Name(), std::string("SELECT ") + col +
                                                  " FROM cluster_certs WHERE node_id = 'm1'"),
              testsupport::ReadFile(dir + "/" + file))
        << col;
  }
  // CA and server certificate fields.
  std::string ca = OpenSSLText(dir + "/cluster-ca.crt");
  EXPECT_NE(ca.find("Subject: CN=cluster-ca,O=lumo-vpn cluster"), std::string::npos) << ca;
  EXPECT_NE(ca.find("CA:TRUE"), std::string::npos);
  EXPECT_NE(ca.find("Certificate Sign, CRL Sign"), std::string::npos);
  std::string node = OpenSSLText(dir + "/cluster-node.crt");
  EXPECT_NE(node.find("Subject: CN=m1,O=lumo-vpn cluster"), std::string::npos) << node;
  EXPECT_NE(node.find("DNS:m1, DNS:localhost, IP Address:127.0.0.1, IP Address:127.0.0.2"), std::string::npos)
      << node;
  EXPECT_NE(node.find("TLS Web Server Authentication, TLS Web Client Authentication"), std::string::npos);
  auto verify = clustertest::Run({"openssl", "verify", "-CAfile", dir + "/cluster-ca.crt", dir + "/cluster-node.crt"});
  EXPECT_EQ(verify.rc, 0) << verify.out;

  std::string issued = testsupport::Scalar(db->Name(), "SELECT issued_at::text FROM cluster_certs");
  {
    // Second start: the files are loaded, the CA stays, the row is untouched.
    Transport tr(pool, dir, "m1", "127.0.0.2", 9443, t);
    ASSERT_TRUE(tr.Load(utils::Deadline::In(std::chrono::seconds(5))).ok());
    EXPECT_EQ(tr.CACertPEM(), ca_first);
    EXPECT_TRUE(tr.SignNodeCert("n1", {"127.0.0.5"}).ok());
    EXPECT_EQ(testsupport::Scalar(db->Name(), "SELECT issued_at::text FROM cluster_certs"), issued);
  }
  {
    // Lost files: written back from the row, without the CA key; no signing.
    std::filesystem::remove_all(dir);
    Transport tr(pool, dir, "m1", "127.0.0.2", 9443, t);
    auto st = tr.Load(utils::Deadline::In(std::chrono::seconds(5)));
    ASSERT_TRUE(st.ok()) << st.error().message;
    EXPECT_EQ(tr.CACertPEM(), ca_first);
    EXPECT_TRUE(std::filesystem::exists(dir + "/cluster-node.key"));
    EXPECT_FALSE(std::filesystem::exists(dir + "/cluster-ca.key"));
    auto s = tr.SignNodeCert("n1", {"127.0.0.5"});
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().message, "cluster/transport: CA key não disponível neste node");
  }
  {
    // A changed address is missing from the certificate.
    Transport tr(pool, dir, "m1", "127.0.0.3", 9443, t);
    auto st = tr.Load(utils::Deadline::In(std::chrono::seconds(5)));
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message, "cert não contém IP SAN para 127.0.0.3 (SANs: [127.0.0.1 127.0.0.2])");
    // A host name passes whatever the certificate holds.
    Transport named(pool, dir, "m1", "master.example", 9443, t);
    EXPECT_TRUE(named.Load(utils::Deadline::In(std::chrono::seconds(5))).ok());
  }
  {
    // No row for another id either.
    Transport tr(pool, base + "/other", "zz", "127.0.0.2", 9443, t);
    auto st = tr.Load(utils::Deadline::In(std::chrono::seconds(5)));
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message.rfind("cluster/transport: certs não encontrados no banco para node zz: ", 0), 0u);
  }
  std::filesystem::remove_all(base);
}

TEST(ClusterCerts, NodeCertificateKeepsOnlyAddressLiterals) {
  auto ca = cluster::GenerateCA();
  ASSERT_TRUE(ca.ok());
  auto n = cluster::GenerateNodeCert(ca->key_pem, ca->cert_pem, "n1",
                                     {"10.0.0.7", "not-an-ip", "127.0.0.1", "10.0.0.7", "::1"});
  ASSERT_TRUE(n.ok()) << n.error().message;
  auto ips = cluster::CertIPAddresses(n->cert_pem);
  ASSERT_TRUE(ips.ok());
  EXPECT_EQ(*ips, (std::vector<std::string>{"127.0.0.1", "10.0.0.7", "::1"}));
  EXPECT_EQ(*cluster::CertCommonName(n->cert_pem), "n1");
  EXPECT_FALSE(cluster::CertIPAddresses("garbage").ok());
  EXPECT_EQ(cluster::CertIPAddresses("garbage").error().message, "PEM decode falhou");
}

}  // namespace

/*
 * Holds one cluster server's certificate bundle and what is built from it: the TLS server, the
 * outgoing client and a plain health server beside them. Load, LoadFromDB, InitAsMaster and
 * InitAsNode each obtain a bundle their own way and pass it through Adopt, which checks it and
 * swaps bundle and client together under mu_. StartServer reads the adopted bundle, so one of them
 * must succeed first. The bundle is kept both in files and in a cluster_certs row, but the CA key
 * goes to the files alone.
 */
#include "internal/cluster/transport.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include <openssl/x509.h>

#include "internal/cluster/ossl.hpp"
#include "internal/utils/files.hpp"
#include "internal/utils/format.hpp"
#include "internal/utils/log.hpp"

namespace cluster {

namespace {

// Joins with single spaces inside brackets: {"a", "b"} gives "[a b]" and an empty list gives "[]".
std::string JoinList(const std::vector<std::string>& v) {
  std::string out = "[";
  for (size_t i = 0; i < v.size(); ++i) out += (i ? " " : "") + v[i];
  return out + "]";
}

}  // namespace

// Creates one prefix of the path per slash, parents first, and then checks what the full path
// really is. Parents made before a failure stay.
utils::Status MakeDirs(const std::string& dir) {
  if (dir.empty()) return utils::Error("mkdir: caminho vazio");
  std::string cur;
  size_t pos = 0;
  while (pos != std::string::npos) {
    // Searching from pos + 1 steps over a leading slash. For "/a/b" the prefixes are "/a" and
    // then, once find returns npos, the whole "/a/b", which also ends the loop.
    pos = dir.find('/', pos + 1);
    cur = dir.substr(0, pos);
    if (cur.empty()) continue;
    if (::mkdir(cur.c_str(), 0700) != 0 && errno != EEXIST)
      return utils::Error(utils::Format("mkdir %s: %s", cur.c_str(), std::strerror(errno)));
  }
  // mkdir reports EEXIST for a plain file too, so the loop alone does not prove that the last
  // component is a directory.
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return utils::Error(utils::Format("mkdir %s: not a directory", dir.c_str()));
  return utils::Status::Ok();
}

// Only stores settings; nothing listens until the Start methods. TLSServerOptions is filled by
// position, so these values must follow the order of its fields; the client timeout doubles as the
// deadline of each served request.
Transport::Transport(std::shared_ptr<database::Pool> db, std::string cert_dir, std::string node_id,
                     std::string node_ip, int port, Timings timings)
    : db_(std::move(db)),
      cert_dir_(std::move(cert_dir)),
      node_id_(std::move(node_id)),
      node_ip_(std::move(node_ip)),
      port_(port),
      timings_(timings),
      server_(TLSServerOptions{timings.server_header, timings.server_write, timings.server_idle, 16 * 1024, 1,
                               timings.client_timeout}) {}

Transport::~Transport() { Shutdown(); }

// Checks everything before touching any member, so a bundle that is refused leaves the previous
// bundle and client in use.
utils::Status Transport::Adopt(const CertBundle& b) {
  auto ca = ParseCertPEM(b.CACertPEM);
  if (!ca.ok()) return utils::Error("cluster/transport: CA cert inválido");
  auto cert = ParseCertPEM(b.NodeCertPEM);
  if (!cert.ok()) return cert.error().Wrap("cluster/transport: X509KeyPair: ");
  auto key = ParseKeyPEM(b.NodeKeyPEM);
  if (!key.ok()) return key.error().Wrap("cluster/transport: X509KeyPair: ");
  // Certificate and key can each parse and still belong to different pairs, for example when just
  // one of the two files was replaced.
  if (X509_check_private_key(cert->get(), key->get()) != 1)
    return utils::Error("cluster/transport: X509KeyPair: chave não corresponde ao certificado");
  // Built before the lock is taken, so callers of Bundle and GetClient do not wait for it.
  auto client = std::make_shared<Client>(b, timings_.client_timeout);
  std::lock_guard lock(mu_);
  bundle_ = b;
  has_bundle_ = true;
  client_ = std::move(client);
  return utils::Status::Ok();
}

utils::Result<CertBundle> Transport::LoadFromDisk() {
  CertBundle b;
  auto ca = utils::ReadWholeFile(cert_dir_ + "/cluster-ca.crt");
  if (!ca.ok()) return ca.error().Wrap("cluster/transport: ler CA cert: ");
  auto cert = utils::ReadWholeFile(cert_dir_ + "/cluster-node.crt");
  if (!cert.ok()) return cert.error().Wrap("cluster/transport: ler node cert: ");
  auto key = utils::ReadWholeFile(cert_dir_ + "/cluster-node.key");
  if (!key.ok()) return key.error().Wrap("cluster/transport: ler node key: ");
  b.CACertPEM = *ca;
  b.NodeCertPEM = *cert;
  b.NodeKeyPEM = *key;
  // A missing CA key is no error: a server set up by InitAsNode has none. The field then stays
  // empty and SignNodeCert refuses to sign.
  if (auto cakey = utils::ReadWholeFile(cert_dir_ + "/cluster-ca.key"); cakey.ok()) b.CAKeyPEM = *cakey;
  return b;
}

// Stops at the first file that fails, leaving those already written. An empty CA key is skipped
// rather than written as an empty file.
utils::Status Transport::SaveToDisk(const CertBundle& b) {
  std::vector<std::pair<const char*, const std::string*>> files = {{"cluster-ca.crt", &b.CACertPEM}};
  if (!b.CAKeyPEM.empty()) files.push_back({"cluster-ca.key", &b.CAKeyPEM});
  files.push_back({"cluster-node.crt", &b.NodeCertPEM});
  files.push_back({"cluster-node.key", &b.NodeKeyPEM});
  for (auto [name, text] : files) {
    if (auto st = utils::WriteFileAtomically(cert_dir_ + "/" + name, *text); !st.ok()) return st;
  }
  return utils::Status::Ok();
}

// The row has no CA key, so a bundle adopted from here can serve and connect but cannot sign
// certificates for other nodes.
utils::Status Transport::LoadFromDB(utils::Deadline d) {
  auto row = db_->Run(d, [&](pqxx::nontransaction& tx) -> std::optional<CertBundle> {
    auto r = tx.exec_params("SELECT ca_cert_pem, cert_pem, key_pem FROM cluster_certs WHERE node_id = $1", node_id_);
    if (r.empty()) return std::nullopt;
    CertBundle b;
    b.CACertPEM = r[0][0].c_str();
    b.NodeCertPEM = r[0][1].c_str();
    b.NodeKeyPEM = r[0][2].c_str();
    return b;
  });
  if (!row.ok() || !row->has_value()) {
    // A query that worked but found no row has no error text of its own, so one is supplied for
    // the shared message.
    std::string cause = row.ok() ? "sql: no rows in result set" : row.error().message;
    return utils::Error(
        utils::Format("cluster/transport: certs não encontrados no banco para node %s: %s", node_id_.c_str(),
                      cause.c_str()));
  }
  const CertBundle& b = **row;
  // The files are just a copy of the row here; failing to write them does not stop the bundle from
  // being adopted.
  if (MakeDirs(cert_dir_).ok()) (void)SaveToDisk(b);
  return Adopt(b);
}

utils::Status Transport::ValidateSANs() {
  CertBundle b;
  {
    std::lock_guard lock(mu_);
    if (!has_bundle_ || bundle_.NodeCertPEM.empty()) return utils::Error("bundle vazio");
    b = bundle_;
  }
  auto ips = CertIPAddresses(b.NodeCertPEM);
  if (!ips.ok()) return ips.error();
  // A host name cannot be compared with the certificate's IP addresses, so it passes unchecked.
  if (!IsIPLiteral(node_ip_)) return utils::Status::Ok();
  for (const auto& ip : *ips) {
    if (ip == node_ip_) return utils::Status::Ok();
  }
  return utils::Error(
      utils::Format("cert não contém IP SAN para %s (SANs: %s)", node_ip_.c_str(), JoinList(*ips).c_str()));
}

// The row is tried when the files cannot be read and also when they are read but Adopt refuses
// them. It is not tried after an address mismatch; that error goes back to the caller.
utils::Status Transport::Load(utils::Deadline d) {
  auto disk = LoadFromDisk();
  utils::Status st = disk.ok() ? Adopt(*disk) : utils::Status(disk.error());
  if (!st.ok()) {
    if (auto db = LoadFromDB(d); !db.ok()) return db;
  }
  if (auto v = ValidateSANs(); !v.ok()) {
    utils::Logf("[cluster/transport] cert inválido: %s — forçando regeneração", v.error().message.c_str());
    // Undoes the adoption in one locked step: Bundle returns empty texts again and GetClient
    // returns null, so StartServer refuses to run with this certificate.
    std::lock_guard lock(mu_);
    has_bundle_ = false;
    client_.reset();
    return v;
  }
  return utils::Status::Ok();
}

// Adopts last, after the row is stored. A failed file write is passed over, while a failed row
// write ends the call with the previous bundle still adopted.
utils::Status Transport::InitAsMaster(utils::Deadline d) {
  if (auto st = MakeDirs(cert_dir_); !st.ok()) return st.error().Wrap("cluster/transport: criar certDir: ");
  auto ca = GenerateCA();
  if (!ca.ok()) return ca.error().Wrap("cluster/transport: gerar CA: ");
  auto node = GenerateNodeCert(ca->key_pem, ca->cert_pem, node_id_, {node_ip_});
  if (!node.ok()) return node.error().Wrap("cluster/transport: gerar cert node: ");
  CertBundle b{ca->cert_pem, ca->key_pem, node->cert_pem, node->key_pem};
  (void)SaveToDisk(b);
  if (auto st = SaveCertsToDB(d, b); !st.ok()) return st.error().Wrap("cluster/transport: salvar certs no banco: ");
  return Adopt(b);
}

utils::Status Transport::InitAsNode(utils::Deadline d, const CertBundle& in) {
  CertBundle b = in;
  // Cleared on the copy before anything is saved, so the CA key reaches neither the files nor
  // memory even if the caller's bundle carries it.
  b.CAKeyPEM.clear();
  if (auto st = MakeDirs(cert_dir_); !st.ok()) return st.error().Wrap("cluster/transport: criar certDir: ");
  (void)SaveToDisk(b);
  if (auto st = SaveCertsToDB(d, b); !st.ok()) return st.error().Wrap("cluster/transport: salvar certs no banco: ");
  return Adopt(b);
}

// Works on a copy of the bundle and checks CA key and certificate separately first, so that the
// error says which of them is bad.
utils::Result<KeyAndCert> Transport::SignNodeCert(const std::string& node_id, const std::vector<std::string>& addrs) {
  CertBundle b = Bundle();
  if (b.CAKeyPEM.empty()) return utils::Error("cluster/transport: CA key não disponível neste node");
  if (auto st = CheckKeyPEM(b.CAKeyPEM); !st.ok()) return st.error().Wrap("cluster/transport: parse CA key: ");
  if (auto c = ParseCertPEM(b.CACertPEM); !c.ok()) return c.error().Wrap("cluster/transport: parse CA cert: ");
  return GenerateNodeCert(b.CAKeyPEM, b.CACertPEM, node_id, addrs);
}

// Returns a copy, with all texts empty when nothing is adopted; callers test the field they need
// instead of a flag.
CertBundle Transport::Bundle() const {
  std::lock_guard lock(mu_);
  return has_bundle_ ? bundle_ : CertBundle{};
}

std::string Transport::CACertPEM() const { return Bundle().CACertPEM; }

utils::Status Transport::SaveCertsToDB(utils::Deadline d, const CertBundle& b) { return SaveForNode(d, node_id_, b); }

utils::Status Transport::SaveNodeCertsToDB(utils::Deadline d, const std::string& node_id, const CertBundle& b) {
  return SaveForNode(d, node_id, b);
}

// Inserts or replaces the node's row, so repeated saves are fine. The stored expiry is 732 days
// from now, computed here and not read from the certificate.
utils::Status Transport::SaveForNode(utils::Deadline d, const std::string& node_id, const CertBundle& b) {
  std::string expires = FormatRFC3339(SysClock::now() + std::chrono::hours(24 * 732));
  return db_->Run(d, [&](pqxx::nontransaction& tx) {
    tx.exec_params(
        "INSERT INTO cluster_certs (node_id, ca_cert_pem, cert_pem, key_pem, expires_at) "
        "VALUES ($1, $2, $3, $4, $5::timestamptz) "
        "ON CONFLICT (node_id) DO UPDATE SET ca_cert_pem = EXCLUDED.ca_cert_pem, cert_pem = EXCLUDED.cert_pem, "
        "key_pem = EXCLUDED.key_pem, issued_at = now(), expires_at = EXCLUDED.expires_at",
        node_id, b.CACertPEM, b.NodeCertPEM, b.NodeKeyPEM, expires);
  });
}

void Transport::HandleFunc(const std::string& method, const std::string& path, httpx::Handler h, size_t limit) {
  server_.Handle(method, path, std::move(h), limit);
}

// The key is method, space, path, as in "GET /health", and must match the request exactly. Routes
// added after StartHealthServer do not reach the running server, which works on a copy.
void Transport::RegisterHealth(const std::string& method, const std::string& path, httpx::Handler h) {
  health_routes_.push_back({method + " " + path, std::move(h)});
}

utils::Status Transport::StartServer(bool send_ca) {
  CertBundle b = Bundle();
  if (b.NodeCertPEM.empty()) return utils::Error("cluster/transport: sem certificados");
  return server_.Listen(port_, b, send_ca);
}

utils::Status Transport::StartHealthServer() {
  auto routes = health_routes_;
  httpx::RouteHook hook = [routes](const httpx::Request& req) {
    for (const auto& [key, h] : routes) {
      if (key == req.method + " " + req.path) return httpx::Route{h, 64 * 1024};
    }
    return httpx::Route{[](httpx::Request&) { return httpx::Response::Text(404, "404 page not found"); }, 0};
  };
  httpx::ServerOptions opts;
  opts.read_timeout = timings_.server_header;
  opts.write_timeout = timings_.server_write;
  opts.idle_timeout = timings_.server_idle;
  opts.header_limit = 16 * 1024;
  opts.io_threads = 1;
  auto srv = std::make_unique<httpx::Server>(hook, opts);
  // The health port is derived, so with a cluster port of 7000 this listens on 7001. health_ is
  // set after success only; until then HealthPort gives 0.
  if (auto st = srv->Listen(utils::Format(":%d", port_ + 1)); !st.ok()) return st;
  health_ = std::move(srv);
  return utils::Status::Ok();
}

// The zero deadline gives the health server no time to finish open requests.
void Transport::Shutdown() {
  server_.Close();
  if (health_) (void)health_->Shutdown(utils::Deadline::In(std::chrono::seconds(0)));
}

int Transport::ServerPort() const { return server_.Port(); }
int Transport::HealthPort() const { return health_ ? health_->Port() : 0; }

// The shared pointer keeps a client alive for a caller that is still using it after Adopt or Load
// has replaced it.
std::shared_ptr<Client> Transport::GetClient() const {
  std::lock_guard lock(mu_);
  return client_;
}

}  // namespace cluster

#pragma once
// The transport of one cluster server: its certificate bundle (files in the
// certificate directory, a copy in cluster_certs), the internal mutual-TLS
// server on the cluster port, the plain health server on the next port and
// the mutual-TLS client for outgoing calls.
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "database/pool.hpp"
#include "internal/cluster/certs.hpp"
#include "internal/cluster/client.hpp"
#include "internal/cluster/model.hpp"
#include "internal/cluster/tls_server.hpp"
#include "internal/httpx/server.hpp"

namespace cluster {

class Transport {
 public:
  Transport(std::shared_ptr<database::Pool> db, std::string cert_dir, std::string node_id, std::string node_ip,
            int port, Timings timings);
  ~Transport();

  // Adopts the stored bundle (files, else the own cluster_certs row, whose
  // texts are written back to the files) and checks that the certificate
  // names the configured address.
  utils::Status Load(utils::Deadline d);
  utils::Status LoadFromDB(utils::Deadline d);
  // A new CA and own certificate, saved (files and row) and adopted.
  utils::Status InitAsMaster(utils::Deadline d);
  // Saves and adopts the bundle a join returned (no CA key).
  utils::Status InitAsNode(utils::Deadline d, const CertBundle& b);

  utils::Result<KeyAndCert> SignNodeCert(const std::string& node_id, const std::vector<std::string>& addrs);
  std::string CACertPEM() const;
  CertBundle Bundle() const;

  utils::Status SaveCertsToDB(utils::Deadline d, const CertBundle& b);
  utils::Status SaveNodeCertsToDB(utils::Deadline d, const std::string& node_id, const CertBundle& b);

  void HandleFunc(const std::string& method, const std::string& path, httpx::Handler h, size_t body_limit);
  void RegisterHealth(const std::string& method, const std::string& path, httpx::Handler h);

  // Listen on every address; they serve until Shutdown. send_ca: the TLS
  // server also sends the CA certificate (pinned joins).
  utils::Status StartServer(bool send_ca);
  utils::Status StartHealthServer();
  void Shutdown();
  int ServerPort() const;
  int HealthPort() const;

  // The client of the bundle adopted last (null before one is adopted).
  std::shared_ptr<Client> GetClient() const;

  const std::string& CertDir() const { return cert_dir_; }

 private:
  utils::Status Adopt(const CertBundle& b);  // buildTLS
  utils::Result<CertBundle> LoadFromDisk();
  utils::Status SaveToDisk(const CertBundle& b);
  utils::Status ValidateSANs();
  utils::Status SaveForNode(utils::Deadline d, const std::string& node_id, const CertBundle& b);

  std::shared_ptr<database::Pool> db_;
  std::string cert_dir_;
  std::string node_id_;
  std::string node_ip_;
  int port_;
  Timings timings_;
  mutable std::mutex mu_;
  bool has_bundle_ = false;
  CertBundle bundle_;
  std::shared_ptr<Client> client_;
  TLSServer server_;
  std::vector<std::pair<std::string, httpx::Handler>> health_routes_;
  std::unique_ptr<httpx::Server> health_;
};

// MakeDirs creates a directory and its missing parents with mode 0700.
utils::Status MakeDirs(const std::string& dir);

}  // namespace cluster

#pragma once
// Outgoing intra-cluster HTTPS calls (libcurl): the mutual-TLS client that
// presents this server's certificate and trusts only peers whose certificate
// chains to the cluster CA and names the peer's IP address, keeping
// connections alive per peer; and the join call, made before this server
// holds any certificate.
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/cluster/certs.hpp"
#include "internal/cluster/model.hpp"
#include "internal/utils/result.hpp"

namespace cluster {

struct HttpReply {
  int status = 0;
  std::string body;
};

class Client {
 public:
  Client(CertBundle bundle, Ms timeout);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Do sends one request to "https://" + addr + path with a JSON body (POST)
  // or none (GET), within the client's time limit (or a shorter one given).
  utils::Result<HttpReply> Do(const std::string& method, const std::string& addr, const std::string& path,
                              const std::string& body, std::optional<Ms> limit = std::nullopt);

  // Handshakes made so far (new connections), for the benchmark.
  long Handshakes() const;

 private:
  struct Handle;
  std::unique_ptr<Handle> Take(const std::string& addr);
  void Give(const std::string& addr, std::unique_ptr<Handle> h);

  CertBundle bundle_;
  Ms timeout_;
  mutable std::mutex mu_;
  std::map<std::string, std::vector<std::unique_ptr<Handle>>> idle_;
  long handshakes_ = 0;
};

// JoinPost posts the join request to the master at addr ("ip:port") without a
// client certificate. With an empty pin the master's certificate is not
// checked; otherwise the master must present a chain that ends in a CA whose
// DER SHA-256 (hex) is pin, and its certificate must name the address's IP.
utils::Result<HttpReply> JoinPost(const std::string& addr, const std::string& body, Ms timeout,
                                  const std::string& pin_sha256);

}  // namespace cluster

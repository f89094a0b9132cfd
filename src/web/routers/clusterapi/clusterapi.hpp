#pragma once
// The administrator's JSON API for the cluster: the state of the cluster and
// of this server, the node list, the metrics of all nodes, the replication
// event log, the pre-registration, change and removal of nodes, and the
// initialisation of this server as master or node.
//
// Routes that need a running cluster answer 503 without a manager (with the
// start's failure when this process tried to start one and failed); the
// others work on the database alone, so a cluster can be prepared before any
// server runs as master or node. The initialisation routes only write settings and
// then restart the service; the new role takes effect at the next start.
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "database/pool.hpp"
#include "internal/cluster/cluster.hpp"
#include "internal/httpx/answer.hpp"
#include "internal/httpx/http.hpp"
#include "web/routers/mux.hpp"

namespace clusterapi {

using httpx::Request;
using httpx::Response;

// The answer of the routes that need a cluster when none runs (503). When
// this process tried to start a cluster and failed, the answer also carries
// that failure's text under "falha_inicio".
inline constexpr char kNoCluster[] =
    "cluster não iniciado — use POST /api/cluster/init/master ou /init/node e reinicie o serviço";

struct Options {
  // Starts the service restart after an initialisation has been saved.
  std::function<void()> restart;
};

// The default restart: "systemctl restart lumo-vpn" two seconds later.
Options DefaultOptions();

class Handler : public std::enable_shared_from_this<Handler> {
 public:
  Handler(std::shared_ptr<database::Pool> db, cluster::StartOutcome cluster, Options opts);

  // Mounts the 17 routes, each as guard(method).
  void RegisterRoutes(routers::Mux& mux, const httpx::Middleware& guard);

  Response Status(Request& req);
  Response ListNodes(Request& req);
  Response AllMetrics(Request& req);
  Response ListEvents(Request& req);
  Response InitMaster(Request& req);
  Response InitNode(Request& req);
  Response AddNode(Request& req);
  Response RemoveNode(Request& req);
  Response SyncNode(Request& req);
  Response UpdateCarga(Request& req);
  Response UpdateNode(Request& req);

 private:
  // The 503 of a route that needs a cluster when none runs.
  Response NoCluster(Request& req) const;

  std::shared_ptr<database::Pool> db_;
  std::shared_ptr<cluster::Manager> mgr_;  // null when no cluster runs
  std::string start_failure_;              // why the start failed; empty when none did
  Options opts_;
};

// New builds the handler over what the cluster start left (no manager when
// no cluster runs). Cannot fail.
std::shared_ptr<Handler> New(std::shared_ptr<database::Pool> db, cluster::StartOutcome cluster,
                             Options opts = DefaultOptions());

// jsonOK: 200, "application/json; charset=utf-8", the value and a line break.
Response jsonOK(const nlohmann::json& value);
// The error format of the cluster routes (their route table's data):
// {"erro": message} and a line break (same content type).
const httpx::ErrorFormat& Erros();

}  // namespace clusterapi

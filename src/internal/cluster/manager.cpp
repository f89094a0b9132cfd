/*
 * Runs one cluster member, either the master that issues certificates or a node that joins it.
 * Start picks the role, gets certificates ready, puts the member's own row online, registers the
 * routes and then opens the servers and periodic tasks. Joins, heartbeats and database refreshes
 * feed one in-memory node table, which the election and the syncer read through callbacks. Stop
 * ends the tasks before it marks the own row offline.
 */
#include "internal/cluster/manager.hpp"

#include <unistd.h>

#include <openssl/crypto.h>

#include "internal/httpx/answer.hpp"
#include "internal/utils/address.hpp"
#include "internal/utils/format.hpp"
#include "internal/utils/log.hpp"
#include "internal/utils/paths.hpp"
#include "internal/utils/uuid.hpp"

namespace cluster {

using json = nlohmann::json;
using httpx::Response;

namespace {

constexpr size_t kSmallBody = 64 * 1024;

std::string HostName() {
  // The buffer starts zeroed and its last byte is held back, so the name ends in a NUL even when
  // gethostname cuts it short without writing one.
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

Response Plain(int status, const std::string& text) { return Response::Text(status, text); }

bool SameSecret(const std::string& a, const std::string& b) {
  // An empty configured secret matches nothing, so a master without cluster_secret turns every
  // join down. CRYPTO_memcmp reads the full length whatever the content, so its time does not tell
  // where the first difference lies. It takes one length for both buffers, which is why the sizes
  // are compared first.
  if (a.empty() || a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

json NodesJSON(const std::vector<NodeInfo>& nodes) {
  json arr = json::array();
  for (const auto& n : nodes) arr.push_back(ToJSON(n));
  return arr;
}

utils::Deadline Short() { return utils::Deadline::In(std::chrono::seconds(5)); }

// Whole seconds, rounded up.
template <class D>
long long ToSeconds(D d) {
  return std::chrono::ceil<std::chrono::seconds>(d).count();
}

}  // namespace

ClusterManager::ClusterManager(std::shared_ptr<database::Pool> db, Config cfg, EventHandler handler, Timings t)
    : db_(std::move(db)),
      cfg_(std::move(cfg)),
      t_(t),
      join_throttle_({t.join_max_failures, t.join_failure_window, t.join_lockout}) {
  // The defaults have to be filled in before the parts below are built, because their constructors
  // are given these values.
  if (cfg_.Port == 0) cfg_.Port = 9443;
  if (cfg_.NodeID.empty()) cfg_.NodeID = HostName();
  if (cfg_.CargaLimite < 1) cfg_.CargaLimite = 100;
  if (cfg_.CertDir.empty()) cfg_.CertDir = utils::EtcPath("cluster/certs");
  role_ = cfg_.Role;
  transport_ = std::make_unique<Transport>(db_, cfg_.CertDir, cfg_.NodeID, cfg_.IP, cfg_.Port, t_);
  mc_ = std::make_unique<MetricsCollector>(db_, cfg_.NodeID, cfg_.CargaLimite, t_);
  // Both callbacks look things up when called, not now, so the election and the syncer work with
  // members and certificates that arrive after construction. They hold a plain this, so they must
  // not be called once the manager is gone.
  auto nodes_fn = [this] { return Nodes(); };
  auto client_fn = [this] { return transport_->GetClient(); };
  election_ = std::make_unique<ElectionModule>(cfg_.NodeID, nodes_fn, client_fn, t_);
  election_->SetCallbacks([this] { OnBecomeLeader(); }, [this](const std::string& id) { OnNewLeader(id); });
  syncer_ = std::make_unique<Syncer>(db_, cfg_.NodeID, nodes_fn, client_fn, std::move(handler), t_);
}

ClusterManager::~ClusterManager() {
  // A manager whose Start failed is not stopped here: Start has already taken its row offline.
  if (started_) (void)Stop();
}

// --- state ------------------------------------------------------------------

void ClusterManager::SetRole(const NodeRole& r) {
  // Election callbacks change the role while LocalNode and SendHeartbeat may be reading it, so
  // reads and writes take the same lock.
  std::lock_guard lock(role_mu_);
  role_ = r;
}

NodeRole ClusterManager::Role() const {
  std::lock_guard lock(role_mu_);
  return role_;
}

bool ClusterManager::IsLeader() const { return election_->LeaderID() == cfg_.NodeID; }
std::string ClusterManager::LeaderID() const { return election_->LeaderID(); }
bool ClusterManager::IsOverloaded() { return Overloaded(mc_->Get()); }
NodeMetrics ClusterManager::LocalMetrics() { return mc_->Get(); }
std::vector<NodeInfo> ClusterManager::Nodes() const { return nodes_.All(); }

NodeInfo ClusterManager::LocalNode() {
  NodeInfo n;
  n.ID = cfg_.NodeID;
  n.IP = cfg_.IP;
  n.Port = cfg_.Port;
  n.Role = Role();
  if (n.Role.empty()) n.Role = kRoleNode;
  n.Status = kStatusOnline;
  n.CargaLimite = static_cast<int>(mc_->Get().CargaLimite);
  n.Version = cfg_.Version;
  n.Term = election_->Term();
  n.LastSeen = SysClock::now();
  return n;
}

ClusterStatus ClusterManager::Status() { return Summarize(Nodes(), AllMetrics(), LeaderID(), IsOverloaded()); }

// A failed query gives an empty list, just like an empty table, and callers cannot tell the two
// apart. BestNode then finds no candidate and Status summarizes without metrics.
std::vector<NodeMetrics> ClusterManager::AllMetrics() {
  auto r = db_->Run(utils::Deadline::In(std::chrono::seconds(3)), [](pqxx::nontransaction& tx) {
    std::vector<NodeMetrics> out;
    auto rows = tx.exec(
        "SELECT node_id, COALESCE(cpu_pct,0)::float8, COALESCE(ram_pct,0)::float8, usuarios_online, carga_limite, "
        "conexoes_hoje, quedas_hoje, criados_hoje, editados_hoje, deletados_hoje, criados_total, editados_total, "
        "deletados_total, extract(epoch FROM recorded_at)::float8 FROM cluster_metrics");
    for (const auto& row : rows) {
      NodeMetrics m;
      m.NodeID = row[0].c_str();
      m.CPUPct = row[1].as<double>();
      m.RAMPct = row[2].as<double>();
      // The pointers follow the column order of the SELECT, starting at index 3: i = 0 fills
      // UsuariosOnline from row[3] and i = 9 fills DeletadosTotal from row[12], which leaves
      // row[13] for the time. A column added to the query must be added here at the same position,
      // and the bound of 10 raised.
      int64_t* ints[] = {&m.UsuariosOnline, &m.CargaLimite,   &m.ConexoesHoje,  &m.QuedasHoje,
                         &m.CriadosHoje,    &m.EditadosHoje,  &m.DeletadosHoje, &m.CriadosTotal,
                         &m.EditadosTotal,  &m.DeletadosTotal};
      for (int i = 0; i < 10; ++i) *ints[i] = row[3 + i].as<int64_t>();
      m.RecordedAt = FromEpochSeconds(row[13].as<double>());
      out.push_back(std::move(m));
    }
    return out;
  });
  return r.ok() ? *r : std::vector<NodeMetrics>{};
}

// Picks the lowest LoadScore among nodes that are not offline and have a metrics row. The strict
// comparison keeps the earlier node on a tie: scores of 40, 25 and 25 give the second node.
// Without a candidate the result is a success holding an empty optional, so callers must check
// both layers.
utils::Result<std::optional<NodeInfo>> ClusterManager::BestNode() {
  auto metrics = AllMetrics();
  std::optional<NodeInfo> best;
  double best_score = 0;
  for (const auto& n : Nodes()) {
    if (n.Status == kStatusOffline) continue;
    for (const auto& m : metrics) {
      if (m.NodeID != n.ID) continue;
      double s = m.LoadScore();
      if (!best || s < best_score) {
        best = n;
        best_score = s;
      }
    }
  }
  return best;
}

utils::Status ClusterManager::PublishEvent(const SyncEvent& e) { return syncer_->Publish(e); }

// The database row comes first and the node table changes only if that worked. HandleJoin looks
// for this row: an id that was never added here or otherwise stored in cluster_nodes is answered
// with 403.
utils::Status ClusterManager::AddNode(utils::Deadline d, const NodeInfo& n) {
  auto st = db_->Run(d, [&](pqxx::nontransaction& tx) {
    tx.exec_params(
        "INSERT INTO cluster_nodes (node_id, ip, port, role, status, carga_limite, version, last_seen, joined_at) "
        "VALUES ($1, $2, $3, $4, 'offline', $5, $6, now(), now()) "
        "ON CONFLICT (node_id) DO UPDATE SET ip = EXCLUDED.ip, port = EXCLUDED.port, role = EXCLUDED.role, "
        "carga_limite = EXCLUDED.carga_limite, version = EXCLUDED.version, last_seen = now()",
        n.ID, n.IP, n.Port, n.Role, n.CargaLimite, n.Version);
  });
  if (!st.ok()) return st;
  NodeInfo copy = n;
  copy.Status = kStatusOffline;
  copy.JoinedAt = copy.LastSeen = SysClock::now();
  nodes_.Put(n.ID, copy);
  return utils::Status::Ok();
}

// Writes the own row as online before the listener is open. If a later step of the start fails,
// Start calls MarkSelfOffline to take that back.
utils::Status ClusterManager::UpsertLocalNode(const NodeRole& role) {
  return db_->Run(Short(), [&](pqxx::nontransaction& tx) {
    tx.exec_params(
        "INSERT INTO cluster_nodes (node_id, ip, port, role, status, carga_limite, version, term, last_seen) "
        "VALUES ($1, $2, $3, $4, 'online', $5, $6, $7, now()) "
        "ON CONFLICT (node_id) DO UPDATE SET ip = EXCLUDED.ip, port = EXCLUDED.port, role = EXCLUDED.role, "
        "status = 'online', carga_limite = EXCLUDED.carga_limite, version = EXCLUDED.version, "
        "term = EXCLUDED.term, last_seen = now()",
        cfg_.NodeID, cfg_.IP, cfg_.Port, role, cfg_.CargaLimite, cfg_.Version, election_->Term());
  });
}

// Winning an election changes role_ and the stored row, not cfg_.Role. The configured role goes on
// deciding whether RequireCert looks members up in the database.
void ClusterManager::OnBecomeLeader() {
  SetRole(kRoleMaster);
  (void)db_->Run(Short(), [&](pqxx::nontransaction& tx) {
    tx.exec_params("UPDATE cluster_nodes SET role = 'master' WHERE node_id = $1", cfg_.NodeID);
  });
}

void ClusterManager::OnNewLeader(const std::string& id) {
  // When the announced leader is this very node, the master role set by OnBecomeLeader must stay.
  if (id != cfg_.NodeID) SetRole(kRoleNode);
}

// --- start and stop -----------------------------------------------------------

utils::Status ClusterManager::Start(std::stop_token stop) {
  if (cfg_.IP.empty())
    return utils::Error("cluster: campo IP não configurado — defina 'cluster_ip' na tabela configuracoes ou via TUI");
  if (cfg_.Role != kRoleNode && cfg_.Role != kRoleMaster)
    return utils::Error("cluster: papel desconhecido: " + cfg_.Role);
  // Passes the caller's stop request on to stop_, the source whose token the periodic tasks and
  // modules watch. Stop uses the same source, so both ways of ending reach the same loops. It is
  // linked before any task exists.
  link_.emplace(stop, std::function<void()>([this] { stop_.request_stop(); }));
  auto st = cfg_.Role == kRoleMaster ? StartAsMaster() : StartAsNode();
  if (st.ok()) {
    started_ = true;
  } else {
    // A start that failed after the own row went online takes it back.
    MarkSelfOffline();
  }
  return st;
}

utils::Status ClusterManager::StartServers(const char* tag, bool send_ca) {
  // Without its TLS listener the server is no member: nobody can reach its
  // routes, so it must not announce itself online.
  if (auto st = transport_->StartServer(send_ca); !st.ok()) {
    utils::Logf("[cluster/%s] FALHA: servidor TLS não abriu a porta %d: %s", tag, cfg_.Port,
                st.error().message.c_str());
    return st.error().Wrap(utils::Format("cluster/%s: servidor TLS: ", tag));
  }
  // Unlike the TLS listener, a health server that does not open is merely logged: other members
  // reach this one through the TLS routes, so it can still take part.
  if (auto st = transport_->StartHealthServer(); !st.ok())
    utils::Logf("[cluster/%s] health server encerrado: %s", tag, st.error().message.c_str());
  utils::Logf("[cluster] health/metrics disponível em http://0.0.0.0:%d (sem mTLS)", cfg_.Port + 1);
  return utils::Status::Ok();
}

// The pause comes before the step, so the first run happens one period after the start. Each loop
// is a single task and its step never overlaps itself, but a slow step pushes the next one back: a
// 10 s period with a 2 s step runs about every 12 s. The loop ends when SleepFor returns false.
void ClusterManager::Every(Ms period, std::function<void()> step) {
  tasks_.Spawn([this, period, step = std::move(step)] {
    auto st = stop_.get_token();
    while (SleepFor(st, period)) step();
  });
}

utils::Status ClusterManager::StartAsMaster() {
  utils::Logf("[cluster] iniciando como MASTER node=%s addr=%s:%d", cfg_.NodeID.c_str(), cfg_.IP.c_str(), cfg_.Port);
  if (auto st = transport_->Load(Short()); !st.ok()) {
    utils::Logf("[cluster/master] nenhum cert encontrado — gerando CA e cert: %s", st.error().message.c_str());
    if (auto init = transport_->InitAsMaster(Short()); !init.ok())
      return init.error().Wrap("cluster/master: init certs: ");
  }
  if (auto st = UpsertLocalNode(kRoleMaster); !st.ok()) return st;
  for (const auto& ip : cfg_.PeerIPs) {
    NodeInfo p;
    // Nothing but the address of a configured peer is known here, so it serves as the id too. The
    // entry starts offline, which keeps BestNode from choosing it.
    p.ID = p.IP = ip;
    p.Port = cfg_.Port;
    p.Status = kStatusOffline;
    nodes_.Put(ip, p);
  }
  // The master takes itself as leader at term 0 before the servers open, so that the first join
  // and heartbeat replies can already name a leader.
  election_->Adopt(cfg_.NodeID, 0);
  if (!ValidarSecret(cfg_.Secret).ok())
    utils::Logf("[cluster/master] aviso: cluster_secret com menos de %zu caracteres — defina um mais longo",
                kSecretMinimo);
  // Routes are registered before StartRole opens the listeners, so a request that comes in at once
  // finds its handler.
  RegisterInternalRoutes();
  // This is the value to set as cluster_master_ca_sha256 on a node, where JoinMaster compares it
  // with the CA it receives.
  if (auto fp = CertSHA256(transport_->CACertPEM()); fp.ok()) utils::Logf("[cluster] CA sha256=%s", fp->c_str());
  if (auto st = StartRole("master", true, t_.sweep_period, [this] { MarkStaleNodesOffline(); }); !st.ok()) return st;
  utils::Log("[cluster] MASTER online ✓");
  return utils::Status::Ok();
}

// What both roles start once their own set-up is done: the cluster servers,
// metrics, sync and election, then the role's own periodic step beside the
// node-table refresh and the event clean-up. Nothing starts when the TLS
// listener fails.
utils::Status ClusterManager::StartRole(const char* tag, bool master, Ms own_period, std::function<void()> own_step) {
  if (auto st = StartServers(tag, master); !st.ok()) return st;
  // One token goes to all the modules, so a single request on stop_ reaches them together with the
  // periodic tasks.
  auto token = stop_.get_token();
  mc_->Start(token);
  syncer_->Start(token);
  election_->Start(token, master);
  Every(own_period, std::move(own_step));
  Every(t_.refresh_period, [this] { RefreshNodesFromDB(); });
  Every(t_.cleanup_period, [this] {
    (void)db_->Run(Short(), [](pqxx::nontransaction& tx) { tx.exec("SELECT public.fn_cluster_cleanup()"); });
  });
  return utils::Status::Ok();
}

utils::Status ClusterManager::StartAsNode() {
  utils::Logf("[cluster] iniciando como NODE node=%s master=%s", cfg_.NodeID.c_str(), cfg_.MasterAddr.c_str());
  // The join is tried only when no local certificates load. A node that has them must not join
  // again, since the master answers a second join under a registered id with 409.
  if (auto st = transport_->Load(Short()); !st.ok()) {
    utils::Logf("[cluster/node] sem certs locais (%s) — fazendo join no master", st.error().message.c_str());
    if (auto j = JoinMaster(); !j.ok()) return j.error().Wrap("cluster/node: join master: ");
  }
  if (auto st = UpsertLocalNode(kRoleNode); !st.ok()) return st;
  RegisterInternalRoutes();
  if (auto st = StartRole("node", false, t_.node_heartbeat, [this] { SendHeartbeat(); }); !st.ok()) return st;
  utils::Log("[cluster] NODE online ✓");
  return utils::Status::Ok();
}

// The stop request goes out first so that sleeping loops wake and end, then the servers and
// modules are shut down, and Wait holds until the spawned tasks have returned. A second call does
// nothing, so the destructor may follow an explicit Stop.
utils::Status ClusterManager::Stop() {
  if (stopped_) return utils::Status::Ok();
  stopped_ = true;
  utils::Logf("[cluster] desligando node %s...", cfg_.NodeID.c_str());
  stop_.request_stop();
  transport_->Shutdown();
  election_->Stop();
  syncer_->Stop();
  mc_->Stop();
  tasks_.Wait();
  // This has to come after Wait: a heartbeat step still running would write status 'online' over
  // it.
  MarkSelfOffline();
  return utils::Status::Ok();
}

// The update has its own time limit and its result is dropped, so an unreachable database cannot
// hold up the shutdown for longer than stop_update allows or make it fail.
void ClusterManager::MarkSelfOffline() {
  (void)db_->Run(utils::Deadline::In(t_.stop_update), [&](pqxx::nontransaction& tx) {
    tx.exec_params("UPDATE cluster_nodes SET status = 'offline' WHERE node_id = $1", cfg_.NodeID);
  });
}

// --- routes -------------------------------------------------------------------

httpx::Handler ClusterManager::RequireCert(httpx::Handler h) {
  // The returned handler runs h only for a peer with a client certificate and answers 401
  // otherwise. On the master a failed lookup counts as a refusal, so during a database outage
  // members get 403 there until it answers again.
  return [this, h = std::move(h)](httpx::Request& req) -> Response {
    auto cn = PeerCN(req);
    if (!cn) return Plain(401, "client certificate required");
    // The master knows every member: a certificate whose node was removed
    // from cluster_nodes no longer gets in. Nodes hold no rows of their peers.
    if (cfg_.Role == kRoleMaster) {
      auto exists = db_->Run(req.deadline.Within(std::chrono::seconds(5)), [&](pqxx::nontransaction& tx) {
        return tx.exec_params("SELECT EXISTS (SELECT 1 FROM cluster_nodes WHERE node_id = $1)", *cn)[0][0].as<bool>();
      });
      if (!exists.ok() || !*exists) return Plain(403, "node não autorizado");
    }
    return h(req);
  };
}

void ClusterManager::RegisterInternalRoutes() {
  auto& tr = *transport_;
  tr.HandleFunc("POST", "/internal/cluster/election",
                RequireCert([this](httpx::Request& r) { return election_->HandleElection(r); }), kSmallBody);
  tr.HandleFunc("POST", "/internal/cluster/sync",
                RequireCert([this](httpx::Request& r) { return syncer_->HandleSync(r); }), kSyncBodyLimit);
  tr.HandleFunc("POST", "/internal/cluster/heartbeat",
                RequireCert([this](httpx::Request& r) { return HandleHeartbeat(r); }), kSmallBody);
  tr.HandleFunc("GET", "/internal/cluster/metrics",
                RequireCert([this](httpx::Request& r) { return HandleMetrics(r); }), kSmallBody);
  // The one TLS route without RequireCert, because a joining node has no certificate yet.
  // HandleJoin does its own checks with the throttle, the secret and the registration lookup.
  tr.HandleFunc("POST", "/internal/cluster/join", [this](httpx::Request& r) { return HandleJoin(r); }, kSmallBody);
  tr.RegisterHealth("GET", "/health", [this](httpx::Request& r) { return HandleHealth(r); });
  tr.RegisterHealth("GET", "/internal/cluster/metrics", [this](httpx::Request& r) { return HandleMetrics(r); });
}

Response ClusterManager::HandleHealth(httpx::Request&) {
  // ordered_json writes keys in the order they are inserted, so moving these lines changes the
  // response text.
  nlohmann::ordered_json j;
  j["leader_id"] = LeaderID();
  j["node_id"] = cfg_.NodeID;
  j["role"] = cfg_.Role;
  j["status"] = "ok";
  j["term"] = election_->Term();
  j["ts"] = FormatRFC3339Seconds(SysClock::now());
  return Response::Json(200, j.dump());
}

Response ClusterManager::HandleMetrics(httpx::Request&) { return Response::Json(200, ToJSON(mc_->Get()).dump()); }

Response ClusterManager::HandleHeartbeat(httpx::Request& req) {
  auto body = req.Body();
  if (!body.ok()) return Plain(400, "bad request");
  auto j = json::parse(*body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return Plain(400, "bad request");
  std::string node_id, role;
  int64_t term = 0;
  NodeMetrics m;
  // Absent or null fields keep their defaults: an empty id, term 0 and default metrics. A field of
  // the wrong type throws and ends in a 400, and nothing has been stored by then.
  try {
    if (j.contains("node_id") && !j["node_id"].is_null()) node_id = j.at("node_id").get<std::string>();
    if (j.contains("role") && !j["role"].is_null()) role = j.at("role").get<std::string>();
    if (j.contains("term") && !j["term"].is_null()) {
      // Without this check get would quietly truncate a fraction, turning a term of 3.7 into 3.
      if (!j["term"].is_number_integer()) return Plain(400, "bad request");
      term = j["term"].get<int64_t>();
    }
  } catch (const std::exception&) {
    return Plain(400, "bad request");
  }
  if (j.contains("metrics") && !j["metrics"].is_null()) {
    auto mm = NodeMetricsFromJSON(j["metrics"]);
    if (!mm.ok()) return Plain(400, "bad request");
    m = *mm;
  }
  // The id in the body must be the one the certificate was issued for, otherwise one member could
  // report state in the name of another.
  if (auto cn = PeerCN(req); cn && *cn != node_id) return Plain(403, "node não autorizado");
  nodes_.Update(node_id, [&](NodeInfo& n) {
    n.Status = kStatusOnline;
    n.Term = term;
  });
  (void)db_->Run(req.deadline.Within(std::chrono::seconds(5)), [&](pqxx::nontransaction& tx) {
    // A plain UPDATE touches nothing when the id has no row, so a heartbeat cannot bring back a
    // member that was removed from cluster_nodes. The result is dropped, and the sender gets its
    // reply even if the write failed.
    tx.exec_params(
        "UPDATE cluster_nodes SET status = 'online', last_seen = now(), term = $2, usuarios_online = $3, "
        "cpu_pct = round($4::numeric, 2), ram_pct = round($5::numeric, 2) WHERE node_id = $1",
        node_id, term, m.UsuariosOnline, ClampPct(m.CPUPct), ClampPct(m.RAMPct));
  });
  json reply{{"leader_id", LeaderID()}, {"term", election_->Term()}, {"nodes", NodesJSON(Nodes())}};
  return Response::Json(200, reply.dump());
}

// The checks run from cheap to costly: throttle, JSON shape, field lengths, secret, then the
// database. Until a certificate is signed, the only state a refused join changes is the failure
// count of its address. Keep new checks above SignNodeCert so that a refused node never receives a
// key.
Response ClusterManager::HandleJoin(httpx::Request& req) {
  // An address that sent too many wrong secrets is refused before anything
  // is read or compared.
  if (auto wait = join_throttle_.Blocked(utils::AddressKey(req.remote_ip)); wait > wait.zero()) {
    auto r = Plain(429, "muitas tentativas de join: aguarde");
    // The wait is rounded up, so 61.2 s left is sent as 62 and a client that obeys it does not
    // return too early.
    r.headers.Set("Retry-After", std::to_string(std::max<long long>(1, ToSeconds(wait))));
    return r;
  }
  auto body = req.Body();
  if (!body.ok()) return Plain(400, "bad request");
  auto j = json::parse(*body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return Plain(400, "bad request");
  NodeInfo node;
  bool sync_users = false;
  std::string secret;
  if (j.contains("node") && !j["node"].is_null()) {
    auto n = NodeInfoFromJSON(j["node"]);
    if (!n.ok()) return Plain(400, "bad request");
    node = *n;
  }
  if (j.contains("sync_users") && !j["sync_users"].is_null()) {
    if (!j["sync_users"].is_boolean()) return Plain(400, "bad request");
    sync_users = j["sync_users"].get<bool>();
  }
  if (j.contains("secret") && !j["secret"].is_null()) {
    if (!j["secret"].is_string()) return Plain(400, "bad request");
    secret = j["secret"].get<std::string>();
  }
  // Lengths are counted in bytes. They are checked ahead of the secret, so a request with an
  // oversized field gets 400 and does not count towards a lockout.
  if (node.ID.size() > 64 || node.IP.size() > 45 || node.Version.size() > 20) return Plain(400, "bad request");
  if (!SameSecret(cfg_.Secret, secret)) {
    // The key must be built exactly as for Blocked above, or the failures would be counted under
    // one entry and looked up under another. Failed returns true just for the attempt that starts
    // a lockout, so the log gets one line per lockout: with a limit of 5 the fifth wrong secret
    // logs and still gets 401, and the sixth gets 429.
    if (join_throttle_.Failed(utils::AddressKey(req.remote_ip)))
      utils::Logf("[cluster/join] secret inválido repetido de %s — join recusado por %llds",
                  utils::Quote(utils::CutForLog(req.remote_ip)).c_str(), static_cast<long long>(ToSeconds(t_.join_lockout)));
    return Plain(401, "secret token inválido");
  }
  // The master's own row exists since UpsertLocalNode, so the registration check below would
  // accept this id. A certificate under it would let the joining node act in the master's name.
  if (node.ID == cfg_.NodeID) return Plain(403, "node não autorizado: o id é o do próprio master");
  auto known = db_->Run(req.deadline.Within(std::chrono::seconds(5)), [&](pqxx::nontransaction& tx) {
    auto r = tx.exec_params(
        "SELECT EXISTS (SELECT 1 FROM cluster_nodes WHERE node_id = $1), "
        "EXISTS (SELECT 1 FROM cluster_certs WHERE node_id = $1)",
        node.ID);
    return std::pair{r[0][0].as<bool>(), r[0][1].as<bool>()};
  });
  // A registration the database could not be asked about is no refusal:
  // the node tries again.
  if (!known.ok()) {
    utils::Logf("[cluster/join] banco indisponível ao conferir o node %s: %s", utils::Quote(node.ID).c_str(),
                utils::CutForLog(known.error().message).c_str());
    // An error that carries no known kind of trouble is reported as unreachable. The status is 503
    // either way, and just the text differs.
    auto what = database::TroubleOf(known.error()).value_or(utils::Trouble::kUnreachable);
    return Plain(503, what == utils::Trouble::kTimeout ? httpx::kTroubleTimeout : httpx::kTroubleUnreachable);
  }
  if (!known->first)
    return Plain(403, "node não autorizado: adicione o node no painel (Adicionar Node) antes de inicializá-lo");
  // A certificate was already issued under this id: a second join would hand
  // out another key for a member that exists. Removing the node in the panel
  // deletes its certificate row and allows a new join.
  if (known->second) return Plain(409, "node já registrado no cluster: remova-o no painel antes de um novo join");
  auto signed_cert = transport_->SignNodeCert(node.ID, {node.IP});
  if (!signed_cert.ok()) return Plain(500, signed_cert.error().message);
  CertBundle nb{transport_->CACertPEM(), "", signed_cert->cert_pem, signed_cert->key_pem};
  if (auto st = transport_->SaveNodeCertsToDB(Short(), node.ID, nb); !st.ok())
    utils::Logf("[cluster/join] aviso: falha ao salvar cert de %s no banco: %s", utils::CutForLog(node.ID).c_str(),
                st.error().message.c_str());
  NodeInfo entry = node;
  entry.Status = kStatusOnline;
  entry.JoinedAt = SysClock::now();
  // Stored before the reply is built, so the node list sent back already contains the new member
  // as online.
  nodes_.Put(node.ID, entry);
  (void)db_->Run(Short(), [&](pqxx::nontransaction& tx) {
    // The lookup above found a row for this id, so the conflict branch is the usual path. It
    // refreshes address and status and leaves role, load limit, version and term as stored. The
    // insert half covers a row deleted in between.
    tx.exec_params(
        "INSERT INTO cluster_nodes (node_id, ip, port, role, status, carga_limite, version, term, last_seen) "
        "VALUES ($1, $2, $3, 'node', 'online', $4, $5, $6, now()) "
        "ON CONFLICT (node_id) DO UPDATE SET ip = EXCLUDED.ip, port = EXCLUDED.port, status = 'online', "
        "last_seen = now()",
        node.ID, node.IP, node.Port, node.CargaLimite, node.Version, election_->Term());
  });
  // The copy has to run beside the request: the node opens its server after it has this reply, so
  // pushing users from here would wait for a node that is itself waiting. The task gets its own
  // copies of id and address because node is gone once the handler returns.
  if (sync_users && !stop_.stop_requested()) {
    std::string id = node.ID, addr = node.Addr();
    tasks_.Spawn([this, id, addr] { SyncAllUsers(id, addr); });
  }
  auto nodes = Nodes();
  bool has_self = false;
  for (const auto& n : nodes) has_self = has_self || n.ID == cfg_.NodeID;
  // The new node finds its heartbeat target by looking the leader up in this list, so the master
  // adds itself when the table does not hold it yet.
  if (!has_self) nodes.push_back(LocalNode());
  json reply{{"leader_id", LeaderID()},
             {"term", election_->Term()},
             {"nodes", NodesJSON(nodes)},
             {"ca_cert", nb.CACertPEM},
             {"node_cert", nb.NodeCertPEM},
             {"node_key", nb.NodeKeyPEM}};
  utils::Logf("[cluster] novo node registrado: %s (%s)", utils::CutForLog(node.ID).c_str(),
              utils::CutForLog(node.IP).c_str());
  return Response::Json(200, reply.dump());
}

// --- membership loops -----------------------------------------------------------

utils::Status ClusterManager::JoinMaster() {
  // The reply is decoded in full and its CA compared with the configured fingerprint before
  // anything is stored, so a bad reply leaves the certificates, the node table and the election as
  // they were.
  json body{{"node", ToJSON(LocalNode())}, {"sync_users", cfg_.SyncUsuariosOnJoin}, {"secret", cfg_.Secret}};
  if (cfg_.MasterCASHA256.empty())
    utils::Log("[cluster/node] aviso: join sem verificar o certificado do master (defina cluster_master_ca_sha256)");
  auto r = JoinPost(cfg_.MasterAddr, body.dump(), t_.join_timeout, cfg_.MasterCASHA256);
  if (!r.ok()) return r.error().Wrap("POST join: ");
  if (r->status != 200) return utils::Error(utils::Format("master retornou %d", r->status));
  auto j = json::parse(r->body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return utils::Error("decode JoinResponse: JSON inválido");
  CertBundle b;
  std::string leader;
  int64_t term = 0;
  std::vector<NodeInfo> nodes;
  try {
    // value() supplies the default for a missing key but throws when the key holds another type,
    // which the catch below turns into a decode error.
    b.CACertPEM = j.value("ca_cert", "");
    b.NodeCertPEM = j.value("node_cert", "");
    b.NodeKeyPEM = j.value("node_key", "");
    leader = j.value("leader_id", "");
    term = j.value("term", int64_t{0});
    if (j.contains("nodes") && j["nodes"].is_array()) {
      for (const auto& nj : j["nodes"]) {
        auto n = NodeInfoFromJSON(nj);
        if (!n.ok()) return n.error().Wrap("decode JoinResponse: ");
        nodes.push_back(*n);
      }
    }
  } catch (const std::exception& e) {
    return utils::Error(std::string("decode JoinResponse: ") + e.what());
  }
  // JoinPost was given the same fingerprint for the connection. This check covers the CA inside
  // the reply, the one this node will keep using. The configured value is lowercased, so a
  // fingerprint typed in capitals still matches.
  if (!cfg_.MasterCASHA256.empty()) {
    auto fp = CertSHA256(b.CACertPEM);
    if (!fp.ok() || *fp != utils::ToLower(cfg_.MasterCASHA256))
      return utils::Error("init certs: CA recebido não confere com cluster_master_ca_sha256");
  }
  // Certificates come first: if they cannot be set up, the join fails before peers or a leader
  // have been recorded.
  if (auto st = transport_->InitAsNode(Short(), b); !st.ok()) return st.error().Wrap("init certs: ");
  for (const auto& n : nodes) nodes_.Put(n.ID, n);
  election_->Adopt(leader, term);
  return utils::Status::Ok();
}

// Reports to the current leader and takes the member list from its reply. Nothing is sent without
// a known leader, an entry for it in the node table and a client. A call that got no answer
// returns before the own row is updated, so last_seen does not advance while the leader is out of
// reach.
void ClusterManager::SendHeartbeat() {
  std::string leader = LeaderID();
  if (leader.empty()) return;
  auto target = nodes_.Find(leader);
  if (!target) return;
  json m = ToJSON(mc_->Get());
  std::string role = Role();
  if (role.empty()) role = kRoleNode;
  json payload{{"node_id", cfg_.NodeID}, {"term", election_->Term()}, {"role", role}, {"metrics", m}};
  auto c = transport_->GetClient();
  if (!c) return;
  auto r = c->Do("POST", target->Addr(), "/internal/cluster/heartbeat", payload.dump());
  if (!r.ok()) {
    utils::Logf("[cluster] heartbeat para leader %s falhou: %s", utils::CutForLog(leader).c_str(),
                r.error().message.c_str());
    return;
  }
  // The other members as the leader sees them: with separate databases
  // nothing else tells a node about members that joined after it, or that
  // they came online, and an election among nodes that do not know each
  // other can go on forever.
  if (r->status == 200) {
    auto reply = json::parse(r->body, nullptr, false);
    if (reply.is_object() && reply.contains("nodes") && reply["nodes"].is_array()) {
      for (const auto& nj : reply["nodes"]) {
        auto n = NodeInfoFromJSON(nj);
        // The leader's view of this node is skipped so that it does not replace the local entry.
        // An entry that does not parse is passed over and the rest of the list is still used.
        if (n.ok() && !n->ID.empty() && n->ID != cfg_.NodeID) nodes_.Put(n->ID, *n);
      }
    }
  }
  (void)db_->Run(Short(), [&](pqxx::nontransaction& tx) {
    tx.exec_params("UPDATE cluster_nodes SET last_seen = now(), status = 'online' WHERE node_id = $1", cfg_.NodeID);
  });
}

void ClusterManager::MarkStaleNodesOffline() {
  auto r = db_->Run(Short(), [&](pqxx::nontransaction& tx) {
    std::vector<std::string> ids;
    // One statement both changes the rows and returns them. Rows already offline do not match, so
    // each member is logged once per outage. With a cutoff of 30000 ms, a row last seen 31 s ago
    // goes offline and one seen 29 s ago stays. The own row is left out because the master runs no
    // SendHeartbeat step to keep it fresh.
    auto rows = tx.exec_params(
        "UPDATE cluster_nodes SET status = 'offline' "
        "WHERE last_seen < now() - ($1::float8 * interval '1 millisecond') AND node_id <> $2 AND status = 'online' "
        "RETURNING node_id",
        static_cast<double>(t_.sweep_cutoff.count()), cfg_.NodeID);
    for (const auto& row : rows) ids.push_back(row[0].c_str());
    return ids;
  });
  if (!r.ok()) return;
  for (const auto& id : *r) {
    utils::Logf("[cluster] node %s marcado como offline (timeout heartbeat)", utils::CutForLog(id).c_str());
    nodes_.Update(id, [](NodeInfo& n) { n.Status = kStatusOffline; });
  }
}

// Rows are laid over the node table and no entry is removed, so peers that a node learned from the
// leader's replies stay even if its own database has no row for them. When the query fails, the
// table keeps its last content.
void ClusterManager::RefreshNodesFromDB() {
  auto r = db_->Run(Short(), [](pqxx::nontransaction& tx) {
    std::vector<NodeInfo> out;
    auto rows = tx.exec(
        "SELECT node_id, ip, port, role, status, carga_limite, COALESCE(version, ''), COALESCE(term, 0), "
        "extract(epoch FROM joined_at)::float8, COALESCE(extract(epoch FROM last_seen)::float8, 0) "
        "FROM cluster_nodes");
    for (const auto& row : rows) {
      NodeInfo n;
      n.ID = row[0].c_str();
      n.IP = row[1].c_str();
      n.Port = row[2].as<int>();
      n.Role = row[3].c_str();
      n.Status = row[4].c_str();
      n.CargaLimite = row[5].as<int>();
      n.Version = row[6].c_str();
      n.Term = row[7].as<int64_t>();
      n.JoinedAt = FromEpochSeconds(row[8].as<double>());
      n.LastSeen = FromEpochSeconds(row[9].as<double>());
      out.push_back(std::move(n));
    }
    return out;
  });
  if (!r.ok()) return;
  for (const auto& n : *r) nodes_.Put(n.ID, n);
}

void ClusterManager::SyncAllUsers(const std::string& node_id, const std::string& addr) {
  // One time budget covers the query and the pushing of all batches, retries included. It is not
  // renewed for each batch.
  auto deadline = utils::Deadline::In(t_.user_copy_budget);
  auto stop = stop_.get_token();
  auto rows = db_->Run(deadline, [](pqxx::nontransaction& tx) {
    return tx.exec(
        "SELECT id::text, nome, usuario, COALESCE(email, ''), senha_hash, perfil::text, ativo FROM usuarios "
        "WHERE deletado_em IS NULL ORDER BY criado_em ASC");
  });
  if (!rows.ok()) {
    utils::Logf("[cluster] syncAllUsers query: %s", rows.error().message.c_str());
    return;
  }
  std::vector<SyncEvent> events;
  for (const auto& row : *rows) {
    // A row whose conversion throws is left out, and the remaining users are still copied.
    try {
      SyncEvent e;
      e.ID = utils::NewUUIDOrClock();
      e.Type = "criado";
      e.Entity = "usuario";
      e.EntityID = row[0].c_str();
      e.Payload = json{{"nome", row[1].c_str()},  {"usuario", row[2].c_str()},    {"email", row[3].c_str()},
                       {"senha_hash", row[4].c_str()}, {"perfil", row[5].c_str()}, {"ativo", row[6].as<bool>()}};
      e.OriginNode = cfg_.NodeID;
      e.Timestamp = SysClock::now();
      events.push_back(std::move(e));
    } catch (const std::exception&) {
    }
  }
  if (events.empty()) return;
  for (size_t off = 0; off < events.size(); off += kUserCopyBatch) {
    // The end is capped at the list size so the last batch may be short: with 450 events and a
    // batch size of 200, the batches hold 200, 200 and 50.
    std::vector<SyncEvent> batch(events.begin() + static_cast<long>(off),
                                 events.begin() + static_cast<long>(std::min(events.size(), off + kUserCopyBatch)));
    // The node opens its server only after it has processed the join reply:
    // try again each second until it listens or the copy's time is up.
    for (;;) {
      auto c = transport_->GetClient();
      utils::Status st = c ? PushBatch(*c, addr, batch, cfg_.NodeID) : utils::Status(utils::Error("sem cliente"));
      // An error whose text starts with "peer retornou" means the node did answer, so waiting for
      // it to listen is pointless. Other errors, a missing client among them, are retried. This
      // depends on the wording PushBatch uses, so the two must change together.
      bool transport_failure = !st.ok() && st.error().message.rfind("peer retornou", 0) != 0;
      if (!transport_failure) break;
      // Gives up when less than one pause is left, for example 0.4 s with a pause of 1 s, or when
      // a stop cuts the pause short. Batches already accepted stay with the node, and the later
      // ones are not sent.
      if (deadline.Remaining() < t_.user_copy_retry || !SleepFor(stop, t_.user_copy_retry)) {
        utils::Logf("[cluster] syncAllUsers push: %s", st.error().message.c_str());
        return;
      }
    }
  }
  utils::Logf("[cluster] sincronizados %zu usuários para node %s", events.size(),
              utils::CutForLog(node_id).c_str());
}

// Hands out a manager only once it is running. If Start fails, the caller gets its error and the
// manager is destroyed on return. The timings are scaled as a whole by one factor from the
// environment, which keeps their proportions.
utils::Result<std::shared_ptr<ClusterManager>> StartFromSettings(std::shared_ptr<database::Pool> db, Config cfg,
                                                                 std::stop_token stop) {
  auto handler = DefaultEventHandler(db);
  auto m = std::make_shared<ClusterManager>(db, std::move(cfg), handler, Timings{}.Scaled(TimeScaleFromEnv()));
  if (auto st = m->Start(stop); !st.ok()) return st.error();
  return m;
}

}  // namespace cluster

/*
 * Administers the cluster over JSON routes: it shows nodes, metrics and events, stores the
 * settings that make this server a master or a node, and edits the node records. The init routes
 * need no running manager: they write rows to configuracoes and then ask for a service restart.
 * Other routes read from the manager, from the cluster tables, or, for the node list, from
 * whichever is available. Bodies pass through Decode and Body, where a handler reads its members
 * first and tests ok() once before using them. Handlers validate before they write, so a refused
 * request changes nothing.
 */
#include "web/routers/clusterapi/clusterapi.hpp"

#include <cctype>
#include <cstdint>
#include <ctime>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "internal/cluster/certs.hpp"
#include "internal/cluster/join_guard.hpp"
#include "internal/cluster/model.hpp"
#include "internal/utils/format.hpp"
#include "internal/utils/json_text.hpp"
#include "internal/utils/restart.hpp"
#include "internal/utils/rfc3339.hpp"

namespace clusterapi {

namespace {

using json = nlohmann::json;

constexpr char kPayloadInvalido[] = "payload inválido";
constexpr char kCargaInvalida[] = "carga_limite inválido";
constexpr char kPortaInvalida[] = "porta inválida";
constexpr char kIDObrigatorio[] = "id do node obrigatório";
// Replaces a port below 1 in InitNode, AddNode and UpdateNode; 0 is also what Body::Int gives for
// an absent member.
constexpr int kDefaultPort = 9443;
// Replaces a carga_limite below 1 in InitNode and AddNode. UpdateCarga has no default and refuses
// such a value.
constexpr int kDefaultCarga = 100;
// ListEvents returns at most this many, newest first.
constexpr int kMaxEvents = 50;

// Column widths of cluster_nodes (characters).
constexpr size_t kNodeIDMax = 64, kIPMax = 45, kRoleMax = 10, kVersionMax = 20;

// A decoded JSON object body read strictly: a member of the wrong type marks
// the body bad; absent and null members read as their zero value; unknown
// members are ignored.
class Body {
 public:
  // An empty result can mean absent, null, an empty text or a wrong type; ok() singles out the
  // last.
  std::string Text(const char* key) {
    const json* m = Member(key);
    if (m == nullptr) return "";
    if (!m->is_string()) return Bad("");
    return m->get<std::string>();
  }
  // Accepts whole numbers in the 32-bit signed range, so later casts to int lose nothing.
  // 2147483647 passes, while 2147483648, 1.5 and "5" mark the body bad.
  int64_t Int(const char* key) {
    const json* m = Member(key);
    if (m == nullptr) return 0;
    // This test must come first: nlohmann stores non-negative numbers as unsigned, and
    // is_number_integer is true for those too. Reading a huge unsigned value as int64_t could turn
    // it negative.
    if (m->is_number_unsigned()) {
      auto v = m->get<uint64_t>();
      if (v <= static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) return static_cast<int64_t>(v);
      return Bad(0);
    }
    // Only negative numbers from the parser get this far, so just the lower bound needs a test.
    // Smaller ones, fractions and other types fall through to Bad.
    if (m->is_number_integer()) {
      auto v = m->get<int64_t>();
      if (v >= std::numeric_limits<int32_t>::min()) return v;
    }
    return Bad(0);
  }
  // Does not convert: 1 or "true" marks the body bad, and an absent member reads as false.
  bool Bool(const char* key) {
    const json* m = Member(key);
    if (m == nullptr) return false;
    if (!m->is_boolean()) return Bad(false);
    return m->get<bool>();
  }
  // Has meaning only after the members have been read, since each reader may clear it. A handler
  // therefore reads all it needs and then asks once.
  bool ok() const { return ok_; }

  // Must be an object, because Member calls find on it and dereferences the result; Decode makes
  // sure of that before it hands the Body out.
  json value;

 private:
  // Folds absent and null into one nullptr, so the readers give both the same zero value. The
  // pointer leads into value and is valid while value is unchanged.
  const json* Member(const char* key) const {
    auto it = value.find(key);
    if (it == value.end() || it->is_null()) return nullptr;
    return &*it;
  }
  // Records the failure and passes v through, so a reader can mark the body and return its zero
  // value in one statement.
  template <class T>
  T Bad(T v) {
    ok_ = false;
    return v;
  }
  bool ok_ = true;
};

// The outcome of reading a body: the body, or the refusal to answer.
struct Decoded {
  // Exactly one of the two is set. Handlers return the refusal first, and can then dereference
  // body without a test.
  std::optional<Body> body;
  std::optional<Response> refusal;
};

// Reads and parses the body. bad_text is the refusal for a body that cannot be used, which lets
// UpdateCarga name its own field where the others say "payload inválido".
Decoded Decode(Request& req, const char* bad_text) {
  auto raw = req.Body();
  if (!raw.ok()) {
    // The size limit is recognised by the words "too large" in the error's message, so a change of
    // that wording would turn this answer into the general one.
    if (raw.error().message.find("too large") != std::string::npos)
      return {std::nullopt, httpx::Fail(req, utils::Error::TooLarge("payload muito grande"))};
    return {std::nullopt, httpx::Fail(req, utils::Error::Invalid(bad_text))};
  }
  Body b;
  // Parses without exceptions: bad JSON, including an empty body, comes back as a discarded value
  // and is refused below.
  b.value = json::parse(*raw, nullptr, false);
  if (b.value.is_discarded() || !b.value.is_object()) {
    return {std::nullopt, httpx::Fail(req, utils::Error::Invalid(bad_text))};
  }
  return {std::move(b), std::nullopt};
}

// Characters of a UTF-8 text (as PostgreSQL counts them for varchar(n)).
size_t Chars(const std::string& s) {
  // Counts the bytes that start a character, skipping continuation bytes of the form 10xxxxxx.
  // "ção" has 5 bytes, of which 2 are continuations, and counts as 3, so an accented name is not
  // refused before it fills its column.
  size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

// Zero passes because it stands for "not given"; the callers that need a real port replace it with
// kDefaultPort.
bool ValidPort(int64_t p) { return p >= 0 && p <= 65535; }

// Accepts both letter cases; InitNode lowers the text before it stores it.
bool IsHex64(const std::string& s) {
  if (s.size() != 64) return false;
  for (char c : s)
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

std::string NowRFC3339() {
  return utils::FormatRFC3339(std::chrono::system_clock::now(), utils::kRFC3339UTC);
}

// One settings row written by an initialisation.
struct Setting {
  // value goes in as text whatever its kind; type names the kind and is cast to tipo_config by the
  // statement.
  std::string key, value, type, description;
};

// Inserts every row; an existing key gets only its valor and atualizado_em.
template <class Tx>
void WriteSettings(Tx& tx, const std::vector<Setting>& rows) {
  // Builds one INSERT for all the rows, so they are stored together or not at all, even when tx is
  // a nontransaction. rows must not be empty, or the SQL ends without a VALUES entry. Keys must
  // not repeat, since PostgreSQL refuses to update the same row twice in one ON CONFLICT
  // statement.
  std::string sql = "INSERT INTO configuracoes (chave, valor, tipo, descricao) VALUES ";
  std::vector<std::string> params;
  int n = 0;
  for (const auto& r : rows) {
    if (n > 0) sql += ", ";
    // Each row takes four placeholders: the first uses $1 to $4 and the second, with n at 4, uses
    // $5 to $8. The order here must match the insert into params below.
    sql += "($" + std::to_string(n + 1) + ", $" + std::to_string(n + 2) + ", $" + std::to_string(n + 3) +
           "::tipo_config, $" + std::to_string(n + 4) + ")";
    params.insert(params.end(), {r.key, r.value, r.type, r.description});
    n += 4;
  }
  sql += " ON CONFLICT (chave) DO UPDATE SET valor = EXCLUDED.valor, atualizado_em = now()";
  tx.exec_params(sql, pqxx::prepare::make_dynamic_params(params));
}

const char* BoolText(bool b) { return b ? "true" : "false"; }

// A TIMESTAMPTZ read as epoch seconds (NULL stays null).
json TimeJSON(const pqxx::field& f) {
  // Without this test as<double>() would throw on NULL, for instance for a last_seen that was not
  // set.
  if (f.is_null()) return nullptr;
  return cluster::FormatRFC3339(cluster::FromEpochSeconds(f.as<double>()));
}

}  // namespace

Response jsonOK(const json& value) {
  return Response::Json(200, utils::EncodeJSON(value) + "\n", "application/json; charset=utf-8");
}

// Given to the mux with each route, so failures there share the "erro" format. The static lives as
// long as the program, which keeps the reference valid.
const httpx::ErrorFormat& Erros() {
  static const httpx::ErrorFormat f{"erro", "application/json; charset=utf-8", true, false, true, "erro interno"};
  return f;
}

Options DefaultOptions() {
  Options o;
  // The delay lets the handler return its answer before the service goes down. Callers may pass
  // Options with another restart action, or with none.
  o.restart = [] { utils::RestartServiceAfter(std::chrono::seconds(2)); };
  return o;
}

// Takes the start outcome apart: the manager may be null, and the failure text then says why.
// NoCluster and the handlers rely on these two members.
Handler::Handler(std::shared_ptr<database::Pool> db, cluster::StartOutcome cluster, Options opts)
    : db_(std::move(db)),
      mgr_(std::move(cluster.manager)),
      start_failure_(std::move(cluster.failure)),
      opts_(std::move(opts)) {}

// Creates the Handler under a shared_ptr, which RegisterRoutes needs for shared_from_this.
std::shared_ptr<Handler> New(std::shared_ptr<database::Pool> db, cluster::StartOutcome cluster, Options opts) {
  return std::make_shared<Handler>(std::move(db), std::move(cluster), std::move(opts));
}

// The 503 answer of the routes that need a manager. If the cluster failed to start, falha_inicio
// carries the reason; if there is no failure text, the plain error is enough.
Response Handler::NoCluster(Request& req) const {
  if (start_failure_.empty()) return httpx::Fail(req, utils::Error::Unavailable(kNoCluster));
  return httpx::Reply(503, json{{"erro", kNoCluster}, {"falha_inicio", start_failure_}});
}

// Mounts two sets of paths, /api/cluster and /api/admin/maquinas, on the same methods. Adding and
// syncing a node exist only under the second, and status, metrics and init/node only under the
// first.
void Handler::RegisterRoutes(routers::Mux& mux, const httpx::Middleware& guard) {
  using Method = Response (Handler::*)(Request&);
  const std::vector<std::pair<const char*, Method>> routes = {
      {"GET /api/cluster/status", &Handler::Status},
      {"GET /api/cluster/nodes", &Handler::ListNodes},
      {"GET /api/cluster/metrics", &Handler::AllMetrics},
      {"GET /api/cluster/events", &Handler::ListEvents},
      {"POST /api/cluster/init/master", &Handler::InitMaster},
      {"POST /api/cluster/init/node", &Handler::InitNode},
      {"POST /api/cluster/nodes/{id}/remove", &Handler::RemoveNode},
      {"PUT /api/cluster/nodes/{id}/carga", &Handler::UpdateCarga},
      {"PUT /api/cluster/nodes/{id}", &Handler::UpdateNode},
      {"GET /api/admin/maquinas", &Handler::ListNodes},
      {"POST /api/admin/maquinas", &Handler::AddNode},
      {"GET /api/admin/maquinas/eventos", &Handler::ListEvents},
      {"POST /api/admin/maquinas/init", &Handler::InitMaster},
      {"POST /api/admin/maquinas/{id}/sync", &Handler::SyncNode},
      {"PUT /api/admin/maquinas/{id}/carga", &Handler::UpdateCarga},
      {"DELETE /api/admin/maquinas/{id}", &Handler::RemoveNode},
      {"PUT /api/admin/maquinas/{id}", &Handler::UpdateNode},
  };
  // Each mounted lambda holds a copy, so the Handler lives as long as its routes.
  auto self = shared_from_this();
  for (const auto& [pattern, method] : routes) {
    httpx::Handler h = [self, method](Request& req) { return ((*self).*method)(req); };
    // An empty guard is allowed and mounts the handler bare, with no access check from this code.
    mux.Handle(pattern, guard ? guard(std::move(h)) : std::move(h), Erros());
  }
}

// Reports the manager's own view, without a database query.
Response Handler::Status(Request& req) {
  if (!mgr_) return NoCluster(req);
  json out{{"status", cluster::ToJSON(mgr_->Status())},
           {"local_node", cluster::ToJSON(mgr_->LocalNode())},
           {"is_leader", mgr_->IsLeader()},
           {"role", mgr_->Role()},
           {"overloaded", mgr_->IsOverloaded()}};
  return jsonOK(out);
}

// Prefers the manager's nodes, and falls back to the cluster_nodes table when there is no manager,
// so the list also works on a server outside a cluster.
Response Handler::ListNodes(Request& req) {
  json list = json::array();
  if (mgr_) {
    auto nodes = mgr_->Nodes();
    auto local = mgr_->LocalNode();
    bool found = false;
    for (const auto& n : nodes) {
      // Remembers whether this server is already in the list; if it is not, it is added after the
      // loop, so that the local node appears exactly when it should and is not doubled.
      found = found || n.ID == local.ID;
      list.push_back(cluster::ToJSON(n));
    }
    if (!found) list.push_back(cluster::ToJSON(local));
  } else {
    // The two COALESCE calls matter because as<>() throws on NULL; the time columns may be NULL
    // and go through TimeJSON instead.
    auto rows = db_->Run(req.deadline, [](pqxx::nontransaction& tx) {
      return tx.exec(
          "SELECT node_id, ip, port, role, status, carga_limite, COALESCE(version, ''), COALESCE(term, 0), "
          "extract(epoch FROM joined_at)::float8, extract(epoch FROM last_seen)::float8 "
          "FROM cluster_nodes ORDER BY joined_at ASC");
    });
    if (!rows.ok()) return httpx::Fail(req, utils::Error::Internal(rows.error().message));
    for (const auto& r : *rows) {
      list.push_back(json{{"id", r[0].as<std::string>()},
                          {"ip", r[1].as<std::string>()},
                          {"port", r[2].as<int64_t>()},
                          {"role", r[3].as<std::string>()},
                          {"status", r[4].as<std::string>()},
                          {"carga_limite", r[5].as<int64_t>()},
                          {"version", r[6].as<std::string>()},
                          {"term", r[7].as<int64_t>()},
                          {"joined_at", TimeJSON(r[8])},
                          {"last_seen", TimeJSON(r[9])}});
    }
  }
  // Read before the list is moved into the answer, where its size would be lost.
  size_t total = list.size();
  return jsonOK(json{{"nodes", std::move(list)}, {"total", total}});
}

// Answers one entry per reported node, with this server's figures taken fresh from LocalMetrics.
Response Handler::AllMetrics(Request& req) {
  if (!mgr_) return NoCluster(req);
  auto all = mgr_->AllMetrics();
  auto local = mgr_->LocalMetrics();
  bool replaced = false;
  for (auto& m : all) {
    if (m.NodeID == local.NodeID) {
      // The manager's list may already hold an entry for this node. It is overwritten in place,
      // which keeps its position and avoids a second entry.
      m = local;
      replaced = true;
    }
  }
  if (!replaced) all.push_back(local);
  json list = json::array();
  for (const auto& m : all) list.push_back(cluster::ToJSON(m));
  size_t total = list.size();
  return jsonOK(json{{"metrics", std::move(list)}, {"total", total}});
}

// Takes two optional filters, entity and origin. They are bound as parameters, so their text is
// not parsed as SQL.
Response Handler::ListEvents(Request& req) {
  std::string entity = httpx::QueryValue(req, "entity");
  std::string origin = httpx::QueryValue(req, "origin");
  // An empty filter makes its side of the OR true and selects everything; with entity "user" and
  // no origin, for example, just the entity_type test has an effect.
  auto rows = db_->Run(req.deadline, [&](pqxx::nontransaction& tx) {
    return tx.exec_params(
        "SELECT id::text, event_type, entity_type, entity_id::text, origin_node, "
        "array_to_json(applied_nodes)::text, retry_count, extract(epoch FROM created_at)::float8 "
        "FROM cluster_events "
        "WHERE ($1 = '' OR entity_type = $1) AND ($2 = '' OR origin_node = $2) "
        "ORDER BY created_at DESC LIMIT $3",
        entity, origin, kMaxEvents);
  });
  if (!rows.ok()) return httpx::Fail(req, utils::Error::Internal(rows.error().message));
  json list = json::array();
  for (const auto& r : *rows) {
    // applied_nodes comes as JSON text made by array_to_json. Text that does not parse to an array
    // is shown as an empty array, so clients can rely on the member's type.
    json applied = json::parse(r[5].as<std::string>(), nullptr, false);
    if (!applied.is_array()) applied = json::array();
    list.push_back(json{{"id", r[0].as<std::string>()},
                        {"event_type", r[1].as<std::string>()},
                        {"entity_type", r[2].as<std::string>()},
                        {"entity_id", r[3].as<std::string>()},
                        {"origin_node", r[4].as<std::string>()},
                        {"applied_nodes", std::move(applied)},
                        {"retry_count", r[6].as<int64_t>()},
                        {"created_at", TimeJSON(r[7])}});
  }
  size_t total = list.size();
  return jsonOK(json{{"events", std::move(list)}, {"total", total}});
}

// Stores this server's master settings and asks for a restart, which is when they can take effect.
// It works without a manager, since a server is set up before it belongs to a cluster.
Response Handler::InitMaster(Request& req) {
  auto d = Decode(req, kPayloadInvalido);
  if (d.refusal) return *d.refusal;
  Body& b = *d.body;
  std::string nome = b.Text("nome"), bind = b.Text("bind_addr"), secret = b.Text("secret");
  int64_t porta = b.Int("porta");
  bool sync_auto = b.Bool("sync_auto"), tls = b.Bool("tls");
  // Tested after the last read, so a wrong type in any member is refused before the individual
  // messages below are considered.
  if (!b.ok()) return httpx::Fail(req, utils::Error::Invalid(kPayloadInvalido));
  if (nome.empty()) return httpx::Fail(req, utils::Error::Invalid("informe o nome do cluster"));
  if (secret.empty()) return httpx::Fail(req, utils::Error::Invalid("informe o secret token"));
  if (!ValidPort(porta)) return httpx::Fail(req, utils::Error::Invalid(kPortaInvalida));
  // Passes on the validator's own error, so the client learns what is wrong with the secret.
  if (auto st = cluster::ValidarSecret(secret); !st.ok()) return httpx::Fail(req, st.error());

  const std::vector<Setting> rows = {
      {"cluster_role", "master", "string", "Papel deste node no cluster"},
      {"cluster_nome", nome, "string", "Nome do cluster"},
      {"cluster_port", std::to_string(porta), "int", "Porta de bind"},
      {"cluster_bind_addr", bind, "string", "Endereço de bind"},
      {"cluster_secret", secret, "string", "Secret token de autenticação"},
      {"cluster_sync_auto", BoolText(sync_auto), "bool", "Sincronização automática"},
      {"cluster_tls", BoolText(tls), "bool", "TLS intra-cluster"},
  };
  // The settings are saved before the restart is asked for. On a failure the function returns
  // first, and the service keeps running with its old settings.
  auto st = db_->Tx(req.deadline, [&](pqxx::work& tx) { WriteSettings(tx, rows); });
  if (!st.ok()) return httpx::Fail(req, utils::Error::Internal(st.error().message));
  // An empty function is allowed and leaves the service running; calling it without this test
  // would throw.
  if (opts_.restart) opts_.restart();
  return jsonOK(json{
      {"mensagem", "Configuração de master salva. O serviço será reiniciado automaticamente em alguns segundos."}});
}

// Stores the settings with which this server joins a master. The answer repeats the address and
// limit after defaults, so the client sees what was really saved.
Response Handler::InitNode(Request& req) {
  auto d = Decode(req, kPayloadInvalido);
  if (d.refusal) return *d.refusal;
  Body& b = *d.body;
  std::string node_id = b.Text("node_id"), master_ip = b.Text("master_ip"), secret = b.Text("secret");
  std::string pin = b.Text("master_ca_sha256");
  int64_t port = b.Int("master_port"), carga = b.Int("carga_limite");
  bool sync_users = b.Bool("sync_users");
  if (!b.ok()) return httpx::Fail(req, utils::Error::Invalid(kPayloadInvalido));
  if (master_ip.empty()) return httpx::Fail(req, utils::Error::Invalid("informe o IP da master"));
  if (secret.empty()) return httpx::Fail(req, utils::Error::Invalid("informe o secret token"));
  if (!ValidPort(port)) return httpx::Fail(req, utils::Error::Invalid(kPortaInvalida));
  // The pin is optional and an empty one is stored as empty; when given it must be exactly 64 hex
  // digits, the length of a SHA-256 in hex.
  if (!pin.empty() && !IsHex64(pin)) return httpx::Fail(req, utils::Error::Invalid("master_ca_sha256 inválido"));
  if (auto st = cluster::ValidarSecret(secret); !st.ok()) return httpx::Fail(req, st.error());
  // The defaults must be applied before addr and the rows are built. A body with master_ip
  // "master" and no port or limit gives "master:9443" and a carga_limite of 100.
  if (port == 0) port = kDefaultPort;
  if (carga < 1) carga = kDefaultCarga;
  std::string addr = master_ip + ":" + std::to_string(port);

  const std::vector<Setting> rows = {
      {"cluster_role", "node", "string", "Papel deste node no cluster"},
      {"cluster_master_addr", addr, "string", "Endereço da master ip:porta"},
      {"cluster_carga_limite", std::to_string(carga), "int", "Limite de conexões simultâneas"},
      {"cluster_sync_on_join", BoolText(sync_users), "bool", "Sincronizar usuários ao entrar"},
      {"cluster_secret", secret, "string", "Secret token de autenticação"},
      {"cluster_node_id", node_id, "string", "Nome do node no cluster"},
      {"cluster_master_ca_sha256", utils::ToLower(pin), "string", "SHA-256 do certificado CA da master"},
  };
  // A nontransaction is enough because WriteSettings sends one statement, which PostgreSQL applies
  // whole or not at all.
  auto st = db_->Run(req.deadline, [&](pqxx::nontransaction& tx) { WriteSettings(tx, rows); });
  if (!st.ok()) return httpx::Fail(req, utils::Error::Internal(st.error().message));
  if (opts_.restart) opts_.restart();
  return jsonOK(json{
      {"mensagem", "Configuração de node salva. O serviço será reiniciado automaticamente em alguns segundos."},
      {"master_addr", addr},
      {"carga_limite", carga},
      {"sync_users", sync_users}});
}

// Registers a remote node through the manager and returns the CA fingerprint the operator needs on
// that node. The new node's name is its id, so the remote server has to be configured with the
// same text.
Response Handler::AddNode(Request& req) {
  if (!mgr_) return NoCluster(req);
  auto d = Decode(req, kPayloadInvalido);
  if (d.refusal) return *d.refusal;
  Body& b = *d.body;
  cluster::NodeInfo n;
  n.ID = b.Text("nome");
  n.IP = b.Text("ip");
  int64_t porta = b.Int("porta");
  n.Role = b.Text("role");
  int64_t carga = b.Int("carga_limite");
  n.Version = b.Text("versao");
  if (!b.ok()) return httpx::Fail(req, utils::Error::Invalid(kPayloadInvalido));
  if (n.ID.empty()) return httpx::Fail(req, utils::Error::Invalid("nome obrigatório"));
  if (n.IP.empty()) return httpx::Fail(req, utils::Error::Invalid("IP obrigatório"));
  if (!ValidPort(porta)) return httpx::Fail(req, utils::Error::Invalid(kPortaInvalida));
  // The cast loses nothing: Int limits the value to 32 bits and ValidPort to 65535.
  n.Port = porta < 1 ? kDefaultPort : static_cast<int>(porta);
  if (n.Role.empty()) n.Role = cluster::kRoleNode;
  n.CargaLimite = carga < 1 ? kDefaultCarga : static_cast<int>(carga);
  // Checked after the role default is filled in. Refusing long texts here gives an invalid-payload
  // answer instead of a failure from the column limits.
  if (Chars(n.ID) > kNodeIDMax || Chars(n.IP) > kIPMax || Chars(n.Role) > kRoleMax ||
      Chars(n.Version) > kVersionMax)
    return httpx::Fail(req, utils::Error::Invalid(kPayloadInvalido));
  if (auto st = mgr_->AddNode(req.deadline, n); !st.ok()) {
    return httpx::Fail(req, utils::Error::Internal(st.error().message));
  }

  // The master's CA fingerprint, for the node's pin (empty when unreadable).
  std::string local_id = mgr_->LocalNode().ID;
  // The node is already added at this point, so a failed lookup or an absent row does not fail the
  // request; ca_sha256 is then an empty text.
  auto ca = db_->Run(req.deadline, [&](pqxx::nontransaction& tx) {
    auto r = tx.exec_params("SELECT ca_cert_pem FROM cluster_certs WHERE node_id = $1", local_id);
    return r.empty() ? std::string() : r[0][0].as<std::string>();
  });
  std::string fingerprint;
  if (ca.ok() && !ca->empty()) {
    if (auto fp = cluster::CertSHA256(*ca); fp.ok()) fingerprint = *fp;
  }
  return jsonOK(json{{"mensagem", "Node '" + n.ID + "' adicionado. Configure cluster_node_id='" + n.ID +
                                      "' no node remoto antes de iniciá-lo."},
                     {"ca_sha256", fingerprint}});
}

Response Handler::RemoveNode(Request& req) {
  std::string id = req.PathValue("id");
  if (id.empty()) return httpx::Fail(req, utils::Error::Invalid(kIDObrigatorio));
  // One statement: the node's row and its certificate row go together, and an
  // unknown id deletes nothing.
  auto n = db_->Run(req.deadline, [&](pqxx::nontransaction& tx) {
    // RETURNING feeds the deleted id to the second delete. PostgreSQL completes a data-changing
    // WITH part even when the final SELECT does not read it, so the certificate row goes although
    // just n is counted.
    return tx
        .exec_params(
            "WITH n AS (DELETE FROM cluster_nodes WHERE node_id = $1 RETURNING node_id), "
            "c AS (DELETE FROM cluster_certs WHERE node_id IN (SELECT node_id FROM n)) "
            "SELECT count(*) FROM n",
            id)[0][0]
        .as<int64_t>();
  });
  if (!n.ok()) return httpx::Fail(req, utils::Error::Internal(n.error().message));
  // The count is taken from the rows really deleted, so 0 means that no node had this id.
  if (*n == 0) return httpx::Fail(req, utils::Error::NotFound("node não encontrado"));
  return jsonOK(json{{"mensagem", "node removido do cluster"}});
}

Response Handler::SyncNode(Request& req) {
  std::string id = req.PathValue("id");
  if (id.empty()) return httpx::Fail(req, utils::Error::Invalid(kIDObrigatorio));
  return jsonOK(json{{"mensagem", "sincronização solicitada — o retryLoop cobrirá eventos pendentes"},
                     {"node_id", id},
                     {"synced_at", NowRFC3339()}});
}

// Changes only the limit column of a node's row. Decode gets the text for carga_limite, so a
// broken body and a bad number are answered alike.
Response Handler::UpdateCarga(Request& req) {
  std::string id = req.PathValue("id");
  auto d = Decode(req, kCargaInvalida);
  if (d.refusal) return *d.refusal;
  int64_t carga = d.body->Int("carga_limite");
  // An absent or null carga_limite reads as 0 and is refused here together with negative numbers;
  // the accepted range is 1 to 2147483647.
  if (!d.body->ok() || carga < 1) return httpx::Fail(req, utils::Error::Invalid(kCargaInvalida));
  auto st = db_->Run(req.deadline, [&](pqxx::nontransaction& tx) {
    tx.exec_params("UPDATE cluster_nodes SET carga_limite = $1 WHERE node_id = $2", carga, id);
  });
  if (!st.ok()) return httpx::Fail(req, utils::Error::Internal(st.error().message));
  return jsonOK(json{{"mensagem", "carga atualizada"}, {"carga_limite", carga}});
}

// Replaces a node's name, address, port and role in one statement. Members left out are not kept
// as stored: port and role return to their defaults, and just an omitted version keeps its old
// value.
Response Handler::UpdateNode(Request& req) {
  std::string id = req.PathValue("id");
  if (id.empty()) return httpx::Fail(req, utils::Error::Invalid(kIDObrigatorio));
  auto d = Decode(req, kPayloadInvalido);
  if (d.refusal) return *d.refusal;
  Body& b = *d.body;
  std::string nome = b.Text("nome"), ip = b.Text("ip"), role = b.Text("role"), versao = b.Text("versao");
  int64_t porta = b.Int("porta");
  if (!b.ok()) return httpx::Fail(req, utils::Error::Invalid(kPayloadInvalido));
  if (nome.empty()) return httpx::Fail(req, utils::Error::Invalid("nome obrigatório"));
  if (ip.empty()) return httpx::Fail(req, utils::Error::Invalid("IP obrigatório"));
  if (!ValidPort(porta)) return httpx::Fail(req, utils::Error::Invalid(kPortaInvalida));
  if (porta < 1) porta = kDefaultPort;
  if (role.empty()) role = cluster::kRoleNode;
  if (Chars(nome) > kNodeIDMax || Chars(ip) > kIPMax || Chars(role) > kRoleMax || Chars(versao) > kVersionMax)
    return httpx::Fail(req, utils::Error::Invalid(kPayloadInvalido));
  // The id from the path finds the row ($6) and nome becomes its new id ($1), so this route can
  // also rename a node. An empty versao keeps the stored version through the CASE.
  auto st = db_->Run(req.deadline, [&](pqxx::nontransaction& tx) {
    tx.exec_params(
        "UPDATE cluster_nodes SET node_id = $1, ip = $2, port = $3, role = $4, "
        "version = CASE WHEN $5 = '' THEN version ELSE $5 END WHERE node_id = $6",
        nome, ip, porta, role, versao, id);
  });
  if (!st.ok()) {
    // 23505 is PostgreSQL's code for a unique violation, as when the new name already belongs to
    // another node. It is answered as a conflict, since the client can solve it by choosing
    // another name.
    if (st.error().code == "23505") return httpx::Fail(req, utils::Error::Conflict("node já existe"));
    return httpx::Fail(req, utils::Error::Internal(st.error().message));
  }
  return jsonOK(json{{"mensagem", "node atualizado"}});
}

}  // namespace clusterapi

/*
 * Carries account changes between servers through two paths that share the cluster_events table.
 * Publish stores an event and queues it in memory; the dispatch loop then posts it to each peer
 * that is not offline, and a successful push adds that peer to the row's applied_nodes. The retry
 * loop reads the table instead of the queue and posts again what some current peer has not
 * confirmed. On the receiving side HandleSync checks the request, ApplyEvent skips what this node
 * already applied and calls the handler, and MarkApplied then records this node. Nothing is sent
 * until Start runs the loops, and Stop joins them before it waits for pushes.
 */
#include "internal/cluster/syncer.hpp"

#include "internal/cluster/metrics.hpp"
#include "internal/cluster/tls_server.hpp"
#include "internal/sessions/manager.hpp"
#include "internal/utils/format.hpp"
#include "internal/utils/log.hpp"
#include "internal/utils/uuid.hpp"

namespace cluster {

using json = nlohmann::json;

namespace {

// A missing key and a value of another type both read as empty, so an odd payload does not throw.
std::string Text(const json& p, const char* key) {
  auto it = p.find(key);
  return it != p.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Anything but a JSON true reads as false; an upsert whose payload lacks "ativo" therefore writes
// an inactive account.
bool Bool(const json& p, const char* key) {
  auto it = p.find(key);
  return it != p.end() && it->is_boolean() && it->get<bool>();
}

utils::Error AdminRefused() { return utils::Error("evento de administrador não aplicado"); }

void CloseTunnels(const std::string& usuario_id) {
  for (const auto& s : sessions::GetManager().Listar()) {
    if (s && s->UsuarioID == usuario_id && s->CloseFunc) s->CloseFunc();
  }
}

utils::Status Upsert(database::Pool& db, utils::Deadline d, const SyncEvent& e) {
  json p = e.Payload ? *e.Payload : json::object();
  std::string nome = Text(p, "nome"), usuario = Text(p, "usuario"), email = Text(p, "email"),
              senha = Text(p, "senha_hash"), perfil = Text(p, "perfil");
  bool ativo = Bool(p, "ativo");
  if (usuario.empty()) return utils::Status::Ok();
  // This tests the profile the payload claims, before the database is touched; the stored profile
  // is tested separately inside the transaction, because an event may name another profile for an
  // existing administrator.
  if (perfil == "admin") return AdminRefused();
  std::optional<std::string> email_or_null;
  if (!email.empty()) email_or_null = email;
  auto r = db.Tx(d, [&](pqxx::work& tx) -> bool {
    // FOR UPDATE holds the row until the transaction ends, so the profile cannot change between
    // this check and the UPDATE below.
    auto cur = tx.exec_params("SELECT perfil::text FROM usuarios WHERE id = $1::uuid FOR UPDATE", e.EntityID);
    if (cur.empty()) {
      tx.exec_params(
          "INSERT INTO usuarios (id, nome, usuario, email, senha_hash, perfil, ativo) "
          "VALUES ($1::uuid, $2, $3, $4, $5, $6::perfil_usuario, $7)",
          e.EntityID, nome, usuario, email_or_null, senha, perfil, ativo);
      return true;
    }
    if (std::string(cur[0][0].c_str()) == "admin") return false;
    // The payload's perfil is not written here, so an existing account keeps its profile. An empty
    // senha_hash keeps the stored hash, which lets an edit travel without a password.
    tx.exec_params(
        "UPDATE usuarios SET nome = $2, usuario = $3, email = $4, "
        "senha_hash = CASE WHEN $5 <> '' THEN $5 ELSE senha_hash END, ativo = $6, atualizado_em = now() "
        "WHERE id = $1::uuid",
        e.EntityID, nome, usuario, email_or_null, senha, ativo);
    return true;
  });
  if (!r.ok()) return r.error();
  // Two outcomes are kept apart: an error in r is a database failure, while a false value means
  // the row belongs to an administrator.
  if (!*r) return AdminRefused();
  return utils::Status::Ok();
}

// Deletion and deactivation: the row change and the removal of the
// account's web sessions commit together; its tunnels close afterwards.
utils::Status Disable(database::Pool& db, utils::Deadline d, const SyncEvent& e, bool deletar) {
  // The transaction yields 1 when a row was changed, 0 when the account does not exist here (a
  // success with nothing to do) and -1 for an administrator.
  auto r = db.Tx(d, [&](pqxx::work& tx) -> int {
    auto cur = tx.exec_params("SELECT perfil::text FROM usuarios WHERE id = $1::uuid FOR UPDATE", e.EntityID);
    if (cur.empty()) return 0;
    if (std::string(cur[0][0].c_str()) == "admin") return -1;
    if (deletar) {
      tx.exec_params("UPDATE usuarios SET deletado_em = now() WHERE id = $1::uuid", e.EntityID);
    } else {
      tx.exec_params("UPDATE usuarios SET ativo = false WHERE id = $1::uuid", e.EntityID);
    }
    tx.exec_params("DELETE FROM sessions WHERE user_id = $1::uuid", e.EntityID);
    return 1;
  });
  if (!r.ok()) return r.error();
  if (*r < 0) return AdminRefused();
  // Closing a tunnel cannot be rolled back, so it waits until the transaction has succeeded, and
  // it is skipped when no account was found.
  if (*r > 0) CloseTunnels(e.EntityID);
  return utils::Status::Ok();
}

}  // namespace

// Unknown event types succeed without effect, so HandleSync marks them applied like the others.
utils::Status ApplyUserEvent(database::Pool& db, utils::Deadline d, const SyncEvent& e) {
  if (e.Type == "criado" || e.Type == "editado") return Upsert(db, d, e);
  if (e.Type == "deletado") return Disable(db, d, e, true);
  if (e.Type == "inativado") return Disable(db, d, e, false);
  return utils::Status::Ok();
}

// The returned closure shares ownership of the pool, which therefore lives at least as long as the
// handler.
EventHandler DefaultEventHandler(std::shared_ptr<database::Pool> db) {
  return [db](utils::Deadline d, std::stop_token, const SyncEvent& e) -> utils::Status {
    if (e.Entity == "usuario" || e.Entity == "cliente" || e.Entity == "revenda" || e.Entity == "representante")
      return ApplyUserEvent(*db, d, e);
    return utils::Status::Ok();
  };
}

// The whole batch goes out as one POST whose "events" and "sender_node" keys are the ones
// HandleSync reads.
utils::Status PushBatch(Client& client, const std::string& addr, const std::vector<SyncEvent>& events,
                        const std::string& sender) {
  json evs = json::array();
  for (const auto& e : events) evs.push_back(ToJSON(e));
  json body{{"events", evs}, {"sender_node", sender}};
  auto r = client.Do("POST", addr, "/internal/cluster/sync", body.dump());
  if (!r.ok()) return r.error();
  if (r->status >= 400) return utils::Error(utils::Format("peer retornou %d", r->status));
  return utils::Status::Ok();
}

Syncer::Syncer(std::shared_ptr<database::Pool> db, std::string node_id, NodesFn nodes, ClientFn client,
               EventHandler handler, Timings t, size_t queue_cap)
    : db_(std::move(db)),
      node_id_(std::move(node_id)),
      nodes_(std::move(nodes)),
      client_(std::move(client)),
      handler_(std::move(handler)),
      t_(t),
      cap_(queue_cap) {}

// The loops and pushes use members declared after loops_, such as inflight_mu_, which would be
// destroyed first; everything must have ended before member destruction begins.
Syncer::~Syncer() { Stop(); }

// The node list is asked for again on each call, so a push or retry run works with the membership
// of that moment.
std::vector<NodeInfo> Syncer::Peers() const {
  std::vector<NodeInfo> out;
  for (auto& n : nodes_()) {
    if (n.ID != node_id_ && n.Status != kStatusOffline) out.push_back(n);
  }
  return out;
}

void Syncer::Start(std::stop_token stop) {
  auto token = stop_.get_token();
  loops_.emplace_back([this, stop, token] {
    // Each loop must end on either the caller's token or the syncer's own, so both are forwarded
    // into one source. The callbacks are declared after it and are thus destroyed before it; a
    // token already stopped fires its callback at once.
    std::stop_source both;
    std::stop_callback a(stop, [&] { both.request_stop(); });
    std::stop_callback b(token, [&] { both.request_stop(); });
    DispatchLoop(both.get_token());
  });
  loops_.emplace_back([this, stop, token] {
    std::stop_source both;
    std::stop_callback a(stop, [&] { both.request_stop(); });
    std::stop_callback b(token, [&] { both.request_stop(); });
    RetryLoop(both.get_token());
  });
}

// The loops are joined before the wait on pushes_, because the dispatch loop is what spawns
// pushes. A second call finds no loops left and only waits again.
void Syncer::Stop() {
  stop_.request_stop();
  qcv_.notify_all();
  for (auto& t : loops_) {
    if (t.joinable()) t.join();
  }
  loops_.clear();
  pushes_.Wait();
}

void Syncer::DispatchLoop(std::stop_token st) {
  for (;;) {
    SyncEvent e;
    {
      std::unique_lock lock(qmu_);
      // The wait gives false only when a stop was requested and the queue is empty, so events
      // already queued are still handed on after a stop.
      if (!qcv_.wait(lock, st, [this] { return !queue_.empty(); })) return;
      // The event is moved out and the lock released before any network work, so Publish is not
      // held up by a slow peer.
      e = std::move(queue_.front());
      queue_.pop_front();
    }
    PushToAllPeers(e);
  }
}

void Syncer::PushToAllPeers(const SyncEvent& e) {
  for (const auto& peer : Peers()) {
    {
      std::unique_lock lock(inflight_mu_);
      // With 3 events and 6 peers there are 18 pushes: 16 may start and the last 2 wait here for a
      // free place. After a stop the wait gives false only if all places are taken, and the
      // remaining peers are skipped.
      if (!inflight_cv_.wait(lock, stop_.get_token(), [this] { return inflight_ < kMaxPushes; })) return;
      // The place is taken on this thread before the spawn; counting inside the task would let the
      // loop pass the limit before the tasks start.
      inflight_++;
    }
    // Peer and event are captured by value because the task outlives this iteration and possibly
    // the caller's event.
    pushes_.Spawn([this, peer, e] {
      auto c = client_();
      auto st = c ? PushBatch(*c, peer.Addr(), {e}, node_id_) : utils::Status(utils::Error("sem cliente TLS"));
      if (!st.ok()) {
        // A failure is only logged: the row still lacks this peer in applied_nodes, which is what
        // RetryPending looks for.
        utils::Logf("[cluster/sync] falha push para %s: %s", utils::CutForLog(peer.ID).c_str(),
                    utils::CutForLog(st.error().message, utils::kLogErrorMax).c_str());
      } else {
        MarkApplied(peer.ID, e.ID);
      }
      std::lock_guard lock(inflight_mu_);
      inflight_--;
      inflight_cv_.notify_all();
    });
  }
}

void Syncer::RetryLoop(std::stop_token st) {
  while (SleepFor(st, t_.retry_period)) RetryPending(utils::Deadline::In(std::chrono::seconds(10)));
}

void Syncer::RetryPending(utils::Deadline d) {
  auto peers = Peers();
  if (peers.empty()) return;
  std::vector<std::string> ids;
  for (const auto& p : peers) ids.push_back(p.ID);
  auto rows = db_->Run(d, [&](pqxx::nontransaction& tx) {
    std::vector<SyncEvent> out;
    // Only events born on this node are re-sent. The @> test selects rows that lack at least one
    // current peer: with peers A and B, a row applied on {A} is selected and one on {A,B,C} is
    // not. The oldest come first, so changes are replayed in creation order.
    auto r = tx.exec_params(
        "SELECT id::text, event_type, entity_type, entity_id::text, payload::text, origin_node, "
        "extract(epoch FROM created_at)::float8 FROM cluster_events "
        "WHERE origin_node = $1 AND retry_count < 5 AND created_at > now() - interval '48 hours' "
        "AND NOT (applied_nodes @> $2::text[]) ORDER BY created_at ASC LIMIT 100",
        node_id_, ArrayLiteral(ids));
    for (const auto& row : r) {
      // A row that throws during conversion is left out and the others still go.
      try {
        SyncEvent e;
        e.ID = row[0].c_str();
        e.Type = row[1].c_str();
        e.Entity = row[2].c_str();
        e.EntityID = row[3].c_str();
        // Parsing without exceptions gives a discarded value for bad JSON; the event then goes on
        // without a payload.
        auto p = json::parse(row[4].c_str(), nullptr, false);
        if (!p.is_discarded() && p.is_object()) e.Payload = p;
        e.OriginNode = row[5].c_str();
        e.Timestamp = FromEpochSeconds(row[6].as<double>());
        out.push_back(std::move(e));
      } catch (const std::exception&) {
      }
    }
    return out;
  });
  if (!rows.ok()) {
    utils::Logf("[cluster/sync] retry query: %s", rows.error().message.c_str());
    return;
  }
  if (rows->empty()) return;
  std::vector<std::string> event_ids;
  for (const auto& e : *rows) event_ids.push_back(e.ID);
  // Each peer receives the full batch, including events it already has; its ApplyEvent recognises
  // those by its own applied_nodes.
  for (const auto& peer : peers) {
    auto c = client_();
    if (!c) return;
    auto st = PushBatch(*c, peer.Addr(), *rows, node_id_);
    if (!st.ok()) {
      utils::Logf("[cluster/sync] retry push %s: %s", utils::CutForLog(peer.ID).c_str(),
                  utils::CutForLog(st.error().message, utils::kLogErrorMax).c_str());
      (void)db_->Run(utils::Deadline::In(std::chrono::seconds(5)), [&](pqxx::nontransaction& tx) {
        // This counts failed pushes, not runs: with two peers failing, an event goes 2, 4, 6 and
        // drops out of the query after the third run.
        tx.exec_params("UPDATE cluster_events SET retry_count = retry_count + 1 WHERE id = ANY($1::uuid[])",
                       ArrayLiteral(event_ids));
      });
      continue;
    }
    // markApplied for the whole batch in one statement.
    (void)db_->Run(utils::Deadline::In(std::chrono::seconds(5)), [&](pqxx::nontransaction& tx) {
      tx.exec_params(
          "UPDATE cluster_events SET applied_nodes = array_append(applied_nodes, $2::text) "
          "WHERE id = ANY($1::uuid[]) AND NOT ($2::text = ANY(applied_nodes))",
          ArrayLiteral(event_ids), peer.ID);
    });
  }
}

void Syncer::MarkApplied(const std::string& node_id, const std::string& event_id) {
  (void)db_->Run(utils::Deadline::In(std::chrono::seconds(5)), [&](pqxx::nontransaction& tx) {
    // The ANY test keeps a node from being listed twice when the same event is confirmed again.
    // The result is ignored: after a failed update the row just still looks unapplied.
    tx.exec_params(
        "UPDATE cluster_events SET applied_nodes = array_append(applied_nodes, $2::text) "
        "WHERE id = $1::uuid AND NOT ($2::text = ANY(applied_nodes))",
        event_id, node_id);
  });
}

utils::Status Syncer::ApplyEvent(utils::Deadline d, std::stop_token st, const SyncEvent& e) {
  // Both ids are checked before they reach the ::uuid casts, and the length test holds them to the
  // 36-character text form, 32 hex digits and four hyphens.
  if (!utils::ParseUUID(e.ID) || e.ID.size() != 36) return utils::Error("id de evento inválido");
  if (!utils::ParseUUID(e.EntityID) || e.EntityID.size() != 36) return utils::Error("entity_id inválido");
  auto applied = db_->Run(d, [&](pqxx::nontransaction& tx) {
    auto r = tx.exec_params("SELECT $2::text = ANY(applied_nodes) FROM cluster_events WHERE id = $1::uuid", e.ID,
                            node_id_);
    return !r.empty() && r[0][0].as<bool>();
  });
  // A failed lookup counts as not applied, so the event goes on to the handler.
  if (applied.ok() && *applied) return utils::Status::Ok();
  std::string payload = (e.Payload ? *e.Payload : json::object()).dump();
  (void)db_->Run(d, [&](pqxx::nontransaction& tx) {
    // The row starts with no applied nodes, and this node is added only after the handler
    // succeeds, so a failed event can be delivered again. It keeps the sender's origin_node, which
    // keeps this node's retry query from passing it on.
    tx.exec_params(
        "INSERT INTO cluster_events (id, event_type, entity_type, entity_id, payload, origin_node, applied_nodes) "
        "VALUES ($1::uuid, $2, $3, $4::uuid, $5::jsonb, $6, '{}') ON CONFLICT (id) DO NOTHING",
        e.ID, e.Type, e.Entity, e.EntityID, payload, e.OriginNode);
  });
  if (handler_) return handler_(d, st, e);
  return utils::Status::Ok();
}

httpx::Response Syncer::HandleSync(httpx::Request& req) {
  auto body = req.Body();
  if (!body.ok()) return httpx::Response::Text(400, "bad request");
  auto j = json::parse(*body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return httpx::Response::Text(400, "bad request");
  auto evs = j.find("events");
  auto sender = j.find("sender_node");
  // An absent or null key is accepted and read as an empty list or name; any other wrong type is
  // refused.
  if ((evs != j.end() && !evs->is_array() && !evs->is_null()) ||
      (sender != j.end() && !sender->is_string() && !sender->is_null()))
    return httpx::Response::Text(400, "bad request");
  std::vector<SyncEvent> events;
  if (evs != j.end() && evs->is_array()) {
    for (const auto& ej : *evs) {
      // All events are decoded before the first is applied, so one malformed entry refuses the
      // request with nothing written.
      auto e = SyncEventFromJSON(ej);
      if (!e.ok()) return httpx::Response::Text(400, "bad request");
      events.push_back(std::move(*e));
    }
  }
  std::string sender_node = sender != j.end() && sender->is_string() ? sender->get<std::string>() : "";
  // When the connection carries a certificate name, it must equal the sender the body claims, and
  // this is compared before any event is applied.
  if (auto cn = PeerCN(req); cn && *cn != sender_node) return httpx::Response::Text(403, "node não autorizado");
  int applied = 0;
  for (const auto& e : events) {
    if (req.stop.stop_requested()) break;  // the server is closing
    auto st = ApplyEvent(req.deadline, req.stop, e);
    // One failing event does not hold back the rest: three events with one refused answer 200 with
    // applied 2 and total 3.
    if (!st.ok()) {
      utils::Logf("[cluster/sync] aplicar evento %s: %s", utils::CutForLog(e.ID).c_str(),
                  utils::CutForLog(st.error().message, utils::kLogErrorMax).c_str());
      continue;
    }
    MarkApplied(node_id_, e.ID);
    applied++;
  }
  return httpx::Response::Json(
      200, utils::Format("{\"applied\":%d,\"total\":%d}", applied, static_cast<int>(events.size())));
}

utils::Status Syncer::Publish(SyncEvent e) {
  if (e.ID.empty()) e.ID = utils::NewUUIDOrClock();
  if (e.Timestamp == TimePoint{}) e.Timestamp = SysClock::now();
  // The origin is overwritten whatever the caller set, because RetryPending finds its events by
  // this node's id.
  e.OriginNode = node_id_;
  if (!utils::ParseUUID(e.ID) || !utils::ParseUUID(e.EntityID))
    return utils::Error("cluster: evento com id inválido");
  {
    std::lock_guard lock(qmu_);
    // This early look avoids storing a row for an event that has no room in the queue.
    if (queue_.size() >= cap_) return utils::Error("cluster: fila de eventos cheia");
  }
  std::string payload = (e.Payload ? *e.Payload : json::object()).dump();
  // The row must exist before the event is queued, since a push that succeeds quickly updates it
  // through MarkApplied, which does nothing without a row.
  auto st = db_->Run(utils::Deadline::In(std::chrono::seconds(5)), [&](pqxx::nontransaction& tx) {
    tx.exec_params(
        "INSERT INTO cluster_events (id, event_type, entity_type, entity_id, payload, origin_node, applied_nodes) "
        "VALUES ($1::uuid, $2, $3, $4::uuid, $5::jsonb, $6, '{}') ON CONFLICT (id) DO NOTHING",
        e.ID, e.Type, e.Entity, e.EntityID, payload, e.OriginNode);
  });
  if (!st.ok()) return st;
  {
    std::lock_guard lock(qmu_);
    // The lock was not held during the insert, so other publishers may have filled the queue
    // meanwhile and the limit is tested again.
    if (queue_.size() >= cap_) return utils::Error("cluster: fila de eventos cheia");
    queue_.push_back(std::move(e));
  }
  qcv_.notify_one();
  return utils::Status::Ok();
}

}  // namespace cluster

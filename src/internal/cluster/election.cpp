#include "internal/cluster/election.hpp"

#include <random>

#include "internal/cluster/metrics.hpp"
#include "internal/cluster/tls_server.hpp"
#include "internal/utils/format.hpp"
#include "internal/utils/log.hpp"

namespace cluster {

using json = nlohmann::json;

json ToJSON(const ElectionMessage& m) {
  json j{{"type", m.Type}, {"term", m.Term}, {"candidate_id", m.CandidateID}};
  if (!m.VoterID.empty()) j["voter_id"] = m.VoterID;
  if (m.Granted) j["granted"] = true;
  return j;
}

utils::Result<ElectionMessage> ElectionMessageFromJSON(const json& j) {
  if (!j.is_object()) return utils::Error("json: mensagem não é objeto");
  ElectionMessage m;
  auto str = [&](const char* k, std::string& out) {
    auto it = j.find(k);
    if (it == j.end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
  };
  bool ok = str("type", m.Type) && str("candidate_id", m.CandidateID) && str("voter_id", m.VoterID);
  if (auto it = j.find("term"); ok && it != j.end() && !it->is_null()) {
    ok = it->is_number_integer();
    if (ok) m.Term = it->get<int64_t>();
  }
  if (auto it = j.find("granted"); ok && it != j.end() && !it->is_null()) {
    ok = it->is_boolean();
    if (ok) m.Granted = it->get<bool>();
  }
  if (auto it = j.find("node_info"); ok && it != j.end() && !it->is_null()) ok = NodeInfoFromJSON(*it).ok();
  if (!ok) return utils::Error("json: mensagem inválida");
  return m;
}

Decision Decide(ElectionState& s, const std::string& self, const ElectionMessage& m) {
  Decision d;
  const int64_t arrival = s.term;
  if (m.Type == "heartbeat" || m.Type == "leader") {
    if (m.Term >= arrival) {
      s.term = m.Term;
      s.leader = m.CandidateID;
      if (m.CandidateID != self) s.is_leader = false;
      d.record_heartbeat = true;
      d.new_leader = m.CandidateID;
    }
    if (m.Type == "heartbeat") {
      d.reply = ElectionMessage{"heartbeat", arrival, self, "", true};
    } else {
      d.reply = ElectionMessage{"leader", 0, "", "", true};
    }
    return d;
  }
  if (m.Type == "vote_request") {
    bool grant = m.Term > arrival && (s.voted_for_term < m.Term || s.voted_for == m.CandidateID);
    if (grant) {
      s.term = m.Term;
      s.voted_for = m.CandidateID;
      s.voted_for_term = m.Term;
      d.record_heartbeat = true;
      // A leader that votes for another candidate's higher term no longer
      // leads: kept, its heartbeats would now carry the new term and pull the
      // members away from the candidate that wins it, and two leaders of one
      // term end up following each other with nobody leading.
      if (s.is_leader && m.CandidateID != self) {
        s.is_leader = false;
        s.leader.clear();
      }
    }
    d.reply = ElectionMessage{"vote", s.term, m.CandidateID, self, grant};
    return d;
  }
  return d;  // the empty reply
}

int Quorum(int n) { return n / 2 + 1; }

std::string FormatSeconds(Ms d) {
  long long s = (d.count() + 500) / 1000;
  if (s == 0) return "0s";
  std::string out;
  if (s >= 3600) out += std::to_string(s / 3600) + "h";
  if (s >= 60) out += std::to_string((s / 60) % 60) + "m";
  out += std::to_string(s % 60) + "s";
  return out;
}

ElectionModule::ElectionModule(std::string node_id, NodesFn nodes, ClientFn client, Timings t)
    : node_id_(std::move(node_id)), nodes_(std::move(nodes)), client_(std::move(client)), t_(t) {}

ElectionModule::~ElectionModule() { Stop(); }

void ElectionModule::SetCallbacks(std::function<void()> a, std::function<void(const std::string&)> b) {
  on_become_leader_ = std::move(a);
  on_new_leader_ = std::move(b);
}

void ElectionModule::RecordHeartbeat() {
  std::lock_guard lock(hb_mu_);
  last_heartbeat_ = std::chrono::steady_clock::now();
}

Ms ElectionModule::TimeSinceHeartbeat() const {
  std::lock_guard lock(hb_mu_);
  return std::chrono::duration_cast<Ms>(std::chrono::steady_clock::now() - last_heartbeat_);
}

int64_t ElectionModule::Term() const {
  std::lock_guard lock(mu_);
  return state_.term;
}

std::string ElectionModule::LeaderID() const {
  std::lock_guard lock(mu_);
  return state_.leader;
}

bool ElectionModule::IsLeader() const {
  std::lock_guard lock(mu_);
  return state_.is_leader;
}

void ElectionModule::Adopt(const std::string& leader, int64_t term) {
  std::lock_guard lock(mu_);
  state_.leader = leader;
  if (term > state_.term) state_.term = term;
}

void ElectionModule::Start(std::stop_token stop, bool as_leader) {
  std::lock_guard lock(loops_mu_);
  outer_ = stop;
  if (as_leader) {
    {
      std::lock_guard s(mu_);
      state_.is_leader = true;
      state_.leader = node_id_;
    }
    hb_loop_started_ = true;
    loops_.emplace_back([this](std::stop_token own) { LeaderHeartbeatLoop(own); });
  } else {
    RecordHeartbeat();
    loops_.emplace_back([this](std::stop_token own) { FollowerWatchLoop(own); });
  }
}

void ElectionModule::EnsureHeartbeatLoop() {
  std::lock_guard lock(loops_mu_);
  if (hb_loop_started_ || stop_.stop_requested()) return;
  hb_loop_started_ = true;
  loops_.emplace_back([this](std::stop_token own) { LeaderHeartbeatLoop(own); });
}

void ElectionModule::Stop() {
  std::vector<std::jthread> loops;
  {
    std::lock_guard lock(loops_mu_);
    stop_.request_stop();
    loops.swap(loops_);
  }
  for (auto& t : loops) t.request_stop();
  for (auto& t : loops) {
    if (t.joinable()) t.join();
  }
  sends_.Wait();
}

namespace {
std::stop_source Both(std::stop_token a, std::stop_token b, std::stop_token c,
                      std::vector<std::unique_ptr<std::stop_callback<std::function<void()>>>>& cbs) {
  std::stop_source s;
  for (auto* t : {&a, &b, &c}) {
    cbs.push_back(std::make_unique<std::stop_callback<std::function<void()>>>(
        *t, std::function<void()>([s]() mutable { s.request_stop(); })));
  }
  return s;
}
}  // namespace

void ElectionModule::LeaderHeartbeatLoop(std::stop_token own) {
  std::vector<std::unique_ptr<std::stop_callback<std::function<void()>>>> cbs;
  auto both = Both(own, stop_.get_token(), outer_, cbs);
  auto st = both.get_token();
  while (SleepFor(st, t_.leader_heartbeat)) {
    ElectionMessage m;
    {
      std::lock_guard lock(mu_);
      if (!state_.is_leader) continue;
      m = ElectionMessage{"heartbeat", state_.term, node_id_, "", false};
    }
    Broadcast(m, false);
  }
}

void ElectionModule::FollowerWatchLoop(std::stop_token own) {
  std::vector<std::unique_ptr<std::stop_callback<std::function<void()>>>> cbs;
  auto both = Both(own, stop_.get_token(), outer_, cbs);
  auto st = both.get_token();
  std::mt19937_64 rng(std::random_device{}());
  for (;;) {
    std::uniform_int_distribution<long long> jitter(0, std::max<long long>(0, t_.follower_jitter.count() - 1));
    const Ms wait = t_.follower_silence + Ms(jitter(rng));
    const auto armed = std::chrono::steady_clock::now();
    if (!SleepFor(st, wait)) return;
    if (IsLeader()) continue;
    // A wake-up a whole silence behind its timer means this process stood
    // still itself (stopped, or starved of CPU): the silence it measured is
    // its own, and the leader's heartbeats may be waiting in its sockets. The
    // leader gets one more full period to be heard before an election, so a
    // node that comes back does not depose a healthy leader.
    if (std::chrono::steady_clock::now() - armed >= wait + t_.follower_silence) {
      RecordHeartbeat();
      continue;
    }
    Ms silent = TimeSinceHeartbeat();
    if (silent < t_.follower_silence) continue;
    utils::Logf("[cluster/election] líder silencioso há %s → iniciando eleição", FormatSeconds(silent).c_str());
    StartElection();
  }
}

void ElectionModule::Broadcast(const ElectionMessage& m, bool skip_offline) {
  for (const auto& n : nodes_()) {
    if (n.ID == node_id_ || (skip_offline && n.Status == kStatusOffline)) continue;
    sends_.Spawn([this, addr = n.Addr(), m] { (void)Send(addr, m); });
  }
}

utils::Result<ElectionMessage> ElectionModule::Send(const std::string& addr, const ElectionMessage& m) {
  auto c = client_();
  if (!c) return utils::Error("cluster: sem cliente TLS");
  // An election message must come back well within the silence that starts
  // the next election: a vote round that waits the whole client limit on a
  // dead peer lets two candidates outbid each other's terms for ever.
  auto r = c->Do("POST", addr, "/internal/cluster/election", ToJSON(m).dump(), t_.follower_silence / 4);
  if (!r.ok()) return r.error();
  auto j = json::parse(r->body, nullptr, false);
  if (j.is_discarded()) return ElectionMessage{};
  auto msg = ElectionMessageFromJSON(j);
  return msg.ok() ? *msg : ElectionMessage{};
}

bool ElectionModule::StartElection() {
  int64_t T;
  {
    std::lock_guard lock(mu_);
    T = ++state_.term;
    state_.voted_for = node_id_;
    state_.voted_for_term = T;
  }
  auto nodes = nodes_();
  int n = static_cast<int>(nodes.size());
  std::mutex vmu;
  int votes = 1;
  {
    TaskGroup requests;
    ElectionMessage req{"vote_request", T, node_id_, "", false};
    for (const auto& node : nodes) {
      // Peers our copy of the table calls offline are asked too: that copy
      // may be older than the peer's return, and a peer never asked never
      // learns of this term (the cluster would split). A peer that is
      // really down just fails to answer.
      if (node.ID == node_id_) continue;
      requests.Spawn([&, addr = node.Addr()] {
        auto r = Send(addr, req);
        if (r.ok() && r->Granted && r->Term == T) {
          std::lock_guard lock(vmu);
          votes++;
        }
      });
    }
    requests.Wait();
  }
  int quorum = Quorum(n);
  utils::Logf("[cluster/election] term=%lld votos=%d/%d quorum=%d", static_cast<long long>(T), votes, n, quorum);
  if (votes < quorum) return false;
  {
    std::lock_guard lock(mu_);
    // A higher term accepted while the votes were counted ends this one.
    if (state_.term != T) return false;
    state_.leader = node_id_;
    state_.is_leader = true;
  }
  utils::Logf("[cluster/election] ✓ node %s eleito líder no term %lld", node_id_.c_str(), static_cast<long long>(T));
  Broadcast(ElectionMessage{"leader", T, node_id_, "", false}, false);
  if (on_become_leader_) on_become_leader_();
  EnsureHeartbeatLoop();
  return true;
}

ElectionMessage ElectionModule::Process(const ElectionMessage& m) {
  Decision d;
  {
    std::lock_guard lock(mu_);
    d = Decide(state_, node_id_, m);
  }
  if (d.record_heartbeat) RecordHeartbeat();
  if (d.new_leader && on_new_leader_) on_new_leader_(*d.new_leader);
  return d.reply;
}

httpx::Response ElectionModule::HandleElection(httpx::Request& req) {
  auto body = req.Body();
  if (!body.ok()) return httpx::Response::Text(400, "bad request");
  auto j = json::parse(*body, nullptr, false);
  if (j.is_discarded()) return httpx::Response::Text(400, "bad request");
  auto m = ElectionMessageFromJSON(j);
  if (!m.ok()) return httpx::Response::Text(400, "bad request");
  if (m->Type == "heartbeat" || m->Type == "leader" || m->Type == "vote_request") {
    if (auto cn = PeerCN(req); cn && *cn != m->CandidateID) return httpx::Response::Text(403, "node não autorizado");
  }
  return httpx::Response::Json(200, ToJSON(Process(*m)).dump());
}

}  // namespace cluster

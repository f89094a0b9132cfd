#pragma once
// Leader election: terms, one vote per node and term, a majority quorum over
// the node table, leader heartbeats and the leader announcement, all carried
// by POST /internal/cluster/election.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "internal/cluster/client.hpp"
#include "internal/cluster/model.hpp"
#include "internal/httpx/http.hpp"

namespace cluster {

struct ElectionMessage {
  std::string Type;  // "heartbeat", "vote_request", "vote", "leader"
  int64_t Term = 0;
  std::string CandidateID;
  std::string VoterID;
  bool Granted = false;
};

nlohmann::json ToJSON(const ElectionMessage& m);
utils::Result<ElectionMessage> ElectionMessageFromJSON(const nlohmann::json& j);

// The election state of one node; every decision runs over it under one lock.
struct ElectionState {
  int64_t term = 0;
  std::string leader;
  bool is_leader = false;
  std::string voted_for;
  int64_t voted_for_term = 0;
};

struct Decision {
  ElectionMessage reply;
  bool record_heartbeat = false;         // the silence starts again
  std::optional<std::string> new_leader;  // onNewLeader with this id
};

// Decide applies one received message to the state and gives the reply.
Decision Decide(ElectionState& s, const std::string& self, const ElectionMessage& m);

// Quorum over n entries of the node table: n / 2 + 1.
int Quorum(int n);

// "9s", "1m5s": a duration rounded to the second, as the log shows it.
std::string FormatSeconds(Ms d);

class ElectionModule {
 public:
  using NodesFn = std::function<std::vector<NodeInfo>()>;
  using ClientFn = std::function<std::shared_ptr<Client>()>;

  ElectionModule(std::string node_id, NodesFn nodes, ClientFn client, Timings t);
  ~ElectionModule();

  void SetCallbacks(std::function<void()> on_become_leader, std::function<void(const std::string&)> on_new_leader);

  void Start(std::stop_token stop, bool as_leader);
  void Stop();

  httpx::Response HandleElection(httpx::Request& req);
  // processElectionMsg: the decision under the lock, then its effects.
  ElectionMessage Process(const ElectionMessage& m);
  // One election (the watch's step); true when this node won.
  bool StartElection();

  void RecordHeartbeat();
  Ms TimeSinceHeartbeat() const;

  int64_t Term() const;
  std::string LeaderID() const;
  bool IsLeader() const;
  // Adopts a leader and term learnt from a join reply.
  void Adopt(const std::string& leader, int64_t term);

 private:
  void LeaderHeartbeatLoop(std::stop_token st);
  void FollowerWatchLoop(std::stop_token st);
  void Broadcast(const ElectionMessage& m, bool skip_offline);
  utils::Result<ElectionMessage> Send(const std::string& addr, const ElectionMessage& m);
  void EnsureHeartbeatLoop();

  std::string node_id_;
  NodesFn nodes_;
  ClientFn client_;
  Timings t_;
  std::function<void()> on_become_leader_;
  std::function<void(const std::string&)> on_new_leader_;

  mutable std::mutex mu_;  // the state and every decision over it
  ElectionState state_;
  mutable std::mutex hb_mu_;
  std::chrono::steady_clock::time_point last_heartbeat_ = std::chrono::steady_clock::now();

  std::mutex loops_mu_;
  std::stop_source stop_;
  std::stop_token outer_;
  bool hb_loop_started_ = false;
  std::vector<std::jthread> loops_;
  TaskGroup sends_;
};

}  // namespace cluster

#pragma once
// One SSH connection, served on its own thread, which alone touches the
// ssh_session, its channels and their target sockets (all in one ssh_event).
// Other threads reach it only through its Mailbox: posted completions (the
// password check, name resolution) and the close request of CloseFunc.
#include <libssh/callbacks.h>
#include <libssh/libssh.h>
#include <libssh/server.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "internal/sessions/manager.hpp"
#include "proxy/bridge.hpp"
#include "proxy/env.hpp"

namespace proxy {

// Mailbox: how other threads wake a session thread. Owns an eventfd that
// outlives the thread, so late writers never touch a closed descriptor.
class Mailbox {
 public:
  Mailbox();
  ~Mailbox();
  Mailbox(const Mailbox&) = delete;
  Mailbox& operator=(const Mailbox&) = delete;
  int Fd() const { return efd_; }
  void Post(std::function<void()> fn);
  void RequestClose();
  bool CloseRequested() const { return close_.load(); }
  // Runs the posted functions (session thread only).
  void Drain();

 private:
  void Wake();
  int efd_;
  std::mutex mu_;
  std::deque<std::function<void()>> q_;
  std::atomic<bool> close_{false};
};

using SteadyClock = std::chrono::steady_clock;

struct AuthOutcome;

// The largest piece a relay moves at once.
inline constexpr std::size_t kRelayChunk = 256 * 1024;

// Frees an ssh_message when it goes out of scope (null is allowed).
struct MsgGuard {
  ssh_message m;
  ~MsgGuard() {
    if (m) ssh_message_free(m);
  }
};

class SshConn {
 public:
  SshConn(int fd, std::string remote, std::shared_ptr<TunnelEnv> env, PreLoginPermit permit = {});
  ~SshConn();
  SshConn(const SshConn&) = delete;
  SshConn& operator=(const SshConn&) = delete;
  void Run();

 private:
  // A channel and, for direct-tcpip, its target socket.
  struct Relay {
    ssh_channel ch = nullptr;
    int fd = -1;
    bool session_channel = false;
    int udp_port = 0;  // > 0: a UDP-gateway channel
    std::string c2t;   // read from the channel, not yet sent to the target
    std::size_t c2t_off = 0;
    std::string t2c;   // read from the target, not yet written to the channel
    std::size_t t2c_off = 0;
    bool c2t_done = false;
    bool t2c_done = false;
    bool c2t_discard = false;  // target no longer writable: drop channel data
    uint64_t session_pending = 0;
  };
  // A direct-tcpip open waiting for its target's connect.
  struct Dial {
    int id = 0;
    ssh_message msg = nullptr;
    std::string host;
    int port = 0;
    int udp_port = 0;
    std::vector<sockaddr_storage> addrs;
    std::size_t next = 0;
    int fd = -1;
    bool resolving = false;
    std::string last_error;
    SteadyClock::time_point deadline;
  };

  void RunSteps();
  bool Handshake();
  bool KeyExchange();
  // Tells the pre-login gate the connection is moving when bytes went
  // either way since the last look.
  void NoteTraffic();
  bool Authenticate();
  void HandleAuthMessage(ssh_message msg);
  void CheckPassword(ssh_message msg);
  // Hands the waiting attempt (auth_msg_) to the login lane, or schedules a
  // retry when the check cannot start yet.
  void StartCheck();
  void RetryLater();
  void FinishPassword(const AuthOutcome& out, const std::string& ssh_user);
  bool Admit();
  void Serve();
  void ClosePath();

  void HandleMessage(ssh_message msg);
  void OpenSessionChannel(ssh_message msg);
  void OpenDirectTCPIP(ssh_message msg);
  // The most UDP-gateway channels the account may hold at once: its
  // connection limit times udpgw_clientes_por_conexao, at most half of
  // udpgw_max_clients (a gateway port's cap; at least 1), so one account
  // cannot take a port from everyone else.
  int GatewayShare() const;
  // Takes a gateway slot of the account for a channel being opened; false
  // (logged once per run of refusals) when the account holds its share.
  bool ReserveGatewayChannel(int port);
  void StartDial(ssh_message msg, std::string host, int port, int udp_port, std::chrono::milliseconds limit);
  // Drops the addresses of a channel's target that are the server's own and
  // not opened by the operator; logs the first refusal of each target.
  void KeepReachable(Dial& d);
  void TryNextAddress(Dial& d);
  void ServiceDials();
  void FinishDial(Dial& d, bool ok);
  void ChannelRequest(ssh_message msg);
  bool ServiceRelays();  // true when some relay made progress
  bool ServiceRelay(Relay& r, bool& progress);  // false when the relay is finished
  void CloseRelay(Relay& r);
  bool KeepaliveTick();
  // Sends the keepalive request; false when the connection is broken.
  bool SendKeepalive();
  bool Connected();
  // One wait of the session's poll loop; false on a poll error.
  bool Poll(int timeout_ms);
  // Whether poll reported any of `events` on fd since the last call (which
  // forgets them).
  bool TakeFired(int fd, short events);
  static int OnFdEvent(socket_t fd, int revents, void* self);
  void Want(int fd, short events);
  void Count(bool rx, std::size_t n);

  const int fd_;
  const std::string remote_;
  const std::string ip_;
  std::shared_ptr<TunnelEnv> env_;
  std::shared_ptr<Mailbox> mailbox_;
  PreLoginPermit prelogin_;  // given back at login or when the connection ends
  ssh_session sess_ = nullptr;
  ssh_event event_ = nullptr;
  ssh_callbacks_struct callbacks_{};
  // Bytes libssh has read from and written to the client's socket, and the
  // whole packets it has received and sent (its own replies included).
  ssh_counter_struct socket_counter_{};
  ssh_counter_struct packet_counter_{};
  uint64_t traffic_seen_ = 0;  // in + out bytes at the gate's last news

  // Login result.
  std::string user_id_, usuario_, plano_tipo_, ssh_user_;
  bool authenticated_ = false;
  ssh_message auth_msg_ = nullptr;  // the password attempt being checked
  int failed_passwords_ = 0;
  // The attempt's check is on the login lane (the client's login time does
  // not run meanwhile: it waits on us, not we on it).
  bool checking_ = false;
  // The attempt waits for its address's turn (an attempt place of the
  // lockout, room in the lane's queue); the login time does not run either.
  bool waiting_turn_ = false;
  SteadyClock::time_point retry_at_{};  // a busy attempt's next check (zero: none)
  bool locked_out_ = false;             // the address got locked during this login

  sessions::SessaoPtr sessao_;  // set once admitted
  bool closed_ = false;          // the close path ran
  std::list<Relay> relays_;
  std::list<Dial> dials_;
  bool gateway_refusal_logged_ = false;  // the account's share was met and logged
  std::set<std::string> local_refusals_logged_;  // targets refused as the server's own
  int next_dial_id_ = 0;
  std::map<int, short> registered_;
  std::map<int, short> fired_;  // events poll reported, per descriptor
  std::unique_ptr<char[]> buf_;  // target reads; pages are touched only when used
  SteadyClock::time_point last_activity_refresh_{};

  // Keepalive state.
  SteadyClock::time_point next_tick_{};
  bool ka_pending_ = false;
  uint64_t ka_sent_in_ = 0;  // packets received when the request went out
  SteadyClock::time_point ka_deadline_{};
};

}  // namespace proxy

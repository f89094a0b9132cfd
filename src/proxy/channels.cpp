// The channels of an SSH connection: "session" channels (no shell: input is
// read and thrown away) and "direct-tcpip" channels relayed to their target
// or to the UDP gateway. Everything here runs on the session thread.
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "config/config.hpp"
#include "internal/utils/format.hpp"
#include "internal/utils/log.hpp"
#include "internal/utils/worker_pool.hpp"
#include "internal/utils/log_repeat.hpp"
#include "proxy/ssh_conn.hpp"

namespace proxy {

namespace {

constexpr uint64_t kSessionBatch = 262144;

std::vector<sockaddr_storage> Resolve(const std::string& host, int port, int flags, std::string& err) {
  std::vector<sockaddr_storage> out;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = flags;
  addrinfo* res = nullptr;
  std::string h = host;
  if (h.size() > 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  int rc = getaddrinfo(h.c_str(), std::to_string(port).c_str(), &hints, &res);
  if (rc != 0) {
    err = gai_strerror(rc);
    return out;
  }
  for (addrinfo* a = res; a; a = a->ai_next) {
    sockaddr_storage ss{};
    std::memcpy(&ss, a->ai_addr, a->ai_addrlen);
    out.push_back(ss);
  }
  freeaddrinfo(res);
  return out;
}

// The UDP-gateway channels every session of the account holds or is opening.
int GatewayChannelsOf(const std::string& usuario_id) {
  int total = 0;
  for (const auto& s : sessions::GetManager().Listar()) {
    if (s->UsuarioID == usuario_id) total += s->GetUDPConns();
  }
  return total;
}

socklen_t AddrLen(const sockaddr_storage& ss) {
  return ss.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
}

}  // namespace

void SshConn::HandleMessage(ssh_message msg) {
  int type = ssh_message_type(msg);
  if (type == SSH_REQUEST_CHANNEL_OPEN) {
    switch (ssh_message_subtype(msg)) {
      case SSH_CHANNEL_SESSION:
        OpenSessionChannel(msg);
        return;
      case SSH_CHANNEL_DIRECT_TCPIP:
        OpenDirectTCPIP(msg);
        return;
      default:
        break;  // unsupported channel type: refused below
    }
  } else if (type == SSH_REQUEST_CHANNEL) {
    ChannelRequest(msg);
    return;
  }
  MsgGuard guard{msg};
  ssh_message_reply_default(msg);
}

void SshConn::OpenSessionChannel(ssh_message msg) {
  MsgGuard guard{msg};
  ssh_channel ch = ssh_message_channel_request_open_reply_accept(msg);
  if (!ch) return;
  Relay r;
  r.ch = ch;
  r.session_channel = true;
  relays_.push_back(std::move(r));
}

void SshConn::ChannelRequest(ssh_message msg) {
  MsgGuard guard{msg};
  ssh_channel ch = ssh_message_channel_request_channel(msg);
  bool shell_like = false;
  for (const auto& r : relays_) {
    if (r.ch == ch && r.session_channel) {
      int sub = ssh_message_subtype(msg);
      shell_like = sub == SSH_CHANNEL_REQUEST_EXEC || sub == SSH_CHANNEL_REQUEST_SHELL || sub == SSH_CHANNEL_REQUEST_PTY;
    }
  }
  if (shell_like) {
    ssh_message_channel_request_reply_success(msg);
  } else {
    ssh_message_reply_default(msg);  // failure, only where a reply is wanted
  }
}

void SshConn::OpenDirectTCPIP(ssh_message msg) {
  const char* dest = ssh_message_channel_request_open_destination(msg);
  int port = ssh_message_channel_request_open_destination_port(msg);
  // libssh keeps the port in 16 bits of a wider field: check it before use.
  if (!dest || !*dest || port < 1 || port > 65535) {
    MsgGuard guard{msg};
    ssh_message_reply_default(msg);
    return;
  }
  const auto& ports = env_->cfg->UDPGWPorts;
  if (std::find(ports.begin(), ports.end(), port) != ports.end()) {
    if (sessao_->Plano && sessao_->Plano->MaxUDPConns < 0) {
      MsgGuard guard{msg};
      ssh_message_reply_default(msg);
      // Apps retry these opens without end: one line per account and period.
      utils::LogRepeats().Log("[UDPGW] Bloqueado (UDP desabilitado) usuario=" + utils::CutForLog(usuario_), [&] {
        utils::Logf("[UDPGW] Bloqueado (UDP desabilitado) usuario=%s plano=%s", utils::CutForLog(usuario_).c_str(),
                    sessao_->Plano->Tipo.c_str());
      });
      return;
    }
    if (!ReserveGatewayChannel(port)) {
      MsgGuard guard{msg};
      ssh_message_reply_default(msg);
      return;
    }
    StartDial(msg, env_->cfg->UDPGWAddr, port, port, env_->ssh.udpgw_dial);
    return;
  }
  StartDial(msg, dest, port, 0, env_->ssh.dial);
}

int SshConn::GatewayShare() const {
  const auto& cfg = *env_->cfg;
  const long long share = static_cast<long long>(std::max(1, sessao_->LimiteConexoes)) * cfg.UDPGWClientesPorConexao;
  const long long half_port = std::max(1, cfg.UDPGWMaxClients / 2);
  return static_cast<int>(std::min<long long>(share, half_port));
}

bool SshConn::ReserveGatewayChannel(int port) {
  const int share = GatewayShare();
  const int held = GatewayChannelsOf(user_id_);
  if (held >= share) {
    // Once per run of refusals: the flag clears when a channel is granted.
    if (!gateway_refusal_logged_) {
      utils::Logf("[UDPGW] Recusado (cota da conta) usuario=%s porta=%d canais=%d cota=%d", usuario_.c_str(), port,
                  held, share);
      gateway_refusal_logged_ = true;
    }
    return false;
  }
  gateway_refusal_logged_ = false;
  // Counted from the open on, so a burst of opens meets the share before any
  // of them has connected; a failed dial gives the slot back.
  sessao_->AddUDPConn();
  return true;
}

void SshConn::StartDial(ssh_message msg, std::string host, int port, int udp_port,
                        std::chrono::milliseconds limit) {
  Dial& d = dials_.emplace_back();
  d.id = ++next_dial_id_;
  d.msg = msg;
  d.host = std::move(host);
  d.port = port;
  d.udp_port = udp_port;
  d.deadline = SteadyClock::now() + limit;
  std::string err;
  d.addrs = Resolve(d.host, port, AI_NUMERICHOST | AI_NUMERICSERV, err);
  if (!d.addrs.empty()) {
    KeepReachable(d);
    TryNextAddress(d);
    return;
  }
  // A name: resolved on the worker pool, never on this thread.
  d.resolving = true;
  std::weak_ptr<Mailbox> mb = mailbox_;
  utils::WorkerPool::Shared().Post([mb, id = d.id, host = d.host, port, this] {
    std::string e;
    auto addrs = Resolve(host, port, AI_NUMERICSERV, e);
    if (auto box = mb.lock()) {
      box->Post([this, id, addrs = std::move(addrs), e] {
        for (auto& x : dials_) {
          if (x.id != id) continue;
          x.resolving = false;
          x.addrs = addrs;
          x.last_error = e.empty() ? "no such host" : e;
          KeepReachable(x);
          TryNextAddress(x);
        }
      });
    }
  });
}

void SshConn::KeepReachable(Dial& d) {
  if (d.udp_port > 0) return;  // the gateway's own address, chosen by the operator
  const TargetPolicy none;
  const TargetPolicy& policy = env_->local_targets ? *env_->local_targets : none;
  const auto refused = std::remove_if(d.addrs.begin(), d.addrs.end(),
                                      [&](const sockaddr_storage& a) { return !policy.Allows(a); });
  if (refused == d.addrs.end()) return;
  d.addrs.erase(refused, d.addrs.end());
  d.last_error = "connect: connection refused";
  // Once per target and session; a session naming endless targets stops
  // being logged after the first few.
  constexpr std::size_t kMaxLogged = 32;
  const std::string target = d.host + ":" + std::to_string(d.port);
  if (local_refusals_logged_.size() < kMaxLogged && local_refusals_logged_.insert(target).second) {
    utils::Logf("[SSH] Destino local recusado usuario=%s destino=%s", utils::CutForLog(usuario_).c_str(),
                utils::Quote(utils::CutForLog(target)).c_str());
  }
}

void SshConn::TryNextAddress(Dial& d) {
  while (d.next < d.addrs.size()) {
    const sockaddr_storage& a = d.addrs[d.next];
    int fd = ::socket(a.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      d.last_error = std::strerror(errno);
      ++d.next;
      continue;
    }
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&a), AddrLen(a)) == 0 || errno == EINPROGRESS) {
      d.fd = fd;
      Want(fd, POLLOUT);
      return;
    }
    d.last_error = std::strerror(errno);
    ::close(fd);
    ++d.next;
  }
  // Nothing left to try: ServiceDials refuses the channel.
}

void SshConn::ServiceDials() {
  const auto now = SteadyClock::now();
  for (auto it = dials_.begin(); it != dials_.end();) {
    Dial& d = *it;
    bool done = false, ok = false;
    if (d.fd >= 0) {
      pollfd p{d.fd, POLLOUT, 0};
      if (::poll(&p, 1, 0) > 0) {
        int err = 0;
        socklen_t len = sizeof err;
        getsockopt(d.fd, SOL_SOCKET, SO_ERROR, &err, &len);
        Want(d.fd, 0);
        if (err == 0) {
          done = ok = true;
        } else {
          d.last_error = std::strerror(err);
          ::close(d.fd);
          d.fd = -1;
          ++d.next;
          TryNextAddress(d);
        }
      }
    }
    if (!done && !d.resolving && d.fd < 0) done = true;  // every address failed
    if (!done && now >= d.deadline) {
      d.last_error = "i/o timeout";
      done = true;
    }
    if (done) {
      FinishDial(d, ok);
      it = dials_.erase(it);
    } else {
      ++it;
    }
  }
}

void SshConn::FinishDial(Dial& d, bool ok) {
  MsgGuard guard{d.msg};
  d.msg = nullptr;
  if (!ok) {
    if (d.fd >= 0) {
      Want(d.fd, 0);
      ::close(d.fd);
      d.fd = -1;
    }
    // libssh 0.10 always refuses with reason 1 and no text.
    ssh_message_reply_default(guard.m);
    if (d.udp_port > 0) sessao_->RemoveUDPConn();
    if (d.udp_port > 0)
      utils::LogRepeats().Log("[UDPGW] Falha ao conectar usuario=" + utils::CutForLog(usuario_), [&] {
        utils::Logf("[UDPGW] Falha ao conectar em %s:%d: dial tcp %s:%d: %s", utils::CutForLog(d.host).c_str(), d.port,
                    utils::CutForLog(d.host).c_str(), d.port, d.last_error.c_str());
      });
    return;
  }
  int fd = d.fd;
  d.fd = -1;
  int sz = d.udp_port > 0 ? 262144 : 65536;
  TuneConn(fd, sz, sz);
  ssh_channel ch = ssh_message_channel_request_open_reply_accept(guard.m);
  if (!ch) {
    ::close(fd);
    if (d.udp_port > 0) sessao_->RemoveUDPConn();
    return;
  }
  Relay r;
  r.ch = ch;
  r.fd = fd;
  r.udp_port = d.udp_port;
  relays_.push_back(std::move(r));
  if (d.udp_port > 0) {
    utils::Logf("[UDPGW] Canal aberto usuario=%s porta=%d slots_totais=%d/%d", usuario_.c_str(), d.udp_port,
                sessions::GetManager().TotalSlotsUsuario(user_id_), sessao_->LimiteConexoes);
  }
}

bool SshConn::ServiceRelays() {
  bool progress = false;
  for (auto it = relays_.begin(); it != relays_.end();) {
    if (ServiceRelay(*it, progress)) {
      ++it;
    } else {
      CloseRelay(*it);
      it = relays_.erase(it);
    }
  }
  return progress;
}

bool SshConn::ServiceRelay(Relay& r, bool& progress) {
  if (r.session_channel) {
    // Input is read and thrown away; it still counts as received.
    for (;;) {
      int n = ssh_channel_read_nonblocking(r.ch, buf_.get(), static_cast<uint32_t>(kRelayChunk), 0);
      if (n <= 0) break;
      progress = true;
      sessao_->AddBytes(n, 0);
      r.session_pending += n;
      if (r.session_pending >= kSessionBatch) {
        sessao_->AddPacotes(1, 0);
        r.session_pending = 0;
      }
    }
    return !(ssh_channel_is_closed(r.ch) || (ssh_channel_is_eof(r.ch) && ssh_channel_poll(r.ch, 0) <= 0));
  }
  if (ssh_channel_is_closed(r.ch)) return false;

  // Client to target: what the socket takes; the channel's window opens
  // only as its buffered data is consumed.
  for (int round = 0; round < 8 && !r.c2t_done; ++round) {
    if (r.c2t_off < r.c2t.size()) {
      if (r.c2t_discard) {
        r.c2t_off = r.c2t.size();
      } else {
        ssize_t n = ::send(r.fd, r.c2t.data() + r.c2t_off, r.c2t.size() - r.c2t_off, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
          r.c2t_off += n;
          Count(true, n);
          progress = true;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
          break;
        } else {
          r.c2t_discard = true;  // the target is gone: this direction ends
        }
        if (r.c2t_off < r.c2t.size()) continue;
      }
    }
    r.c2t.clear();
    r.c2t_off = 0;
    int avail = ssh_channel_poll(r.ch, 0);
    if (avail == SSH_EOF) {
      if (!r.c2t_discard) ::shutdown(r.fd, SHUT_WR);
      r.c2t_done = true;
      break;
    }
    if (avail == SSH_ERROR) {
      r.c2t_done = r.t2c_done = true;
      break;
    }
    if (avail <= 0) break;
    int n = ssh_channel_read_nonblocking(r.ch, buf_.get(),
                                         static_cast<uint32_t>(std::min<std::size_t>(avail, kRelayChunk)), 0);
    if (n <= 0) break;
    progress = true;
    if (r.c2t_discard) continue;
    // Sent straight from the read buffer; only what the socket does not take
    // now is kept for later.
    ssize_t sent = ::send(r.fd, buf_.get(), n, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent > 0) Count(true, sent);
    if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      r.c2t_discard = true;  // the target is gone: this direction ends
      continue;
    }
    if (sent < n) {
      std::size_t kept = sent > 0 ? static_cast<std::size_t>(sent) : 0;
      r.c2t.assign(buf_.get() + kept, n - kept);
      r.c2t_off = 0;
      break;
    }
  }

  // Target to client: never more than the channel's window, and the target
  // is read only when poll found it readable.
  bool target_ready = TakeFired(r.fd, POLLIN | POLLHUP | POLLERR);
  for (int round = 0; round < 8 && !r.t2c_done; ++round) {
    uint32_t window = ssh_channel_window_size(r.ch);
    if (r.t2c_off < r.t2c.size()) {
      if (window == 0) break;
      std::size_t len = std::min<std::size_t>(window, r.t2c.size() - r.t2c_off);
      int w = ssh_channel_write(r.ch, r.t2c.data() + r.t2c_off, static_cast<uint32_t>(len));
      if (w < 0) {
        r.t2c_done = r.c2t_done = true;
        break;
      }
      r.t2c_off += w;
      if (w > 0) {
        Count(false, w);
        progress = true;
      }
      if (r.t2c_off < r.t2c.size()) continue;
      r.t2c.clear();
      r.t2c_off = 0;
      window = ssh_channel_window_size(r.ch);
    }
    if (window == 0 || !target_ready) break;
    ssize_t n = ::recv(r.fd, buf_.get(), std::min<std::size_t>(window, kRelayChunk), MSG_DONTWAIT);
    if (n > 0) {
      int w = ssh_channel_write(r.ch, buf_.get(), static_cast<uint32_t>(n));
      if (w < 0) {
        r.t2c_done = r.c2t_done = true;
        break;
      }
      if (w > 0) Count(false, w);
      if (w < n) {
        r.t2c.assign(buf_.get() + w, n - w);
        r.t2c_off = 0;
      }
      progress = true;
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    // End of the target's stream, or an error: end of stream to the client.
    ssh_channel_send_eof(r.ch);
    ::shutdown(r.fd, SHUT_RD);
    r.t2c_done = true;
  }

  if (r.c2t_done && r.t2c_done) return false;
  short want = 0;
  if (!r.t2c_done && r.t2c_off >= r.t2c.size() && ssh_channel_window_size(r.ch) > 0) want |= POLLIN;
  if (!r.c2t_done && !r.c2t_discard && r.c2t_off < r.c2t.size()) want |= POLLOUT;
  Want(r.fd, want);
  return true;
}

void SshConn::CloseRelay(Relay& r) {
  if (r.fd >= 0) {
    Want(r.fd, 0);
    ::close(r.fd);
    r.fd = -1;
  }
  if (r.ch) {
    ssh_channel_close(r.ch);
    ssh_channel_free(r.ch);
    r.ch = nullptr;
  }
  if (r.udp_port > 0) {
    int left = sessao_->RemoveUDPConn();
    utils::Logf("[UDPGW] Canal encerrado usuario=%s porta=%d udp_restantes=%d slots_totais=%d/%d", usuario_.c_str(),
                r.udp_port, left, sessions::GetManager().TotalSlotsUsuario(user_id_), sessao_->LimiteConexoes);
  }
}

}  // namespace proxy

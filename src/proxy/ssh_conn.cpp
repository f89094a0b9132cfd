#include "proxy/ssh_conn.hpp"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdio>

#include "internal/utils/address.hpp"
#include "internal/utils/format.hpp"
#include "internal/utils/guard.hpp"
#include "internal/utils/log.hpp"
#include "internal/utils/log_repeat.hpp"
#include "internal/utils/thread.hpp"
#include "internal/utils/uuid.hpp"
#include "internal/utils/worker_pool.hpp"
#include "proxy/hostkey.hpp"
#include "proxy/lockout.hpp"
#include "proxy/login_check.hpp"

namespace proxy {

namespace {

void ReplyGlobalRequest(ssh_session, ssh_message msg, void*) {
  // Every global request of the client is refused (a reply only where wanted).
  ssh_message_reply_default(msg);
}

// Each SSH session runs on its own detached thread with a small stack.
constexpr std::size_t kSessionStack = 256 * 1024;

// A login whose check could not run (the server busy or its database away)
// is checked again after this pause, within the client's login time.
constexpr auto kRetryPause = std::chrono::seconds(1);
// However long the checks queue, a login ends after this long.
constexpr auto kLoginHangGuard = std::chrono::minutes(10);

// What a client is told when its login ends without an answer about its
// password.
constexpr const char* kBusyText = "servidor ocupado, tente novamente em instantes";
constexpr const char* kLockedText = "muitas tentativas de login deste IP, tente mais tarde";

}  // namespace

Mailbox::Mailbox() : efd_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}
Mailbox::~Mailbox() {
  if (efd_ >= 0) ::close(efd_);
}

void Mailbox::Wake() {
  uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(efd_, &one, sizeof one);
}

void Mailbox::Post(std::function<void()> fn) {
  {
    std::lock_guard lock(mu_);
    q_.push_back(std::move(fn));
  }
  Wake();
}

void Mailbox::RequestClose() {
  close_.store(true);
  Wake();
}

void Mailbox::Drain() {
  uint64_t v;
  [[maybe_unused]] auto n = ::read(efd_, &v, sizeof v);
  std::deque<std::function<void()>> q;
  {
    std::lock_guard lock(mu_);
    q.swap(q_);
  }
  for (auto& fn : q) fn();
}

void StartSSH(int fd, std::string remote, std::shared_ptr<TunnelEnv> env, PreLoginPermit permit) {
  auto held = std::make_shared<PreLoginPermit>(std::move(permit));  // the thread's function is copyable
  utils::SpawnDetached([fd, remote = std::move(remote), env = std::move(env), held]() mutable {
    SshConn conn(fd, std::move(remote), std::move(env), std::move(*held));
    conn.Run();
  }, kSessionStack);
}

SshConn::SshConn(int fd, std::string remote, std::shared_ptr<TunnelEnv> env, PreLoginPermit permit)
    : fd_(fd),
      remote_(std::move(remote)),
      ip_(utils::HostOf(remote_)),
      env_(std::move(env)),
      mailbox_(std::make_shared<Mailbox>()),
      prelogin_(std::move(permit)) {}

SshConn::~SshConn() {
  // Before the socket closes: the pre-login gate stops tracking it first.
  prelogin_.Release();
  if (auth_msg_) ssh_message_free(auth_msg_);
  for (auto& r : relays_) {
    if (r.fd >= 0) ::close(r.fd);
  }
  for (auto& d : dials_) {
    if (d.fd >= 0) ::close(d.fd);
    if (d.msg) ssh_message_free(d.msg);
  }
  if (event_) {
    for (auto& [fd, ev] : registered_) ssh_event_remove_fd(event_, fd);
    ssh_event_remove_fd(event_, mailbox_->Fd());
    if (sess_) ssh_event_remove_session(event_, sess_);
    ssh_event_free(event_);
  }
  if (sess_) {
    ssh_disconnect(sess_);
    ssh_free(sess_);  // closes its end of the pair
  } else {
    ::close(fd_);
  }
}

void SshConn::Run() {
  // Nothing thrown while serving this connection may leave its thread: it is
  // logged once and ends this connection alone (its session finished).
  try {
    RunSteps();
  } catch (...) {
    utils::LogException("SSH", std::current_exception());
    if (sessao_ && !closed_) ClosePath();
  }
}

void SshConn::RunSteps() {
  LoginLockout& lockout = GetLockout();
  if (!lockout.CheckAllowed(ip_)) {
    utils::LogRepeats().Log("[SSH] Conexão bloqueada (lockout) IP=" + ip_,
                            [&] { utils::Logf("[SSH] Conexão bloqueada (lockout) IP %s", ip_.c_str()); });
    return;
  }
  HostKey& hk = GenerateHostKey();
  if (!hk.error.empty()) {
    utils::Logf("[SSH] Falha ao carregar chave: %s", hk.error.c_str());
    return;
  }
  if (!Handshake()) return;
  if (!Authenticate()) return;
  prelogin_.LoggedIn();  // no longer counts against the pre-login caps
  if (!Admit()) return;
  Serve();
  ClosePath();
}

bool SshConn::Handshake() {
  HostKey& hk = GenerateHostKey();
  ssh_session s = ssh_new();
  if (!s) return false;
  int rc;
  {
    std::lock_guard lock(hk.accept_mu);
    rc = ssh_bind_accept_fd(hk.bind, s, fd_);
  }
  sess_ = s;  // from here on the session owns the descriptor
  if (rc != SSH_OK) return false;
  // The keepalive sees the client's answer in the packet count: libssh
  // consumes the reply itself and tells no one.
  ssh_set_counters(sess_, &socket_counter_, &packet_counter_);
  long secs = std::max<long>(1, std::chrono::duration_cast<std::chrono::seconds>(env_->ssh.login).count());
  ssh_options_set(sess_, SSH_OPTIONS_TIMEOUT, &secs);
  ssh_set_blocking(sess_, 0);
  event_ = ssh_event_new();
  if (!event_) return false;
  if (!KeyExchange()) return false;
  prelogin_.Advance(Progress::kKeyExchange);

  callbacks_.userdata = this;
  callbacks_.global_request_function = ReplyGlobalRequest;
  ssh_callbacks_init(&callbacks_);
  ssh_set_callbacks(sess_, &callbacks_);
  ssh_event_add_fd(event_, mailbox_->Fd(), POLLIN, OnFdEvent, this);
  return true;
}

bool SshConn::KeyExchange() {
  // Non-blocking, so that the pre-login gate learns how far the client has
  // got (its version line, then each packet) while the exchange runs.
  const auto deadline = SteadyClock::now() + env_->ssh.login;
  bool version = false;
  bool polled = false;
  for (;;) {
    const int rc = ssh_handle_key_exchange(sess_);
    if (rc == SSH_OK) return polled || ssh_event_add_session(event_, sess_) == SSH_OK;
    if (rc != SSH_AGAIN) return false;
    if (!polled) {
      // The session's socket joins the event once libssh has set it up.
      if (ssh_event_add_session(event_, sess_) != SSH_OK) return false;
      polled = true;
    }
    if (!version && ssh_get_clientbanner(sess_) != nullptr) {
      version = true;
      prelogin_.Advance(Progress::kVersion);
    }
    NoteTraffic();
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
    if (left.count() <= 0) return false;
    if (ssh_event_dopoll(event_, static_cast<int>(std::min<long>(left.count(), 200))) == SSH_ERROR) return false;
    if (ssh_get_status(sess_) & (SSH_CLOSED | SSH_CLOSED_ERROR)) return false;
  }
}

bool SshConn::Authenticate() {
  // The client's login time runs only while the server holds no attempt of
  // it: a check under way, or one waiting for its address's turn (the
  // lockout's attempt places, the lane's queue), waits up to the hang guard
  // and never uses it up.
  auto deadline = SteadyClock::now() + env_->ssh.login;
  const auto hang_guard = SteadyClock::now() + kLoginHangGuard;
  auto last = SteadyClock::now();
  while (!authenticated_) {
    const auto now = SteadyClock::now();
    if (checking_ || waiting_turn_) deadline += now - last;
    last = now;
    if (now >= deadline || now >= hang_guard || locked_out_) {
      if (auth_msg_ || locked_out_) {
        // Waiting on the server, never a wrong password: say why it ends.
        ssh_session_set_disconnect_message(sess_, locked_out_ ? kLockedText : kBusyText);
        const char* why = locked_out_ ? "IP bloqueado" : "servidor ocupado";
        utils::LogRepeats().Log(std::string("[SSH] Login encerrado sem verificação (") + why + ") IP=" + ip_, [&] {
          utils::Logf("[SSH] Login encerrado sem verificação (IP=%s): %s", ip_.c_str(), why);
        });
      }
      return false;
    }
    if (ssh_event_dopoll(event_, 200) == SSH_ERROR) return false;
    if (!ssh_is_connected(sess_)) return false;
    NoteTraffic();
    if (TakeFired(mailbox_->Fd(), POLLIN)) mailbox_->Drain();
    // libssh has no limit on attempts: the third failed password ends it.
    if (failed_passwords_ >= 3) return false;
    if (auth_msg_ && !checking_ && retry_at_ != SteadyClock::time_point{} && SteadyClock::now() >= retry_at_) {
      StartCheck();
    }
    while (!auth_msg_ && !authenticated_) {
      ssh_message msg = ssh_message_get(sess_);
      if (!msg) break;
      HandleAuthMessage(msg);
    }
  }
  return true;
}

void SshConn::NoteTraffic() {
  // Either way counts: after the server's last word the client has its
  // quiet time to answer, however long the server took to say it.
  const uint64_t bytes = socket_counter_.in_bytes + socket_counter_.out_bytes;
  if (bytes == traffic_seen_) return;
  traffic_seen_ = bytes;
  prelogin_.Touch();
}

void SshConn::HandleAuthMessage(ssh_message msg) {
  if (ssh_message_type(msg) == SSH_REQUEST_AUTH && ssh_message_subtype(msg) == SSH_AUTH_METHOD_PASSWORD) {
    CheckPassword(msg);
    return;
  }
  MsgGuard guard{msg};
  if (ssh_message_type(msg) == SSH_REQUEST_AUTH) ssh_message_auth_set_methods(msg, SSH_AUTH_METHOD_PASSWORD);
  ssh_message_reply_default(msg);
}

void SshConn::CheckPassword(ssh_message msg) {
  auth_msg_ = msg;  // waits here until the outcome comes back
  prelogin_.Advance(Progress::kCredentials);
  StartCheck();
}

void SshConn::RetryLater() { retry_at_ = SteadyClock::now() + kRetryPause; }

void SshConn::StartCheck() {
  retry_at_ = {};
  waiting_turn_ = false;
  const char* user = ssh_message_auth_user(auth_msg_);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  // Still the only way to read the password in message-queue mode.
  const char* pass = ssh_message_auth_password(auth_msg_);
#pragma GCC diagnostic pop
  std::string u = user ? user : "";
  std::string p = pass ? pass : "";
  // The attempt counts for the address from now, before any hash.
  auto begun = GetLockout().Begin(ip_, u, p);
  if (begun.start == LoginLockout::Start::kLocked) {
    locked_out_ = true;
    return;
  }
  utils::WorkerPool& lane = TunnelLoginLane();
  if (!begun.attempt || lane.Queued() >= utils::LoginLanes().queue_max) {
    waiting_turn_ = true;  // waiting for its turn, like a check under way
    return RetryLater();
  }
  std::weak_ptr<Mailbox> mb = mailbox_;
  auto attempt = std::make_shared<LoginLockout::Attempt>(std::move(*begun.attempt));
  checking_ = true;
  lane.Post(utils::FairKey{ip_, begun.flagged}, [mb, env = env_, attempt, u, p, this] {
    // A client that has gone costs no hash: its attempt is dropped uncounted.
    if (mb.expired()) return;
    AuthOutcome out = CheckLogin(env->db.get(), *attempt, u, p);
    // The posted function runs only on the session thread while it lives.
    if (auto box = mb.lock()) box->Post([this, out, u] { FinishPassword(out, u); });
  });
}

void SshConn::FinishPassword(const AuthOutcome& out, const std::string& ssh_user) {
  checking_ = false;
  if (out.busy) return RetryLater();  // the attempt stays; nothing is answered yet
  MsgGuard guard{auth_msg_};
  ssh_message msg = auth_msg_;
  auth_msg_ = nullptr;
  if (out.ok) {
    ssh_message_auth_reply_success(msg, 0);
    authenticated_ = true;
    user_id_ = out.user_id;
    usuario_ = out.usuario;
    plano_tipo_ = out.plano;
    ssh_user_ = ssh_user;
    return;
  }
  ++failed_passwords_;
  ssh_message_auth_set_methods(msg, SSH_AUTH_METHOD_PASSWORD);
  ssh_message_reply_default(msg);
}

bool SshConn::Admit() {
  if (user_id_.empty()) user_id_ = ssh_user_;
  if (usuario_.empty()) usuario_ = ssh_user_;
  if (plano_tipo_.empty()) plano_tipo_ = "gratuito";

  auto plano = std::make_shared<sessions::Plano>();
  bool found = false;
  if (env_->db) {
    auto p = env_->db->ObterPlano(plano_tipo_);
    if (p.ok() && p->has_value()) {
      *plano = sessions::NewPlanoFromDB(**p);
      found = true;
    }
  }
  if (!found) {
    plano->Tipo = plano_tipo_;
    plano->BurstMultiply = 1;
    plano->MaxConexoes = 1;
    plano->MaxUDPConns = 1;
    plano->Prioridade = 10;
  }
  int limit = plano->MaxConexoes < 1 ? 1 : plano->MaxConexoes;
  if (env_->db) {
    auto acc = env_->db->ObterUsuarioPorID(user_id_);
    if (acc.ok() && acc->has_value() && (*acc)->LimiteConexoes >= 1) limit = (*acc)->LimiteConexoes;
  }

  sessions::Manager& reg = sessions::GetManager();
  int slots = reg.TotalSlotsUsuario(user_id_);
  if (slots >= limit) {
    // A client that reconnects in a loop: one line per account and period.
    utils::LogRepeats().Log("[SSH] Limite de slots atingido usuario=" + utils::CutForLog(usuario_), [&] {
      utils::Logf("[SSH] Limite de slots atingido (usuario=%s slots_atuais=%d limite=%d) — recusando",
                  utils::CutForLog(usuario_).c_str(), slots, limit);
    });
    return false;
  }

  auto s = std::make_shared<sessions::Sessao>();
  s->ID = utils::NewUUIDOrClock();
  s->UsuarioID = user_id_;
  s->Usuario = usuario_;
  s->RemoteAddr = remote_;
  s->Plano = plano;
  s->LimiteConexoes = limit;
  s->IniciadaEm = sessions::Clock::now();
  s->UltimaAtiv = sessions::Clock::now();
  // The mailbox (and its eventfd) outlives this thread: a late CloseFunc is harmless.
  s->CloseFunc = [mb = mailbox_] { mb->RequestClose(); };
  sessao_ = s;

  int kicked = reg.KickExcedentes(user_id_, limit);
  if (kicked > 0 && env_->db) {
    (void)env_->db->InserirLog(
        "AVISO", "LIMITE", user_id_, remote_,
        utils::Format("%s: %d sessão(ões) excedente(s) kickada(s) (limite: %d)", usuario_.c_str(), kicked, limit));
  }
  reg.Adicionar(s);

  if (env_->db) {
    utils::Status st = env_->db->CriarSessao(s->ID, user_id_, remote_, "SSH Tunnel");
    if (!st.ok()) {
      utils::Logf("[SSH] ⚠ SESSÃO %s NÃO SALVA: %s (usuario=%s ip=%s)", s->ID.c_str(), st.error().message.c_str(),
                  usuario_.c_str(), remote_.c_str());
    } else {
      utils::Logf("[SSH] Sessão %s registrada (usuario=%s ip=%s slots=%d/%d)", s->ID.c_str(), usuario_.c_str(),
                  remote_.c_str(), reg.TotalSlotsUsuario(user_id_), limit);
    }
  } else {
    utils::Logf("[SSH] ⚠ SESSÃO %s NÃO SALVA NO BANCO (usuario=%s ip=%s)", s->ID.c_str(), usuario_.c_str(),
                remote_.c_str());
  }
  next_tick_ = SteadyClock::now() + env_->ssh.keepalive;
  return true;
}

void SshConn::Serve() {
  buf_ = std::make_unique_for_overwrite<char[]>(kRelayChunk);
  bool busy = false;
  for (;;) {
    int timeout_ms = 0;
    if (!busy) {
      auto now = SteadyClock::now();
      auto next = std::min(next_tick_, now + std::chrono::seconds(5));
      if (ka_pending_) next = std::min(next, ka_deadline_);
      for (const auto& d : dials_) next = std::min(next, d.deadline);
      timeout_ms = static_cast<int>(std::max<int64_t>(
          0, std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count() + 1));
    }
    if (!Poll(timeout_ms)) break;
    if (!Connected()) break;
    if (TakeFired(mailbox_->Fd(), POLLIN)) mailbox_->Drain();
    if (mailbox_->CloseRequested()) break;
    while (ssh_message msg = ssh_message_get(sess_)) HandleMessage(msg);
    ServiceDials();
    busy = ServiceRelays();
    if (!KeepaliveTick()) break;
    // A write to the client may have found it gone: libssh then no longer
    // polls its socket, so nothing would end the next wait.
    if (!Connected()) break;
  }
}

bool SshConn::Poll(int timeout_ms) {
  uint64_t before = socket_counter_.in_bytes;
  if (ssh_event_dopoll(event_, timeout_ms) == SSH_ERROR) return false;
  // libssh reads the client's socket 4 KiB per poll: while it keeps finding
  // bytes, let it read on (up to 64 KiB) before the relays run, so a busy
  // channel moves one large piece per pass instead of many small ones.
  for (int i = 0; i < 15 && socket_counter_.in_bytes != before; ++i) {
    before = socket_counter_.in_bytes;
    if (ssh_event_dopoll(event_, 0) == SSH_ERROR) return false;
  }
  return true;
}

int SshConn::OnFdEvent(socket_t fd, int revents, void* self) {
  static_cast<SshConn*>(self)->fired_[fd] |= static_cast<short>(revents);
  return 0;
}

bool SshConn::TakeFired(int fd, short events) {
  auto it = fired_.find(fd);
  if (it == fired_.end()) return false;
  bool hit = (it->second & events) != 0;
  fired_.erase(it);
  return hit;
}

bool SshConn::Connected() {
  return ssh_is_connected(sess_) && !(ssh_get_status(sess_) & (SSH_CLOSED | SSH_CLOSED_ERROR));
}

bool SshConn::KeepaliveTick() {
  const auto now = SteadyClock::now();
  auto idle = [&] { return sessions::Clock::now() - sessao_->GetUltimaAtividade() >= env_->ssh.keepalive; };
  if (ka_pending_) {
    if (packet_counter_.in_packets > ka_sent_in_) {
      ka_pending_ = false;  // the client answered (success or failure alike)
    } else if (now >= ka_deadline_) {
      ka_pending_ = false;
      if (idle()) {
        utils::Logf("[SSH] Keepalive timeout (sessão ociosa) usuario=%s ip=%s", usuario_.c_str(), remote_.c_str());
        return false;
      }
    }
  }
  if (!ka_pending_ && now >= next_tick_) {
    next_tick_ = now + env_->ssh.keepalive;
    if (idle()) {
      ka_sent_in_ = packet_counter_.in_packets;
      if (!SendKeepalive()) return false;
      ka_pending_ = true;
      ka_deadline_ = now + env_->ssh.keepalive_wait;
    }
  }
  return true;
}

bool SshConn::SendKeepalive() {
  // libssh keeps the outcome of the last global request until the next call
  // collects it: that call then only clears the old outcome and sends
  // nothing. Send once more when the first call put no packet on the wire.
  // While an earlier request is still unanswered neither call sends; the
  // wait below then counts any packet of the client as its answer.
  const uint64_t before = packet_counter_.out_packets;
  for (int i = 0; i < 2 && packet_counter_.out_packets == before; ++i) {
    if (ssh_send_keepalive(sess_) != SSH_OK) return false;
  }
  return true;
}

void SshConn::ClosePath() {
  closed_ = true;
  for (auto& r : relays_) CloseRelay(r);
  relays_.clear();
  sessions::Manager& reg = sessions::GetManager();
  reg.Remover(sessao_->ID);
  // Kicked sessions were taken out of the registry already; they are
  // finished here all the same, exactly once.
  if (!sessao_->MarkFinished()) return;
  auto st = sessao_->GetStats();
  reg.AddTotais(st);
  if (env_->db)
    (void)env_->db->FinalizarSessao(sessao_->ID, st.BytesTx, st.BytesRx, st.PacotesTx, st.PacotesRx, "disconnect");
}

void SshConn::Want(int fd, short events) {
  auto it = registered_.find(fd);
  short cur = it == registered_.end() ? 0 : it->second;
  if (cur == events) return;
  if (it != registered_.end()) {
    ssh_event_remove_fd(event_, fd);
    registered_.erase(it);
  }
  if (events == 0) fired_.erase(fd);
  if (events != 0 && ssh_event_add_fd(event_, fd, events, OnFdEvent, this) == SSH_OK) registered_[fd] = events;
}

void SshConn::Count(bool rx, std::size_t n) {
  if (rx) {
    sessao_->AddBytes(n, 0);
    sessao_->AddPacotes(1, 0);
  } else {
    sessao_->AddBytes(0, n);
    sessao_->AddPacotes(0, 1);
  }
  // Traffic keeps the session alive: refresh its activity at most once a second.
  auto now = SteadyClock::now();
  if (now - last_activity_refresh_ >= std::chrono::seconds(1)) {
    last_activity_refresh_ = now;
    sessao_->AtualizarAtividade();
  }
}

}  // namespace proxy

#include "proxy/start.hpp"

#include <thread>

#include "config/config.hpp"
#include "internal/utils/address.hpp"
#include "internal/utils/guard.hpp"
#include "internal/utils/log.hpp"
#include "internal/utils/no_destructor.hpp"
#include "proxy/bridge.hpp"

namespace proxy {

namespace {

void StartSessionSweeper(std::chrono::milliseconds every, std::chrono::milliseconds idle) {
  std::thread([every, idle] {
    for (;;) {
      std::this_thread::sleep_for(every);
      SweepSessions(sessions::GetManager(), sessions::Clock::now(), idle);
    }
  }).detach();
}

void Listen(std::stop_token stop, int port, const std::shared_ptr<TunnelEnv>& env) {
  auto& io = TunnelIO();
  auto acceptor = std::make_shared<asio::ip::tcp::acceptor>(io);
  error_code ec;
  asio::ip::tcp::endpoint ep(asio::ip::address_v4::any(), static_cast<unsigned short>(port));
  acceptor->open(ep.protocol(), ec);
  if (!ec) acceptor->set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor->bind(ep, ec);
  if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
  // Tuned once listening (as the listener it applies to), so a port already
  // taken still fails to bind.
  if (!ec) TuneListener(acceptor->native_handle());
  if (ec) {
    utils::Logf("[PROXY] Erro ao ouvir porta %d: listen tcp 0.0.0.0:%d: %s", port, port, ec.message().c_str());
    return;
  }
  utils::Logf("[PROXY] Ouvindo TCP em 0.0.0.0:%d", port);
  asio::co_spawn(io, AcceptConnections(stop, acceptor, env), utils::LogEscaped{"PROXY"});
}

}  // namespace

asio::io_context& TunnelIO() {
  static utils::NoDestructor<asio::io_context> io;
  static std::once_flag started;
  std::call_once(started, [] {
    unsigned n = std::max(1u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < n; ++i) {
      std::thread([] {
        auto guard = asio::make_work_guard(*io);
        utils::RunGuarded("PROXY", [] { io->run(); });
      }).detach();
    }
  });
  return io.get();
}

int SweepSessions(sessions::Manager& reg, sessions::Clock::time_point now, std::chrono::milliseconds idle) {
  int count = 0;
  for (const auto& s : reg.Listar()) {
    auto idle_for = now - s->GetUltimaAtividade();
    if (idle_for < idle) continue;
    utils::Logf("[SWEEPER] Sessão idle %s (usuario=%s idle=%.0fs) — encerrando", s->ID.c_str(), s->Usuario.c_str(),
                std::chrono::duration<double>(idle_for).count());
    if (s->CloseFunc) s->CloseFunc();
    ++count;
  }
  if (count > 0) utils::Logf("[SWEEPER] %d sessão(ões) encerrada(s) por idle", count);
  return count;
}

asio::awaitable<void> AcceptConnections(std::stop_token stop, std::shared_ptr<asio::ip::tcp::acceptor> acceptor,
                                        std::shared_ptr<TunnelEnv> env) {
  // The stop request closes the listener, so the pending accept fails and
  // the loop sees it.
  std::stop_callback on_stop(stop, [acceptor] {
    asio::post(acceptor->get_executor(), [acceptor] {
      error_code ignored;
      acceptor->close(ignored);
    });
  });
  for (;;) {
    error_code ec;
    asio::ip::tcp::socket sock(asio::make_strand(acceptor->get_executor()));
    co_await acceptor->async_accept(sock, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      if (stop.stop_requested() || !acceptor->is_open()) co_return;
      if (auto pause = AcceptPause(ec); pause.count() > 0) {
        asio::steady_timer wait(acceptor->get_executor(), pause);
        co_await wait.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      }
      continue;
    }
    error_code peer_ec;
    auto peer = sock.remote_endpoint(peer_ec);
    std::string remote = peer_ec ? "" : EndpointText(peer);
    PreLoginPermit permit;
    if (env->gate) {
      permit = env->gate->Admit(sock.native_handle(), utils::HostOf(remote));
      if (!permit.Held()) continue;  // the socket closes here
    }
    auto stream = std::make_shared<TcpStream>(std::move(sock));
    auto ex = stream->Executor();
    asio::co_spawn(ex, ServeClient(stream, std::move(remote), env, std::move(permit)), utils::LogEscaped{"PROXY"});
  }
}

void Start(std::stop_token stop, const std::shared_ptr<TunnelEnv>& env, StartOptions opts) {
  // Sized from the open-files limit, which it raises first.
  if (!env->gate) env->gate = PreLoginGate::FromEnvironment();
  if (!env->local_targets) env->local_targets = std::make_shared<TargetPolicy>(TargetPolicy::FromEnvironment());
  // 1. TLS front end.
  if (opts.start_tls) opts.start_tls(env);
  // 2. Idle-session sweeper, and the check that closes the tunnels of
  //    accounts removed, deactivated or expired since they logged in.
  StartSessionSweeper(opts.sweep_every, opts.idle_limit);
  std::thread([check = AccessCheck(env->db, opts.access_check_every)]() mutable {
    utils::RunGuarded("SSH", [&] { check.Run(std::stop_token()); });
  }).detach();
  // 3. UDP gateways (they may fill in the default port list that the
  //    channel handlers route by).
  if (opts.start_udpgw) opts.start_udpgw(*env->cfg);
  // 4. One listener per proxy port.
  for (int port : env->cfg->ProxyPorts) Listen(stop, port, env);
}

}  // namespace proxy

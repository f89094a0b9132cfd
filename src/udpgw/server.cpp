/*
 * Runs a TCP listener on one Asio I/O thread and turns accepted connections, up to MaxClients,
 * into ServerClient objects. Listen binds, Start queues the first accept and launches the thread,
 * and each accept handler queues the next accept until the listener is closed. Calling threads and
 * the I/O thread meet at the flags under mu and at cv, while the client set and its count rely on
 * being used by the I/O thread alone as long as it runs. Close leaves clients connected; the
 * destructor ends them through Shutdown and joins the thread.
 */
#include "udpgw/server.hpp"

#include <algorithm>
#include <future>

#include "internal/utils/format.hpp"
#include "internal/utils/guard.hpp"
#include "udpgw/server_internal.hpp"

namespace udpgw {

namespace {

// The endpoint to listen on: an empty host means every address (both
// families when the system has IPv6); a name is resolved.
utils::Result<tcp::endpoint> ListenEndpoint(asio::io_context& io, const std::string& addr) {
  auto parts = SplitHostPort(addr);
  if (!parts.ok()) return parts.error();
  auto port = ParsePort(parts->second);
  if (!port) return utils::Error("invalid port " + utils::Quote(parts->second));
  const std::string& host = parts->first;
  if (host.empty()) return tcp::endpoint(tcp::v6(), *port);
  boost::system::error_code ec;
  // A literal address is tried first, so only names reach the resolver; of a name's addresses just
  // the first is used.
  auto ip = asio::ip::make_address(host, ec);
  if (!ec) return tcp::endpoint(ip, *port);
  tcp::resolver resolver(io);
  auto results = resolver.resolve(host, parts->second, tcp::resolver::numeric_service, ec);
  if (ec || results.empty()) {
    return utils::Error("lookup " + host + ": " + (ec ? ec.message() : std::string("no such host")));
  }
  return results.begin()->endpoint();
}

// The fall-back to IPv4 applies to wildcard hosts only: an explicit IPv6 address fails instead of
// listening somewhere else. The results of both set_option calls are overwritten by bind, so a
// refused option does not stop the listener.
utils::Result<tcp::acceptor> OpenListener(asio::io_context& io, tcp::endpoint ep, bool any_host) {
  tcp::acceptor acceptor(io);
  boost::system::error_code ec;
  acceptor.open(ep.protocol(), ec);
  if (ec && any_host) {
    ep = tcp::endpoint(tcp::v4(), ep.port());  // no IPv6 on this system
    acceptor.open(ep.protocol(), ec);
  }
  if (ec) return utils::Error("socket: " + ec.message());
  acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (any_host && ep.protocol() == tcp::v6()) acceptor.set_option(asio::ip::v6_only(false), ec);
  acceptor.bind(ep, ec);
  if (ec) return utils::Error("bind: " + ec.message());
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return utils::Error("listen: " + ec.message());
  return acceptor;
}

}  // namespace

// IPv4 addresses become real v4 endpoints because CreateFlow opens its socket with the endpoint's
// protocol.
udp::endpoint ToEndpoint(const UDPAddr& addr) {
  if (addr.IsV4()) return udp::endpoint(asio::ip::address_v4(addr.V4Bytes()), addr.port);
  return udp::endpoint(asio::ip::address_v6(addr.ip), addr.port);
}

Server::State::State(ServerConfig c) : cfg(std::move(c)) {
  cfg.applyDefaults();
  // Must follow applyDefaults, so that the buffer is sized from the final UDPMTU; a value of 70000
  // gives 65535 bytes.
  size_t mtu = static_cast<size_t>(std::clamp(cfg.UDPMTU, 0, 65535));
  recv_buf.resize(mtu);
}

void Server::State::Accept() {
  acceptor->async_accept([this](const boost::system::error_code& ec, tcp::socket sock) {
    if (ec) {
      bool stopping;
      {
        std::lock_guard lock(mu);
        stopping = stop;
      }
      // Closing the listener aborts the pending accept and leads here, where EndAccept wakes
      // ListenAndServe. Other errors are logged and accepting goes on.
      if (stopping || !acceptor->is_open()) {
        EndAccept();
        return;
      }
      Logf(cfg, kPortableTag, "ERROR accept: %s", ec.message().c_str());
      Accept();
      return;
    }
    OnAccept(std::move(sock));
    Accept();
  });
}

void Server::State::OnAccept(tcp::socket sock) {
  boost::system::error_code ec;
  std::string remote = EndpointText(sock.remote_endpoint(ec));
  if (numClients >= cfg.MaxClients) {
    Logf(cfg, kPortableTag, "WARN max clients (%d) reached, dropping %s", cfg.MaxClients, remote.c_str());
    sock.close(ec);
    return;
  }
  if (cfg.ClientSocketSendBuffer > 0) {
    sock.set_option(asio::socket_base::send_buffer_size(cfg.ClientSocketSendBuffer), ec);
  }
  sock.set_option(tcp::no_delay(true), ec);
  auto client = std::make_shared<ServerClient>(this, std::move(sock), remote);
  // The set owns the client and must hold it before Start, so that a later End finds an entry to
  // remove.
  clients.insert(client);
  ++numClients;
  Logf(cfg, kPortableTag, "client connected: %s", remote.c_str());
  client->Start();
}

void Server::State::RemoveClient(const std::shared_ptr<ServerClient>& client) {
  // The erase count keeps numClients in step with the set when a client is removed twice.
  if (clients.erase(client) == 0) return;
  --numClients;
  Logf(cfg, kPortableTag, "client disconnected: %s", client->remote().c_str());
}

// Reached from the accept handler and from Shutdown, so it may run twice. The flag is set under mu
// so that a thread about to wait on cv cannot miss it.
void Server::State::EndAccept() {
  boost::system::error_code ec;
  if (acceptor) acceptor->close(ec);
  {
    std::lock_guard lock(mu);
    accept_ended = true;
  }
  cv.notify_all();
}

void Server::State::Shutdown() {
  {
    std::lock_guard lock(mu);
    stop = true;
  }
  EndAccept();
  auto all = clients;  // End() removes each from `clients`
  for (const auto& c : all) c->End();
}

Server::Server(ServerConfig cfg) : state_(std::make_unique<State>(std::move(cfg))) {}

Server::~Server() {
  if (state_->thread.joinable()) {
    State* st = state_.get();
    // Posted before the work guard is dropped: otherwise run() could find nothing left to do and
    // return without running Shutdown. The join then waits until the aborted handlers have
    // finished.
    asio::post(st->io, [st] { st->Shutdown(); });
    st->work.reset();
    st->thread.join();
  }
  state_->clients.clear();
  state_->acceptor.reset();
}

const ServerConfig& Server::config() const { return state_->cfg; }

// The lock is not held while the name is resolved and the socket bound, as that can take long.
// Hence the second check: of two concurrent calls the later one gets the error and its own
// acceptor is closed on return.
utils::Status Server::Listen(const std::string& addr) {
  State* st = state_.get();
  auto fail = [&addr](const std::string& cause) {
    return utils::Error("udpgw: listen " + addr + ": listen tcp " + addr + ": " + cause);
  };
  {
    std::lock_guard lock(st->mu);
    if (st->acceptor) return utils::Error("udpgw: listen " + addr + ": server already listening");
  }
  auto ep = ListenEndpoint(st->io, addr);
  if (!ep.ok()) return fail(ep.error().message);
  bool any_host = ep->address().is_unspecified();
  auto acceptor = OpenListener(st->io, *ep, any_host);
  if (!acceptor.ok()) return fail(acceptor.error().message);
  boost::system::error_code ec;
  std::string local = EndpointText(acceptor->local_endpoint(ec));
  {
    std::lock_guard lock(st->mu);
    if (st->acceptor) return utils::Error("udpgw: listen " + addr + ": server already listening");
    st->acceptor.emplace(std::move(acceptor).value());
  }
  Logf(st->cfg, kPortableTag, "listening on %s (portable mode)", local.c_str());
  return utils::Status::Ok();
}

void Server::Start() {
  State* st = state_.get();
  {
    std::lock_guard lock(st->mu);
    if (!st->acceptor || st->serving || st->stop) return;
    st->serving = true;
  }
  // Keeps run() from returning when no accept or client is pending; Close waits for a handler that
  // this thread has to run.
  st->work.emplace(st->io.get_executor());
  st->Accept();  // queued before the I/O thread runs
  st->thread = std::thread([st] { utils::RunGuarded("udpgw", [st] { st->io.run(); }); });
}

utils::Status Server::ListenAndServe(const std::string& addr) {
  State* st = state_.get();
  {
    std::lock_guard lock(st->mu);
    if (st->stop) return utils::Status::Ok();
  }
  if (auto s = Listen(addr); !s.ok()) return s;
  Start();
  std::unique_lock lock(st->mu);
  // accept_ended covers a running server; the second condition covers a Close that came before
  // Start, when no I/O thread exists to set accept_ended.
  st->cv.wait(lock, [st] { return st->accept_ended || (st->stop && !st->serving); });
  return utils::Status::Ok();
}

utils::Status Server::Close() {
  State* st = state_.get();
  std::unique_lock lock(st->mu);
  if (st->stop) return utils::Status::Ok();
  // Set before the acceptor is closed, so that the aborted accept is taken as a stop and not
  // logged as an error.
  st->stop = true;
  if (!st->acceptor) return utils::Status::Ok();
  if (!st->serving) {
    boost::system::error_code ec;
    st->acceptor->close(ec);
    lock.unlock();
    st->cv.notify_all();
    if (ec) return utils::Error(ec.message());
    return utils::Status::Ok();
  }
  // The accept handler takes mu too, so waiting below with the lock held could block both threads.
  lock.unlock();
  // The acceptor belongs to the I/O thread: close it there.
  std::promise<boost::system::error_code> done;
  auto result = done.get_future();
  // Capturing done by reference works because this call does not return before the handler has set
  // the value.
  asio::post(st->io, [st, &done] {
    boost::system::error_code ec;
    st->acceptor->close(ec);
    done.set_value(ec);
  });
  boost::system::error_code ec = result.get();
  if (ec) return utils::Error(ec.message());
  return utils::Status::Ok();
}

std::shared_ptr<Server> NewServer(ServerConfig cfg) { return std::make_shared<Server>(std::move(cfg)); }

}  // namespace udpgw

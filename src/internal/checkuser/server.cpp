/*
 * Runs the CheckUser HTTP listener and its on/off state. InitFromDB reads the settings and calls
 * Start on the process-wide server; Start builds a handler that copies each request into a
 * RequestInfo and passes it to handleCheckUser. The mutex guards the listener, port and active
 * flag, so starting, stopping and state queries take turns.
 */
#include "internal/checkuser/server.hpp"

#include <cctype>
#include <climits>
#include <map>

#include "internal/checkuser/handler.hpp"
#include "internal/utils/format.hpp"
#include "internal/utils/log.hpp"
#include "internal/utils/no_destructor.hpp"

namespace checkuser {

namespace {

constexpr size_t kBodyLimit = 64 * 1024;

// Adapts handleCheckUser to the HTTP component.
httpx::Handler MakeHandler(std::shared_ptr<database::Pool> pool) {
  // Capturing the shared_ptr by value keeps the pool alive as long as the handler exists. If the
  // body cannot be read, info.body stays empty and detection goes on with the path.
  return [pool](httpx::Request& req) {
    RequestInfo info;
    info.method = req.method;
    info.path = req.path;
    info.xForwardedFor = req.headers.Get("X-Forwarded-For");
    info.xRealIP = req.headers.Get("X-Real-IP");
    info.remoteAddr = req.remote_addr;
    if (req.method == "POST") {
      auto body = req.Body();  // a body over the limit simply names no user
      if (body.ok()) info.body = std::move(body).value();
    }
    Resposta r = handleCheckUser(info, *pool, GetRotation());
    return httpx::Response::Json(r.status, std::move(r.body));
  };
}

}  // namespace

// Does not take mu_, so no other thread may still be using the object. The wait is at most a 1 s
// deadline and its result is dropped, as a destructor has nowhere to report it.
Server::~Server() {
  if (srv_) (void)srv_->Shutdown(utils::Deadline::In(std::chrono::seconds(1)));
}

utils::Status Server::Start(std::shared_ptr<database::Pool> pool, int port) {
  std::lock_guard lock(mu_);
  if (active_) {
    // The running listener keeps the pool it was started with; the one passed in this call is
    // ignored.
    if (port == port_) return utils::Status::Ok();
    return utils::Error(utils::Format("checkuser já ativo na porta %d; pare antes de alterar", port_));
  }
  httpx::ServerOptions opts;
  opts.read_timeout = std::chrono::seconds(10);
  opts.write_timeout = std::chrono::seconds(10);
  opts.idle_timeout = std::chrono::seconds(10);  // no idle limit of its own: the read limit applies
  auto handler = MakeHandler(pool);
  // One route serves all paths and methods; telling them apart is left to handleCheckUser.
  auto srv = std::make_unique<httpx::Server>(
      [handler](const httpx::Request&) { return httpx::Route{handler, kBodyLimit}; }, opts);
  // Members are set only after Listen succeeds. On failure the local server is destroyed and the
  // state is as before, so Start can be tried again.
  if (auto st = srv->Listen(utils::Format(":%d", port)); !st.ok()) return st;
  srv_ = std::move(srv);
  db_ = std::move(pool);
  port_ = port;
  active_ = true;
  utils::Logf("[checkuser] iniciado na porta %d", port);
  return utils::Status::Ok();
}

utils::Status Server::Stop() {
  std::lock_guard lock(mu_);
  if (!active_ || !srv_) return utils::Status::Ok();
  // mu_ stays held during the shutdown, so Start, IsActive and Port can block for that time.
  utils::Status st = srv_->Shutdown(utils::Deadline::In(std::chrono::seconds(5)));
  // The listener is dropped even when the shutdown reports an error, so a later Start is possible.
  // port_ keeps its last value.
  srv_.reset();
  active_ = false;
  utils::Log("[checkuser] parado");
  return st;
}

bool Server::IsActive() const {
  std::lock_guard lock(mu_);
  return active_;
}

int Server::Port() const {
  std::lock_guard lock(mu_);
  return port_;
}

Server& GetServer() {
  static utils::NoDestructor<Server> server;
  return *server;
}

// " 8080abc" gives 8080, "-5" gives -5 and "abc" gives 0. The casts to unsigned char are needed
// because isspace and isdigit are undefined for negative char values.
long long ParsePortText(const std::string& text) {
  size_t i = 0;
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  bool neg = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    neg = text[i] == '-';
    ++i;
  }
  long long n = 0;
  bool digits = false;
  for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
    digits = true;
    // The guard prevents signed overflow: for twenty nines, n stops growing at eighteen nines,
    // which the caller's port check still rejects.
    if (n < LLONG_MAX / 10) n = n * 10 + (text[i] - '0');  // saturates, stays out of range
  }
  if (!digits) return 0;
  return neg ? -n : n;
}

void InitFromDB(std::shared_ptr<database::Pool> pool) {
  auto rows = pool->Run(utils::Deadline::In(std::chrono::seconds(5)), [](pqxx::nontransaction& tx) {
    std::map<std::string, std::string> out;
    pqxx::result r = tx.exec(
        "SELECT chave, valor FROM configuracoes "
        "WHERE chave IN ('checkuser_ativo','checkuser_porta')");
    for (const auto& row : r) {
      if (row[0].is_null() || row[1].is_null()) continue;  // unreadable row
      out[row[0].as<std::string>()] = row[1].as<std::string>();
    }
    return out;
  });
  if (!rows.ok()) {
    utils::Logf("[checkuser] InitFromDB: %s", rows.error().message.c_str());
    return;
  }
  if (rows->count("checkuser_ativo") == 0 || rows->at("checkuser_ativo") != "true") return;
  // A missing port setting becomes an empty text, which parses to 0 and fails the range check
  // below.
  std::string porta = rows->count("checkuser_porta") ? rows->at("checkuser_porta") : "";
  long long port = ParsePortText(porta);
  // The range is checked while the value is still long long; narrowing to int first could turn a
  // huge number into a valid port.
  if (port < 1 || port > 65535) {
    utils::Logf("[checkuser] porta inválida (%s), auto-start ignorado", utils::Quote(utils::CutForLog(porta)).c_str());
    return;
  }
  if (auto st = GetServer().Start(pool, static_cast<int>(port)); !st.ok()) {
    utils::Logf("[checkuser] auto-start falhou: %s", st.error().message.c_str());
  }
}

}  // namespace checkuser

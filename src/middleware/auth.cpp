/*
 * Turns a login and password into a session, and the session of each guarded request back into a
 * User. LoginHandler looks the account up, checks the password, then has SessionStore write the
 * user's id and a small string map. RequireAuth reads that map on later requests and puts a User
 * into the request's values, where UserFromContext finds it. RequireRole puts its role test inside
 * RequireAuth, since the test needs that User. The login's failure count per address lives in the
 * shared RateLimiter.
 */
#include "middleware/auth.hpp"

#include <algorithm>
#include <cctype>

#include <nlohmann/json.hpp>

#include "internal/utils/format.hpp"
#include "internal/utils/json_text.hpp"
#include "internal/utils/log.hpp"
#include "internal/utils/trouble.hpp"
#include "internal/utils/uuid.hpp"
#include "middleware/password.hpp"
#include "middleware/security.hpp"

namespace middleware {

namespace {

// Passed to req.deadline.Within for each database step on its own, not for the whole request: the
// login of a representante uses it three times, for the account, the revenda_id and the session.
constexpr auto kQueryTimeout = std::chrono::seconds(5);

httpx::Response JSONOk(const nlohmann::json& body) {
  return httpx::Response::Json(200, utils::EncodeJSON(body) + "\n", "application/json");
}

// A field left empty stands for one that was missing or null; LoginHandler refuses both cases
// after trimming.
struct LoginRequest {
  std::string usuario, senha;
};

// Returns nullopt for malformed JSON, an empty body, a top-level array or scalar, or a field that
// is not a string. A missing or null field is no decoding error: {"usuario":"ana"} gives "ana" and
// an empty senha, which LoginHandler then answers with its own message about required fields.
std::optional<LoginRequest> DecodeLogin(const std::string& body) {
  // With exceptions turned off by the last argument, bad input comes back as a discarded value
  // instead of a throw.
  auto j = nlohmann::json::parse(body, nullptr, false);
  if (j.is_discarded() || !(j.is_object() || j.is_null())) return std::nullopt;
  LoginRequest out;
  if (j.is_null()) return out;
  for (auto [key, field] : {std::pair{"usuario", &out.usuario}, std::pair{"senha", &out.senha}}) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) continue;
    if (!it->is_string()) return std::nullopt;
    *field = it->get<std::string>();
  }
  return out;
}

}  // namespace

// Returns a copy, or nullopt when RequireAuth did not run before. The pointer form of any_cast
// gives null on a value of another type, where the reference form would throw.
std::optional<User> UserFromContext(const httpx::Request& req) {
  auto it = req.values.find(kUserKey);
  if (it == req.values.end()) return std::nullopt;
  if (const User* u = std::any_cast<User>(&it->second)) return *u;
  return std::nullopt;
}

httpx::Middleware RequireAuth(std::shared_ptr<SessionStore> store) {
  return [store](httpx::Handler next) -> httpx::Handler {
    return [store, next = std::move(next)](httpx::Request& req) {
      // Has to exist before the lookup, because a failed store->Get asks it whether a timeout was
      // the cause.
      utils::TroubleRecord record;
      auto got = store->Get(req);
      if (!got.ok()) {
        // The lookup itself failed (the database slow, locked or gone): not
        // an answer about the caller's session.
        utils::Logf("[auth] session get error: %s", got.error().message.c_str());
        return httpx::TroubleAnswer(Erros(), record.TimedOut() ? utils::Trouble::kTimeout : utils::Trouble::kUnreachable);
      }
      const auto& s = got.value();
      // A session carrying the nil UUID belongs to nobody and is answered like a missing one.
      if (!s || s->user_id == "00000000-0000-0000-0000-000000000000") {
        return httpx::ErrorAnswer(Erros(), utils::Error::Denied("não autenticado"));
      }
      User u;
      u.ID = s->user_id;
      auto field = [&](const char* k) {
        auto it = s->data.find(k);
        return it == s->data.end() ? std::string() : it->second;
      };
      u.Usuario = field("usuario");
      u.Role = field("role");
      if (u.Role == "representante") {
        std::string rid = field("revenda_id");
        // RevendaID stays unset when the session has no revenda_id, and the request still goes on,
        // so a handler must test it before use.
        if (!rid.empty()) u.RevendaID = utils::ParseUUID(rid);
      }
      // Stored as a plain User, the exact type UserFromContext casts to; another type here would
      // make every caller look unauthenticated.
      req.values[kUserKey] = u;
      return next(req);
    };
  };
}

httpx::Middleware RequireRole(std::shared_ptr<SessionStore> store, std::vector<std::string> roles) {
  auto auth = RequireAuth(store);
  return [auth, roles = std::move(roles)](httpx::Handler next) -> httpx::Handler {
    // Runs inside RequireAuth, so the User is normally there; the test for a missing one keeps the
    // role lookup from dereferencing an empty optional.
    httpx::Handler check = [roles, next = std::move(next)](httpx::Request& req) {
      auto u = UserFromContext(req);
      if (!u) return httpx::ErrorAnswer(Erros(), utils::Error::Denied("não autenticado"));
      // Roles compare exactly, case included, and an empty list refuses everyone.
      if (std::find(roles.begin(), roles.end(), u->Role) == roles.end()) {
        utils::Logf("[auth] role denied user=%s role=%s route=%s", u->ID.c_str(), u->Role.c_str(),
                    utils::CutForLog(req.path).c_str());
        return httpx::ErrorAnswer(Erros(), utils::Error::Forbidden("permissão insuficiente"));
      }
      return next(req);
    };
    return auth(std::move(check));
  };
}

httpx::Middleware LimitBody(size_t n) {
  return [n](httpx::Handler next) -> httpx::Handler {
    return [n, next = std::move(next)](httpx::Request& req) {
      // Taking the minimum means nested limits can only tighten: 1 MiB and 64 KiB give 64 KiB in
      // either order. It has to be set before the handler reads the body.
      req.body_limit = std::min(req.body_limit, n);
      return next(req);
    };
  };
}

std::string RedirectFor(const std::string& role) {
  if (role == "admin") return "/admin";
  if (role == "revenda") return "/revenda";
  if (role == "representante") return "/representante";
  if (role == "cliente") return "/cliente";
  return "/";
}

httpx::Handler LoginHandler(std::shared_ptr<database::Pool> db, std::shared_ptr<RateLimiter> limiter,
                            std::shared_ptr<SessionStore> store) {
  return [db, limiter, store](httpx::Request& req) -> httpx::Response {
    auto body = req.Body();
    if (!body.ok()) return httpx::ErrorAnswer(Erros(), utils::Error::Invalid("body inválido"));
    auto login = DecodeLogin(*body);
    if (!login) return httpx::ErrorAnswer(Erros(), utils::Error::Invalid("body inválido"));
    std::string usuario = utils::TrimSpace(login->usuario);
    std::string senha = utils::TrimSpace(login->senha);
    if (usuario.empty() || senha.empty()) {
      return httpx::ErrorAnswer(Erros(), utils::Error::Invalid("usuario e senha são obrigatórios"));
    }
    std::string ip = limiter->ExtractIP(req);
    // The login and the address as this route's log lines carry them.
    const std::string usuario_log = utils::CutForLog(usuario);
    const std::string ip_log = utils::CutForLog(ip);

    struct Account {
      bool found = false;
      std::string id, hash, perfil;
      bool ativo = false;
    };
    // No row is a successful result with found false, which keeps an unknown login apart from a
    // failed query. Rows with deletado_em set count as unknown.
    auto acc = db->Run(req.deadline.Within(kQueryTimeout), [&](pqxx::nontransaction& tx) {
      Account a;
      auto r = tx.exec_params(
          "SELECT id::text, senha_hash, ativo, perfil::text FROM usuarios "
          "WHERE usuario = $1 AND deletado_em IS NULL LIMIT 1",
          usuario);
      if (r.empty()) return a;
      a.found = true;
      a.id = r[0][0].as<std::string>();
      a.hash = r[0][1].as<std::string>();
      a.ativo = r[0][2].as<bool>();
      a.perfil = r[0][3].as<std::string>();
      return a;
    });
    if (!acc.ok()) {
      utils::Logf("[auth] db error on login: %s", acc.error().message.c_str());
      return httpx::ErrorAnswer(Erros(), utils::Error::Internal("erro interno"));
    }
    // Gives the same message and records the same failure as a wrong password, so the two replies
    // read alike.
    if (!acc->found) {
      DummyHash(senha);
      limiter->RecordLoginFailure(ip);
      utils::Logf("[auth] login attempt for unknown usuario=%s ip=%s", usuario_log.c_str(), ip_log.c_str());
      return httpx::ErrorAnswer(Erros(), utils::Error::Denied("credenciais inválidas"));
    }
    if (!acc->ativo) {
      utils::Logf("[auth] disabled account usuario=%s ip=%s", usuario_log.c_str(), ip_log.c_str());
      return httpx::ErrorAnswer(Erros(), utils::Error::Forbidden("conta desativada"));
    }
    // The result has two layers: ok() tells whether the check could run, the value whether the
    // password matched. Test them in that order.
    auto match = CheckPasswordUntil(senha, acc->hash, req.deadline);
    if (!match.ok()) {
      // The server failed (no hashing permit in time, the hash itself): the
      // address's failure count stays as it was.
      utils::Logf("[auth] login refused on a server-side error usuario=%s ip=%s: %s", usuario_log.c_str(), ip_log.c_str(),
                  match.error().message.c_str());
      return httpx::ErrorAnswer(Erros(), utils::Error::Internal("erro interno"));
    }
    if (!*match) {
      limiter->RecordLoginFailure(ip);
      utils::Logf("[auth] wrong password usuario=%s ip=%s", usuario_log.c_str(), ip_log.c_str());
      return httpx::ErrorAnswer(Erros(), utils::Error::Denied("credenciais inválidas"));
    }
    // RequireAuth reads these keys back by name, as it does revenda_id below, so a rename must be
    // made in both places.
    std::map<std::string, std::string> data = {{"usuario", usuario}, {"role", acc->perfil}};
    if (acc->perfil == "representante") {
      auto rev = db->Run(req.deadline.Within(kQueryTimeout), [&](pqxx::nontransaction& tx) {
        auto r = tx.exec_params("SELECT revenda_id::text FROM representantes WHERE id = $1", acc->id);
        // Leaves the callback without a value, so a representante with no row gets no session.
        if (r.empty()) throw std::runtime_error("no rows in result set");
        return r[0][0].as<std::string>();
      });
      if (!rev.ok()) {
        utils::Logf("[auth] failed to fetch revenda_id for representante id=%s: %s", acc->id.c_str(),
                    rev.error().message.c_str());
        return httpx::ErrorAnswer(Erros(), utils::Error::Internal("erro interno"));
      }
      data["revenda_id"] = *rev;
    }
    // Built before the session because Rotate takes the response as an argument. If Rotate fails,
    // this response is dropped for the error answer, and nothing written to it reaches the client.
    httpx::Response resp = JSONOk({{"message", "autenticado"}, {"redirect", RedirectFor(acc->perfil)}});
    auto s = store->Rotate(req.deadline.Within(kQueryTimeout), resp, req, acc->id, std::move(data));
    if (!s.ok()) {
      utils::Logf("[auth] session rotate error: %s", s.error().message.c_str());
      return httpx::ErrorAnswer(Erros(), utils::Error::Internal("erro interno"));
    }
    // Comes only after the session is stored, so a login that fails in Rotate leaves the address's
    // count alone.
    limiter->ResetLoginFailures(ip);
    utils::Logf("[auth] login ok user=%s role=%s ip=%s", acc->id.c_str(), acc->perfil.c_str(), ip_log.c_str());
    return resp;
  };
}

// The response exists before Destroy, which takes it as an argument; an error there is logged and
// does not change the status or message sent.
httpx::Handler LogoutHandler(std::shared_ptr<SessionStore> store) {
  return [store](httpx::Request& req) {
    httpx::Response resp = JSONOk({{"message", "sessão encerrada"}});
    if (auto st = store->Destroy(req.deadline.Within(kQueryTimeout), resp, req); !st.ok())
      utils::Logf("[auth] logout error: %s", st.error().message.c_str());
    return resp;
  };
}

}  // namespace middleware

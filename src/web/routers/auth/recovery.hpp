#pragma once
// Password recovery by e-mailed code: the four public JSON endpoints.
//
// A user asks for a six-digit code by user name; it is mailed to the
// account's address and lets the user set a new password within 15 minutes.
// A user without an address first binds one by proving the current password.
// Handlers are synchronous and run on the worker pool; the mail is sent by a
// separate worker task so that no answer waits for it.
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "database/pool.hpp"
#include "database/recuperacao.hpp"
#include "internal/httpx/answer.hpp"
#include "internal/httpx/http.hpp"
#include "internal/utils/result.hpp"
#include "web/routers/auth/smtp.hpp"
#include "web/routers/mux.hpp"

namespace auth {

struct Options {
  std::chrono::minutes validade{15};
  // Codes tried for one account (over all its codes) in a window that
  // starts at the first try; the try that reaches the bound with a wrong
  // code voids every code of the account until the window ends. A right
  // code starts the count again.
  int max_tentativas = 5;
  std::chrono::seconds janela_tentativas{3600};
  // Codes issued to one account in a window that starts at the first one;
  // past it no code is made and no mail leaves, and the answer (429 with
  // Retry-After) says when the account may ask again.
  int max_codigos = 3;
  std::chrono::seconds janela_codigos{3600};
  // Bound on the mail task's settings read (the send has its own limits).
  std::chrono::seconds smtp_settings_timeout{30};
  SMTPOptions smtp = DefaultSMTPOptions();
  // Counts a failed password proof of the request's client address into the
  // login lockout (bound by the route table); may be empty.
  std::function<void(const httpx::Request&)> on_password_failure;
};

// A route of this package: method, path and the handler.
struct Route {
  std::string method;
  std::string path;
  httpx::Handler handler;
};

class Handler : public std::enable_shared_from_this<Handler> {
  struct Private {};

 public:
  Handler(std::shared_ptr<database::Pool> pool, Options opts, Private);

  // POST /api/auth/recuperar-senha {"usuario"}
  httpx::Response RecuperarSenha(httpx::Request& req);
  // POST /api/auth/verificar-token {"usuario", "codigo"}
  httpx::Response VerificarToken(httpx::Request& req);
  // POST /api/auth/redefinir-senha {"usuario", "codigo", "nova_senha"}
  httpx::Response RedefinirSenha(httpx::Request& req);
  // POST /api/auth/vincular-email {"usuario", "senha", "email"}
  httpx::Response VincularEmail(httpx::Request& req);

  // The four public routes (no guard).
  std::vector<Route> Routes();

  // RegisterRoutes mounts the four routes on the multiplexer. The binding of
  // an e-mail checks a password, so it runs behind `password_guard` (the
  // login lockout check) when one is given.
  void RegisterRoutes(routers::Mux& mux, const httpx::Middleware& password_guard);

  // gerarEEnviarCodigo stores a new code for the account (invalidating older
  // ones) and starts the mail task; it returns before the mail goes out.
  // Past the account's bounds it makes no code and sends nothing: the
  // outcome then says how long until the account may ask again.
  struct Envio {
    bool enviado = true;
    std::chrono::seconds espera{0};
  };
  utils::Result<Envio> gerarEEnviarCodigo(utils::Deadline deadline, const database::UsuarioRecuperacao& user,
                                          const std::string& address);

  friend std::shared_ptr<Handler> New(std::shared_ptr<database::Pool> pool, Options opts);

 private:
  // Looks up the active account and the valid token of a code, counting the
  // try in the account's bound; none for an unknown or inactive account, a
  // code past the bound or a wrong code (all answered "código inválido ou
  // expirado"); an error when the database failed.
  struct Found {
    std::string usuario_id;
    std::string token_id;
    std::string perfil;
  };
  utils::Result<std::optional<Found>> ValidCode(const httpx::Request& req, const std::string& usuario,
                                                const std::string& codigo);

  void SendMail(const std::string& address, const std::string& name, const std::string& code);

  std::shared_ptr<database::Pool> pool_;
  Options opts_;
};

// New makes the recovery handler on the shared pool.
std::shared_ptr<Handler> New(std::shared_ptr<database::Pool> pool, Options opts = {});

// jsonOK writes status 200 and the object, "application/json;
// charset=utf-8".
httpx::Response jsonOK(const nlohmann::ordered_json& value);

// The error format of the recovery routes (their route table's data):
// {"erro": message} as printed, without a line feed, "application/json;
// charset=utf-8".
const httpx::ErrorFormat& Erros();

}  // namespace auth

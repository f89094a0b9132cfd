#include "web/routers/auth/recovery.hpp"

#include <algorithm>
#include <cstdio>
#include <map>

#include "database/tx.hpp"
#include "internal/contas/senhas.hpp"
#include "internal/httpx/body.hpp"
#include "internal/utils/format.hpp"
#include "internal/utils/worker_pool.hpp"
#include "web/routers/auth/argon.hpp"
#include "web/routers/auth/codigo.hpp"

namespace auth {

namespace {

using nlohmann::ordered_json;

constexpr const char* kPayloadInvalido = "payload inválido";
constexpr const char* kCodigoInvalido = "código inválido ou expirado";
constexpr const char* kCamposVazios = "preencha todos os campos";
constexpr const char* kCredenciais = "credenciais inválidas";
constexpr const char* kErroInterno = "erro interno";
constexpr const char* kErroTente = "Erro interno. Tente novamente.";

// The warning lines of this package go to standard output, without the
// process log's date prefix.
void Warn(const std::string& line) {
  std::fputs(line.c_str(), stdout);
  std::fflush(stdout);
}

// The answer for an account past its bound of codes: 429 with Retry-After
// and, in the routes' format, `antes` (may be empty) followed by the bound's
// text with the whole minutes to wait (rounded up).
httpx::Response LimiteDeCodigos(const std::string& antes, std::chrono::seconds espera) {
  const long long minutos = std::max<long long>(1, (espera.count() + 59) / 60);
  const std::string texto = antes + utils::Format("Limite de códigos desta conta atingido. Tente novamente em %lld %s.",
                                                  minutos, minutos == 1 ? "minuto" : "minutos");
  httpx::Response r = httpx::ErrorAnswer(Erros(), 429, texto);
  r.headers.Set("Retry-After", std::to_string(std::max<long long>(1, espera.count())));
  return r;
}

// Sets the new password, ending every web session of the account, and uses
// the code in one transaction. The token is taken only while still unused
// and unexpired and its account active, so of two resets racing with one
// code exactly one wins, and an account disabled meanwhile keeps its
// password; false when the code was already gone.
utils::Result<bool> TrocarSenha(utils::Deadline deadline, database::Pool& pool, const std::string& token_id,
                                const std::string& usuario_id, const contas::SenhaNova& senha) {
  return database::TxResult(pool, deadline, [&](pqxx::work& w) -> utils::Result<bool> {
    auto used = w.exec_params(
        "UPDATE tokens SET usado_em = now() WHERE id = $1 AND usado_em IS NULL AND expira_em > now() "
        "AND EXISTS (SELECT 1 FROM usuarios u WHERE u.id = tokens.usuario_id AND u.ativo AND u.deletado_em IS NULL) "
        "RETURNING id",
        token_id);
    if (used.empty()) return false;
    auto gravada = contas::GravarSenha(w, usuario_id, senha);
    if (!gravada.ok()) return gravada.error();
    if (!*gravada) return utils::Error("conta não encontrada");
    return true;
  });
}

}  // namespace

httpx::Response jsonOK(const ordered_json& value) {
  return httpx::Response::Json(200, value.dump(), "application/json; charset=utf-8");
}

const httpx::ErrorFormat& Erros() {
  static const httpx::ErrorFormat f{"erro", "application/json; charset=utf-8", false, false, false, "erro interno"};
  return f;
}

Handler::Handler(std::shared_ptr<database::Pool> pool, Options opts, Private)
    : pool_(std::move(pool)), opts_(std::move(opts)) {}

std::shared_ptr<Handler> New(std::shared_ptr<database::Pool> pool, Options opts) {
  return std::make_shared<Handler>(std::move(pool), std::move(opts), Handler::Private{});
}

std::vector<Route> Handler::Routes() {
  auto self = shared_from_this();
  auto bind = [self](httpx::Response (Handler::*fn)(httpx::Request&)) {
    return httpx::Handler([self, fn](httpx::Request& req) { return ((*self).*fn)(req); });
  };
  return {
      {"POST", "/api/auth/recuperar-senha", bind(&Handler::RecuperarSenha)},
      {"POST", "/api/auth/verificar-token", bind(&Handler::VerificarToken)},
      {"POST", "/api/auth/redefinir-senha", bind(&Handler::RedefinirSenha)},
      {"POST", "/api/auth/vincular-email", bind(&Handler::VincularEmail)},
  };
}

void Handler::RegisterRoutes(routers::Mux& mux, const httpx::Middleware& password_guard) {
  for (auto& r : Routes()) {
    auto h = r.handler;
    if (r.path == "/api/auth/vincular-email" && password_guard) h = password_guard(std::move(h));
    mux.Handle(r.method + " " + r.path, std::move(h), Erros());
  }
}

// ---- attempts -------------------------------------------------------------

utils::Result<std::optional<Handler::Found>> Handler::ValidCode(const httpx::Request& req, const std::string& usuario,
                                                                const std::string& codigo) {
  using Nada = std::optional<Found>;
  auto user = database::GetUsuarioAtivoByUsuario(req.deadline, *pool_, usuario);
  if (!user.ok()) return user.error();
  if (!user->has_value() || !(*user)->Ativo) return Nada();
  const std::string id = (*user)->ID;
  // A try is counted before the lookup, in the database, so parallel
  // guesses, several codes and several processes share one bound.
  auto tries = database::ContarTentativaRecuperacao(req.deadline, *pool_, id, opts_.janela_tentativas);
  if (!tries.ok()) return tries.error();
  if (*tries > opts_.max_tentativas) {
    (void)database::InvalidarCodigosRecuperacao(req.deadline, *pool_, id);
    return Nada();
  }
  auto token = database::GetTokenRecuperacaoValido(req.deadline, *pool_, database::HashCodigoRecuperacao(id, codigo));
  if (!token.ok()) return token.error();
  if (token->has_value()) {
    (void)database::LimparTentativasRecuperacao(req.deadline, *pool_, id);
    return Nada(Found{id, (*token)->ID, (*user)->Perfil});
  }
  if (*tries >= opts_.max_tentativas) (void)database::InvalidarCodigosRecuperacao(req.deadline, *pool_, id);
  return Nada();
}

// ---- code and mail --------------------------------------------------------

utils::Result<Handler::Envio> Handler::gerarEEnviarCodigo(utils::Deadline deadline,
                                                          const database::UsuarioRecuperacao& user,
                                                          const std::string& address) {
  auto code = gerarCodigo();
  if (!code.ok()) return code.error();
  // Past the account's bound no code is made and no mail leaves; the caller
  // says so and when to ask again. Only a known account with an address
  // gets that far, and the routes' other answers already tell such an
  // account apart from an unknown login, so the bound's answer tells
  // nothing more about who has an account.
  auto reserva = database::ReservarCodigoRecuperacao(deadline, *pool_, user.ID,
                                                     {opts_.max_codigos, opts_.janela_codigos},
                                                     {opts_.max_tentativas, opts_.janela_tentativas});
  if (!reserva.ok()) return reserva.error();
  if (!reserva->permitido) return Envio{false, reserva->espera};
  const auto digest = database::HashCodigoRecuperacao(user.ID, code.value());
  const auto expira = std::chrono::system_clock::now() + opts_.validade;
  if (auto st = database::CreateTokenRecuperacao(deadline, *pool_, user.ID, digest, expira); !st.ok()) {
    return st.error();
  }
  SendMail(address, user.Nome, code.value());
  return Envio{};
}

void Handler::SendMail(const std::string& address, const std::string& name, const std::string& code) {
  auto self = shared_from_this();
  utils::WorkerPool::Shared().Post([self, address, name, code] {
    auto cfg = database::GetSMTPConfig(utils::Deadline::In(self->opts_.smtp_settings_timeout), *self->pool_);
    if (!cfg.ok() || cfg->Server.empty()) {
      Warn("[WARN] SMTP não configurado (notif_email_smtp); e-mail de recuperação para " + address +
           " não enviado\n");
      return;
    }
    SMTPConfig smtp{cfg->Server, cfg->User, cfg->Password, cfg->Sender};
    auto st = enviarEmailRecuperacao(smtp, address, name, code, self->opts_.smtp);
    if (!st.ok()) Warn("[WARN] falha ao enviar e-mail para " + address + ": " + st.error().message + "\n");
  });
}

// ---- endpoints ------------------------------------------------------------

httpx::Response Handler::RecuperarSenha(httpx::Request& req) {
  auto body = httpx::Fields::ReadStrings(req, {"usuario"});
  if (!body) return httpx::Fail(req, utils::Error::Invalid(kPayloadInvalido));
  const std::string usuario = utils::ToLower(utils::TrimSpace((*body)["usuario"]));
  if (usuario.empty()) return httpx::Fail(req, utils::Error::Invalid("Informe o nome de usuário."));

  auto user = database::GetUsuarioAtivoByUsuario(req.deadline, *pool_, usuario);
  if (!user.ok()) return httpx::Fail(req, utils::Error::Internal(kErroTente));
  if (!user->has_value()) return httpx::Fail(req, utils::Error::Invalid("Usuário não encontrado."));
  const auto& u = **user;
  if (!u.Ativo) {
    return httpx::Fail(req, utils::Error::Forbidden("Esta conta está desativada. Entre em contato com o suporte."));
  }
  if (u.Email.empty()) {
    return httpx::Response::Json(422, ordered_json{{"erro", "Nenhum e-mail vinculado a esta conta."}, {"sem_email", true}}.dump(),
                                 "application/json; charset=utf-8");
  }
  auto envio = gerarEEnviarCodigo(req.deadline, u, u.Email);
  if (!envio.ok()) return httpx::Fail(req, utils::Error::Internal(kErroTente));
  if (!envio->enviado) return LimiteDeCodigos("", envio->espera);
  const auto masked = mascarEmail(u.Email);
  return jsonOK({{"message", "Código de verificação enviado para " + masked}, {"email_mascarado", masked}});
}

httpx::Response Handler::VerificarToken(httpx::Request& req) {
  auto body = httpx::Fields::ReadStrings(req, {"usuario", "codigo"});
  if (!body) return httpx::Fail(req, utils::Error::Invalid(kPayloadInvalido));
  const std::string usuario = utils::ToLower(utils::TrimSpace((*body)["usuario"]));
  const std::string codigo = utils::TrimSpace((*body)["codigo"]);
  if (usuario.empty() || codigo.empty()) return httpx::Fail(req, utils::Error::Invalid(kCamposVazios));
  auto found = ValidCode(req, usuario, codigo);
  // A lookup that failed says nothing about the code (500, or 503 when the
  // database was slow or away).
  if (!found.ok()) return httpx::Fail(req, utils::Error::Internal(kErroInterno));
  if (!*found) return httpx::Fail(req, utils::Error::Invalid(kCodigoInvalido));
  return jsonOK({{"ok", true}, {"message", "Código válido"}});
}

httpx::Response Handler::RedefinirSenha(httpx::Request& req) {
  auto body = httpx::Fields::ReadStrings(req, {"usuario", "codigo", "nova_senha"});
  if (!body) return httpx::Fail(req, utils::Error::Invalid(kPayloadInvalido));
  const std::string usuario = utils::ToLower(utils::TrimSpace((*body)["usuario"]));
  const std::string codigo = utils::TrimSpace((*body)["codigo"]);
  const std::string& nova = (*body)["nova_senha"];
  if (usuario.empty() || codigo.empty() || nova.empty()) return httpx::Fail(req, utils::Error::Invalid(kCamposVazios));
  // Before the account is known, the longest minimum of any role; then its own.
  if (nova.size() < contas::SenhaMinima("")) {
    return httpx::Fail(req,
        utils::Error::Invalid(utils::Format("a senha deve ter no mínimo %zu caracteres", contas::SenhaMinima(""))));
  }

  auto lookup = ValidCode(req, usuario, codigo);
  if (!lookup.ok()) return httpx::Fail(req, utils::Error::Internal(kErroInterno));
  const std::optional<Found>& found = *lookup;
  if (!found) return httpx::Fail(req, utils::Error::Invalid(kCodigoInvalido));
  // Hash first: a failed hash leaves the code usable.
  auto senha = contas::PrepararSenha(found->perfil, nova);
  if (!senha.ok() && contas::SenhaRecusada(senha.error())) {
    return httpx::Fail(req, utils::Error::Invalid(utils::Format("a senha deve ter no mínimo %zu caracteres",
                                                                contas::SenhaMinima(found->perfil))));
  }
  if (!senha.ok()) return httpx::Fail(req, utils::Error::Internal(kErroInterno));
  auto changed = TrocarSenha(req.deadline, *pool_, found->token_id, found->usuario_id, *senha);
  if (!changed.ok()) return httpx::Fail(req, utils::Error::Internal("erro ao atualizar senha"));
  if (!changed.value()) return httpx::Fail(req, utils::Error::Invalid(kCodigoInvalido));
  return jsonOK({{"ok", true}, {"message", "Senha redefinida com sucesso"}});
}

httpx::Response Handler::VincularEmail(httpx::Request& req) {
  auto body = httpx::Fields::ReadStrings(req, {"usuario", "senha", "email"});
  if (!body) return httpx::Fail(req, utils::Error::Invalid(kPayloadInvalido));
  const std::string usuario = utils::ToLower(utils::TrimSpace((*body)["usuario"]));
  const std::string email = utils::ToLower(utils::TrimSpace((*body)["email"]));
  const std::string senha = utils::TrimSpace((*body)["senha"]);
  if (usuario.empty() || email.empty() || senha.empty()) return httpx::Fail(req, utils::Error::Invalid(kCamposVazios));
  if (!emailValido(email)) return httpx::Fail(req, utils::Error::Invalid("Informe um e-mail válido."));

  auto user = database::GetUsuarioAtivoByUsuario(req.deadline, *pool_, usuario);
  if (!user.ok()) return httpx::Fail(req, utils::Error::Internal(kErroInterno));
  // Unknown and inactive accounts cost one hash like a real check; a wrong
  // password or an unknown account counts as a failed login of the address.
  if (!user->has_value() || !(*user)->Ativo) {
    (void)verificarArgon2id(senha, kDummyPHC);
    if (!user->has_value() && opts_.on_password_failure) opts_.on_password_failure(req);
    return httpx::Fail(req, utils::Error::Denied(kCredenciais));
  }
  const auto& u = **user;
  auto stored = database::GetSenhaHashByID(req.deadline, *pool_, u.ID);
  if (!stored.ok()) return httpx::Fail(req, utils::Error::Internal(kErroInterno));
  auto ok = verificarArgon2id(senha, stored.value());
  if (!ok.ok() || !ok.value()) {
    if (opts_.on_password_failure) opts_.on_password_failure(req);
    return httpx::Fail(req, utils::Error::Denied(kCredenciais));
  }
  auto taken = database::EmailJaVinculado(req.deadline, *pool_, email, u.ID);
  if (!taken.ok()) return httpx::Fail(req, utils::Error::Internal(kErroInterno));
  if (taken.value()) return httpx::Fail(req, utils::Error::Conflict("Este e-mail já está vinculado a outra conta."));
  if (!database::VincularEmailUsuario(req.deadline, *pool_, u.ID, email).ok()) {
    return httpx::Fail(req, utils::Error::Internal("erro ao vincular e-mail. Tente novamente."));
  }
  auto envio = gerarEEnviarCodigo(req.deadline, u, email);
  if (!envio.ok()) {
    Warn("[WARN] e-mail vinculado mas OTP falhou para " + email + ": " + envio.error().message + "\n");
  } else if (!envio->enviado) {
    // The address is bound; only the code waits for the bound to end.
    return LimiteDeCodigos("E-mail vinculado, mas nenhum código foi enviado. ", envio->espera);
  }
  const auto masked = mascarEmail(email);
  return jsonOK({{"message", "E-mail vinculado. Código enviado para " + masked}, {"email_mascarado", masked}});
}

}  // namespace auth

// The reseller's own account in its panel: the password, the profile
// (name, e-mail, webhook address) and the showcase settings (on/off, colour,
// welcome text). Stored through internal/contas.
#include <algorithm>
#include <cctype>

#include "database/tx.hpp"
#include "internal/contas/revendas.hpp"
#include "internal/utils/format.hpp"
#include "internal/utils/log.hpp"
#include "web/routers/auth/codigo.hpp"
#include "web/routers/revenda/revenda.hpp"

namespace revenda {

using painel::Json;
using painel::Ok;

namespace {

// The limits use two units in LerMudanca: the name and the welcome text are counted in UTF-8
// characters, the e-mail and the webhook address in bytes.
constexpr std::size_t kNomeMax = 100;
constexpr std::size_t kEmailMax = 254;
constexpr std::size_t kUrlMax = 500;
constexpr std::size_t kMensagemMax = 500;
// Bound of each database step of a password change.
constexpr std::chrono::seconds kPrazoSenha{8};

// Characters of a UTF-8 text (bytes that do not continue a sequence).
std::size_t Caracteres(const std::string& s) {
  // Continuation bytes have the form 10xxxxxx, so masking with 0xC0 gives 0x80 for them and they
  // are not counted: "ação" has 6 bytes and counts as 4.
  return static_cast<std::size_t>(
      std::count_if(s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// The cast to unsigned matters: where char is signed, the bytes of accented letters are negative
// and would pass for control characters below 0x20.
bool TemControle(const std::string& s) {
  return std::any_of(s.begin(), s.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7f;
  });
}

// An address of the form local@domain.tld, at most 254 bytes, without blanks.
bool EmailBemFormado(const std::string& e) {
  if (!auth::emailValido(e)) return false;
  // The first @ divides the address, and everything after it must pass as the domain.
  auto at = e.find('@');
  if (at == 0) return false;
  std::string dominio = e.substr(at + 1);
  // The search for a dot comes first and guards front() and back(), which must not be called on an
  // empty domain such as that of "a@". Refused are "a@b", "a@.b", "a@b." and "a@b..c".
  return dominio.find('.') != std::string::npos && dominio.front() != '.' && dominio.back() != '.' &&
         dominio.find("..") == std::string::npos;
}

// An absolute http or https address with a host, without blanks or control
// characters.
bool UrlBemFormada(const std::string& u) {
  // The lowercase copy serves only to recognise the scheme in any case; the address itself keeps
  // its spelling. inicio is the length of the scheme prefix, where the host begins.
  const std::string lower = utils::ToLower(u);
  std::size_t inicio;
  if (lower.rfind("https://", 0) == 0) {
    inicio = 8;
  } else if (lower.rfind("http://", 0) == 0) {
    inicio = 7;
  } else {
    return false;
  }
  if (std::any_of(u.begin(), u.end(), [](char c) {
        auto x = static_cast<unsigned char>(c);
        return x <= 0x20 || x == 0x7f;
      })) {
    return false;
  }
  const std::size_t fim = u.find_first_of("/?#", inicio);
  const std::string host = u.substr(inicio, fim == std::string::npos ? std::string::npos : fim - inicio);
  if (host.empty()) return false;
  // Colon and brackets admit a port and an IPv6 literal. '@' is not admitted, so an address
  // carrying user information is refused. Only the characters are checked, not whether the host
  // exists.
  return std::all_of(host.begin(), host.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == ':' || c == '[' || c == ']';
  });
}

// "#rrggbb".
bool CorBemFormada(const std::string& c) {
  // The length is tested first, which keeps c[0] and begin() + 1 within the string. "#1a2B3c"
  // passes; "#fff" has 4 characters and fails.
  return c.size() == 7 && c[0] == '#' &&
         std::all_of(c.begin() + 1, c.end(), [](char x) { return std::isxdigit(static_cast<unsigned char>(x)); });
}

// Reads the members of a profile or showcase body that `chaves` names into
// the change, trimmed and checked; the refusal when one is refused.
std::optional<utils::Error> LerMudanca(httpx::Fields& campos, std::initializer_list<const char*> chaves,
                                       contas::MudancaPerfilRevenda& m) {
  // Keeps absent and empty apart: a member not given stays nullopt and skips the checks below,
  // while one holding only blanks is trimmed to a present, empty text.
  auto texto = [&](const char* k) -> std::optional<std::string> {
    auto v = campos.BoundedText(k, SIZE_MAX);
    if (!v) return std::nullopt;
    return utils::TrimSpace(*v);
  };
  // A member outside chaves is not read into m, so a "nome" sent to UpdateLanding changes nothing.
  // Taking the keys as string_view makes == compare the text; two const char* would compare
  // addresses.
  for (std::string_view k : chaves) {
    if (k == "nome") m.nome = texto("nome");
    if (k == "email") m.email = texto("email");
    if (k == "webhook_url") m.webhook_url = texto("webhook_url");
    if (k == "cor_destaque") m.cor_destaque = texto("cor_destaque");
    if (k == "mensagem_boas_vindas") m.mensagem_boas_vindas = texto("mensagem_boas_vindas");
    if (k == "ativa") m.landing_ativa = campos.Bool("ativa");
  }
  // Covers the reads of the whole loop; the checks after it can rely on well-formed values.
  if (!campos.ok()) return utils::Error::Invalid("body inválido");
  if (m.nome) {
    // The name is the one text that may not be emptied; the e-mail, the webhook address, the
    // colour and the welcome text skip their format checks when empty.
    if (m.nome->empty()) return utils::Error::Invalid("nome é obrigatório");
    if (Caracteres(*m.nome) > kNomeMax || TemControle(*m.nome)) {
      return utils::Error::Invalid(utils::Format("nome inválido (até %zu caracteres)", kNomeMax));
    }
  }
  if (m.email) {
    *m.email = utils::ToLower(*m.email);
    // The address was lowercased just before, so the form that is checked is also the form that is
    // stored.
    if (!m.email->empty() && (m.email->size() > kEmailMax || !EmailBemFormado(*m.email))) {
      return utils::Error::Invalid("e-mail inválido");
    }
  }
  if (m.webhook_url && !m.webhook_url->empty() &&
      (m.webhook_url->size() > kUrlMax || !UrlBemFormada(*m.webhook_url))) {
    return utils::Error::Invalid("webhook_url inválida (use um endereço http:// ou https://)");
  }
  if (m.cor_destaque && !m.cor_destaque->empty() && !CorBemFormada(*m.cor_destaque)) {
    return utils::Error::Invalid("cor_destaque inválida (use #rrggbb)");
  }
  // No control character test here, unlike the name, so a welcome text may contain line breaks.
  if (m.mensagem_boas_vindas && Caracteres(*m.mensagem_boas_vindas) > kMensagemMax) {
    return utils::Error::Invalid(utils::Format("mensagem_boas_vindas muito longa (até %zu caracteres)", kMensagemMax));
  }
  return std::nullopt;
}

}  // namespace

httpx::Response Handler::UpdatePerfilSenha(httpx::Request& req) {
  return painel::AlterarPropriaSenha(*db_, req, kPrazoSenha, /*recusa_igual=*/true);
}

// The settings form: the profile and, when "senha" is given, the password
// change of the own password route ("senha_atual" checked first), all or
// nothing: a refused password stores none of the profile.
httpx::Response Handler::UpdateConfig(httpx::Request& req) {
  auto caller = painel::userFromCtx(req);
  if (!caller) return httpx::Fail(req, utils::Error::Denied("não autenticado"));
  auto campos = httpx::Fields::Read(req);
  if (!campos) return httpx::Fail(req, utils::Error::Invalid("body inválido"));
  contas::MudancaPerfilRevenda m;
  // The profile is validated before the password is looked at, so a bad field ends the request
  // with nothing prepared or written.
  if (auto recusa = LerMudanca(*campos, {"nome", "email", "webhook_url", "cor_destaque", "mensagem_boas_vindas"}, m)) {
    return httpx::Fail(req, *recusa);
  }
  const std::string nova = campos->BoundedText("senha", SIZE_MAX).value_or("");
  const std::string atual = campos->BoundedText("senha_atual", SIZE_MAX).value_or("");
  if (!campos->ok()) return httpx::Fail(req, utils::Error::Invalid("body inválido"));
  // Without a new password the form saves the profile alone, and a "senha_atual" sent with it has
  // no effect.
  if (nova.empty()) return GravarPerfil(req, caller->id, m, "UpdateConfig");
  // Checks and prepares the password without storing it; the write is left to GravarPerfil, so
  // that it shares the profile's transaction.
  auto senha = painel::NovaPropriaSenha(*db_, req, *caller, atual, nova, kPrazoSenha, /*recusa_igual=*/true);
  if (!senha.ok()) return httpx::Fail(req, senha.error());
  // The pointer refers to the local result senha, which outlives the call.
  return GravarPerfil(req, caller->id, m, "UpdateConfig", &*senha);
}

httpx::Response Handler::UpdateLanding(httpx::Request& req) {
  auto caller = painel::userFromCtx(req);
  if (!caller) return httpx::Fail(req, utils::Error::Denied("não autenticado"));
  auto campos = httpx::Fields::Read(req);
  if (!campos) return httpx::Fail(req, utils::Error::Invalid("body inválido"));
  contas::MudancaPerfilRevenda m;
  if (auto recusa = LerMudanca(*campos, {"ativa", "cor_destaque", "mensagem_boas_vindas"}, m)) {
    return httpx::Fail(req, *recusa);
  }
  return GravarPerfil(req, caller->id, m, "UpdateLanding");
}

// Common end of UpdateConfig and UpdateLanding: writes the change, and the password when one is
// given, in a single transaction. passo only names the calling step in the log.
httpx::Response Handler::GravarPerfil(httpx::Request& req, const std::string& id,
                                      const contas::MudancaPerfilRevenda& m, const char* passo,
                                      const contas::SenhaNova* senha) {
  const std::string sid = req.Cookie("sid").value_or("");
  // Three outcomes come back: an error, false when no reseller was updated, and true when the
  // change was made.
  auto feito = database::TxResult(*db_, painel::RouteDeadline(req, std::chrono::seconds(5)),
                                  [&](pqxx::work& w) -> utils::Result<bool> {
                                    auto perfil = contas::AtualizarPerfilRevenda(w, id, m);
                                    // Stops with the profile's own result when it failed, found no
                                    // account or has no password to follow; otherwise the password
                                    // write decides the outcome.
                                    if (!perfil.ok() || !*perfil || !senha) return perfil;
                                    // The request's own session stays; the others end.
                                    return contas::GravarSenha(w, id, *senha, sid);
                                  });
  if (!feito.ok()) {
    const auto& e = feito.error();
    // 23505 is PostgreSQL's unique_violation, so a clash that only the database constraint catches
    // is answered like one contas reports itself.
    if (e.code == contas::kCodigoEmailEmUso || e.code == "23505") {
      return httpx::Fail(req, utils::Error::Conflict("e-mail já está em uso"));
    }
    utils::Logf("[revenda] %s: %s", passo, e.message.c_str());
    return httpx::Fail(req, utils::Error::Internal("erro interno"));
  }
  if (!*feito) return httpx::Fail(req, utils::Error::NotFound("revenda não encontrada"));
  Json j;
  j["status"] = "atualizado";
  return Ok(200, j);
}

// Adds the "landing" and "config" members to out. Both are set only after a successful read, so on
// an error out is left as it came.
utils::Status Handler::DashboardPerfil(utils::Deadline dl, const std::string& id, Json& out) {
  auto lido = db_->Run(dl, [&](pqxx::nontransaction& t) { return contas::LerPerfilRevenda(t, id); });
  if (!lido.ok() || !lido->ok()) {
    // The inner error may be read only when the outer result is ok, hence the order of this
    // choice.
    const utils::Error& e = !lido.ok() ? lido.error() : lido->error();
    utils::Logf("[revenda] landing error: %s", e.message.c_str());
    return e;
  }
  const auto& p = lido->value();
  // An account without a profile row counts as success and adds neither member, so a caller must
  // not assume they are present.
  if (!p) return utils::Status::Ok();
  Json landing;
  landing["ativa"] = p->landing_ativa;
  landing["cor_destaque"] = p->cor_destaque;
  landing["mensagem_boas_vindas"] = p->mensagem_boas_vindas;
  out["landing"] = std::move(landing);
  Json config;
  config["nome"] = p->nome;
  config["email"] = p->email;
  config["webhook_url"] = p->webhook_url;
  out["config"] = std::move(config);
  return utils::Status::Ok();
}

}  // namespace revenda

// Client accounts: the administrator's five operations over the
// client-account rule set (internal/contas, administrator policy).
#include "database/tx.hpp"
#include "internal/contas/contas.hpp"
#include "internal/contas/logins.hpp"
#include "internal/contas/senhas.hpp"
#include "internal/httpx/body.hpp"
#include "internal/utils/format.hpp"
#include "internal/utils/json_string.hpp"
#include "internal/utils/log.hpp"
#include "middleware/auth.hpp"
#include "web/routers/admin/handler.hpp"

namespace admin {

namespace {

constexpr const char* kTag = "[admin/clientes]";

// The whole list is read in this many id ranges, on parallel connections
// when the pool has them free.
constexpr int kFaixasDaLista = 4;

// One client answer object written straight as text (a list holds up to
// every client): the keys in the order of the other answers (sorted), the
// texts escaped like every answer of the API.
void EscreverCliente(std::string& out, const contas::LinhaCliente& l, contas::Instante agora) {
  // Appends a literal piece (punctuation and key) and then the escaped value. AppendJSONString
  // writes the value's own quotes, which is why the pieces passed here end at the colon.
  auto texto = [&out](const char* chave, const std::string& v) {
    out += chave;
    utils::AppendJSONString(out, v);
  };
  // The first key also opens the object, so every later piece can start with its own comma. A new
  // key has to go in at its alphabetical place, or the sorted order is lost.
  out += l.ativo ? "{\"ativo\":true" : "{\"ativo\":false";
  out += ",\"conexoes\":";
  out += std::to_string(l.limite_conexoes);
  out += ",\"cor\":\"";
  // Appended without escaping, like the status word further down, so cor must return text that
  // needs none. The closing quote of this value is the first character of the next piece.
  out += contas::cor(l.id);
  texto("\",\"criado_em\":", l.criado_em_br);
  texto(",\"email\":", l.email);
  texto(",\"expiracao\":", l.expira_em_br);
  texto(",\"id\":", l.id);
  texto(",\"login\":", l.login);
  texto(",\"nome\":", l.nome);
  texto(",\"plano\":", l.plano);
  texto(",\"planoId\":", l.plano_id);
  out += ",\"status\":\"";
  out += contas::statusCliente(l.ativo, l.expira_em, agora, contas::Limites::Estritos);
  out += "\"}";
}

// Gives the object without a line end; GetCliente adds it, while ListClientes puts one after the
// closing bracket of the list.
std::string ClienteTexto(const contas::LinhaCliente& l, contas::Instante agora) {
  std::string out;
  EscreverCliente(out, l, agora);
  return out;
}

// The answer of a rule-set failure, with the step's log line.
utils::Error Mapear(const utils::Error& e, const char* passo) {
  // The original message goes to the log only; the caller gets one of the fixed texts chosen by
  // the class of the failure.
  utils::Logf("%s %s error: %s", kTag, passo, e.message.c_str());
  switch (contas::Classificar(e)) {
    case contas::Falha::Conflito:
      return utils::Error::Conflict("usuário já existe");
    case contas::Falha::LoginReservado:
      return utils::Error::Conflict(contas::kTextoLoginReservado);
    case contas::Falha::PlanoInvalido:
      return utils::Error::Invalid("plano_id inválido");
    case contas::Falha::PlanoNaoEncontrado:
      return utils::Error::Invalid("plano não encontrado");
    case contas::Falha::DadoInvalido:
      return utils::Error::Invalid("body inválido");
    // Leaves the switch for the 500. With no default label, a compiler that warns about unhandled
    // enumerators can point here when Falha gains a new one.
    case contas::Falha::Outra:
      break;
  }
  return utils::Error::Internal("erro interno");
}

// Names the step at which CriarCliente stopped, for the log line Mapear writes. Plano and Snapshot
// share one name, so the log does not tell these two apart.
const char* PassoCriacao(contas::Etapa etapa) {
  switch (etapa) {
    case contas::Etapa::Usuario:
      return "insert usuario";
    case contas::Etapa::Plano:
    case contas::Etapa::Snapshot:
      return "snapshot";
    case contas::Etapa::Cliente:
      return "insert cliente";
    case contas::Etapa::Assinatura:
      return "insert assinatura";
  }
  return "insert cliente";
}

}  // namespace

Response Handler::ListClientes(Request& req) {
  auto ruim = [](const std::string& e) { utils::Logf("%s scan error: %s", kTag, e.c_str()); };
  // Taken once for the whole list, so two clients with the same flag and expiry get the same
  // status word however long the reading takes.
  const auto agora = contas::Clock::now();
  auto lista = contas::EscreverClientes(
      *db, deadlineFor(req, std::chrono::seconds(6)), kFaixasDaLista,
      [agora](const contas::LinhaCliente& l, std::string& texto) { EscreverCliente(texto, l, agora); }, "[", ',',
      "]\n", ruim);
  if (!lista.ok()) {
    utils::Logf("%s list error: %s", kTag, lista.error().message.c_str());
    return httpx::Fail(req, utils::Error::Internal("erro interno"));
  }
  // The value is already finished JSON text and is moved into the answer, so a list of every
  // client is not copied or encoded again.
  return Response::Json(200, std::move(lista).value(), "application/json; charset=utf-8");
}

Response Handler::GetCliente(Request& req) {
  auto id = pathID(req);
  if (!id) return httpx::Fail(req, utils::Error::Invalid("ID inválido"));
  // Uses the list query narrowed to one id, so an unknown client comes back as an empty list;
  // front() below relies on the check for that.
  auto linhas = database::TxResult(*db, deadlineFor(req, std::chrono::seconds(4)),
                                   [&](pqxx::work& w) { return contas::ListarClientes(w, *id); });
  if (!linhas.ok() || linhas->empty()) return httpx::Fail(req, utils::Error::NotFound("cliente não encontrado"));
  return Response::Json(200, ClienteTexto(linhas->front(), contas::Clock::now()) + "\n",
                        "application/json; charset=utf-8");
}

// Refuses bad input first, then fills in defaults and hashes the password, and opens the
// transaction last. The signed-in user is required because the new account records its creator's
// id and role.
Response Handler::CreateCliente(Request& req) {
  auto user = middleware::UserFromContext(req);
  if (!user) return httpx::Fail(req, utils::Error::Denied("não autenticado"));
  auto body = req.Body();
  if (!body.ok()) return httpx::Fail(req, utils::Error::Invalid("body inválido"));
  auto c = contas::DecodificarCriacao(*body);
  if (!c.ok()) return httpx::Fail(req, utils::Error::Invalid("body inválido"));
  if (c->Nome.empty() || c->Usuario.empty()) {
    return httpx::Fail(req, utils::Error::Invalid("nome e usuario são obrigatórios"));
  }
  // The minimum comes from the client role's rule and is quoted in the refusal. If it were 8, a
  // password of size 7 would be refused and one of size 8 accepted.
  if (const std::size_t minima = contas::SenhaMinima("cliente"); c->Senha.size() < minima) {
    return httpx::Fail(req, utils::Error::Invalid(utils::Format("senha precisa ter mínimo %zu caracteres", minima)));
  }
  // Only a limit given in the body is judged. This has to come before AplicarPadroes, which may
  // fill in members the body left out.
  if (c->LimiteInformado) {
    if (auto recusa = contas::RecusaLimite(c->LimiteConexoes)) return httpx::Fail(req, utils::Error::Invalid(*recusa));
  }
  contas::AplicarPadroes(*c);
  // Hashed before the transaction opens, so no transaction is held open during the work; the
  // request's deadline is passed along to it.
  auto hash = contas::HashDeEscrita(c->Senha, req.deadline);
  if (!hash.ok()) return httpx::Fail(req, utils::Error::Internal("erro interno"));

  contas::NovaConta nova;
  nova.nome = c->Nome;
  nova.usuario = c->Usuario;
  nova.email = c->Email;
  nova.senha_hash = *hash;
  nova.plano_id = c->PlanoID;
  nova.limite_conexoes = c->LimiteConexoes;
  nova.dias = c->Dias;
  nova.criador = {user->ID, user->Role};
  auto criada = database::TxResult(*db, deadlineFor(req, std::chrono::seconds(8)),
                                   [&](pqxx::work& w) -> utils::Result<contas::ContaCriada> {
                                     // Filled in by CriarCliente as it advances. The starting
                                     // value means a failure before the first update is logged as
                                     // "insert usuario".
                                     contas::Etapa etapa = contas::Etapa::Usuario;
                                     auto r = contas::CriarCliente(w, contas::PoliticaAdmin(), nova, &etapa);
                                     if (!r.ok()) return Mapear(r.error(), PassoCriacao(etapa));
                                     return r;
                                   });
  if (!criada.ok()) return httpx::Fail(req, criada.error());
  // The days come from the created account, not from the request, so the log shows what the rule
  // set returned.
  utils::Logf("%s criado id=%s usuario=%s por=%s dias=%d", kTag, criada->id.c_str(), nova.usuario.c_str(),
              user->ID.c_str(), criada->dias);
  return writeCreated({{"id", criada->id}, {"message", "cliente criado"}});
}

Response Handler::UpdateCliente(Request& req) {
  auto id = pathID(req);
  if (!id) return httpx::Fail(req, utils::Error::Invalid("ID inválido"));
  auto body = req.Body();
  if (!body.ok()) return httpx::Fail(req, utils::Error::Invalid("body inválido"));
  auto a = contas::DecodificarAtualizacao(*body);
  if (!a.ok()) return httpx::Fail(req, utils::Error::Invalid("body inválido"));
  if (auto recusa = contas::RecusaLimite(a->LimiteConexoes)) return httpx::Fail(req, utils::Error::Invalid(*recusa));
  contas::MudancaCliente m;
  m.nome = a->Nome;
  m.ativo = a->Ativo;
  m.plano_id = a->PlanoID;
  m.limite_conexoes = a->LimiteConexoes;
  m.dias_adicionar = a->DiasAdicionar;
  // A new password: the client role's rule and the hash, before the transaction.
  std::optional<contas::SenhaNova> senha;
  if (a->Senha) {
    auto s = contas::PrepararSenha("cliente", *a->Senha);
    // A password the rule refuses is the caller's mistake and answers 400 with the minimum; a
    // failure to prepare it for any other reason answers 500.
    if (!s.ok() && contas::SenhaRecusada(s.error())) {
      return httpx::Fail(req, utils::Error::Invalid(utils::Format("senha precisa ter mínimo %zu caracteres",
                                                                  contas::SenhaMinima("cliente"))));
    }
    if (!s.ok()) return httpx::Fail(req, utils::Error::Internal("erro interno"));
    senha = std::move(*s);
  }
  auto feito = database::TxResult(*db, deadlineFor(req, std::chrono::seconds(8)),
                                  [&](pqxx::work& w) -> utils::Result<contas::ClienteAtualizado> {
                                    // The role is part of the check, so the id of a reseller or
                                    // representative is answered as a client not found. It comes
                                    // before both writes.
                                    auto viva = contas::ContaViva(w, *id, "cliente");
                                    if (!viva.ok()) return viva.error();
                                    if (!*viva) return utils::Error::NotFound("cliente não encontrado");
                                    auto r = contas::AtualizarCliente(w, contas::PoliticaAdmin(), *id, m);
                                    if (!r.ok()) return Mapear(r.error(), "update");
                                    // A new password ends every web session of the client.
                                    if (senha) {
                                      // Uses the same transaction as AtualizarCliente, so the
                                      // password and the other changes are committed together.
                                      auto g = contas::GravarSenha(w, *id, *senha);
                                      if (!g.ok()) return Mapear(g.error(), "update");
                                    }
                                    return r;
                                  });
  if (!feito.ok()) return httpx::Fail(req, feito.error());
  // Follows what the update reported, not the flag in the body, and waits until the transaction
  // has succeeded.
  if (feito->desativado) contas::FecharTuneis(*id);
  return writeJSONData({{"message", "cliente atualizado"}});
}

Response Handler::DeleteCliente(Request& req) {
  auto id = pathID(req);
  if (!id) return httpx::Fail(req, utils::Error::Invalid("ID inválido"));
  auto st = database::TxResult(*db, deadlineFor(req, std::chrono::seconds(4)), [&](pqxx::work& w) -> utils::Status {
    auto feito = contas::ExcluirConta(w, *id, "cliente");
    if (!feito.ok()) return feito.error();
    // False means there was no live client to delete, which includes a second deletion of the same
    // id.
    if (!*feito) return utils::Error::NotFound("cliente não encontrado");
    return utils::Status::Ok();
  });
  if (!st.ok()) return httpx::Fail(req, st.error());
  contas::FecharTuneis(*id);
  utils::Logf("%s soft-delete id=%s", kTag, id->c_str());
  return writeJSONData({{"message", "cliente removido"}});
}

}  // namespace admin

// Credit packages, the resellers' top-up orders and the store's package
// orders.
#include "database/tx.hpp"
#include "internal/catalogo/catalogo.hpp"
#include "internal/httpx/body.hpp"
#include "internal/utils/log.hpp"
#include "internal/utils/money.hpp"
#include "internal/utils/uuid.hpp"
#include "web/routers/admin/assinaturas.hpp"
#include "web/routers/admin/handler.hpp"

namespace admin {

namespace {

constexpr const char* kTagPacotes = "[admin/pacotes]";
constexpr const char* kTagPedidos = "[admin/pedidos]";
// Shared by ListPedidosPublicos and ListPedidosPlanos, so their list errors look alike in the log.
constexpr const char* kTagPublicos = "[admin/pedidos-publicos]";

// Builds the package data for both creation and update. The fields are optionals so that the
// callers can tell an absent value from a zero or empty one: CreatePacote refuses absence where
// UpdatePacote accepts it. This function judges only whether the body could be read, not whether
// the values make sense.
std::optional<catalogo::DadosPacote> LerPacote(httpx::Fields& c) {
  catalogo::DadosPacote p;
  p.nome = c.Text("nome");
  p.descricao = c.Text("descricao");
  p.slug = c.Text("slug");
  p.badge = c.Text("badge");
  p.periodo = c.Text("periodo");
  p.creditos = c.Int64("creditos");  // whole credits: a fraction is a bad body
  p.preco_centavos = c.Cents("preco_brl");
  p.destaque = c.Bool("destaque");
  p.ativo = c.Bool("ativo");
  p.ordem = c.Int32("ordem");
  p.features = c.Texts("features");
  // Asked once, after the last read, so a single test covers a problem in any field above. A new
  // field must be read before this line to be covered by it.
  if (!c.ok() || c.bad_amount()) return std::nullopt;
  return p;
}

// The value checks shared by creation and update (present values only).
std::optional<std::string> RecusaValores(const catalogo::DadosPacote& p) {
  // An absent value passes and a present 0 or negative one is refused. Credits are tested first,
  // so with both values bad the client sees only the credits message.
  if (p.creditos && *p.creditos <= 0) return "creditos deve ser maior que zero";
  if (p.preco_centavos && *p.preco_centavos <= 0) return "preco_brl deve ser maior que zero";
  return std::nullopt;
}

// Optional text keys are omitted when empty, while features is present in each answer, as null if
// nothing is stored. Credits go out from hundredths through CentsToJSON, although LerPacote takes
// them in as whole credits.
nlohmann::json PacoteJSON(const catalogo::Pacote& p) {
  nlohmann::json o = {
      {"id", p.id},
      {"nome", p.nome},
      {"creditos", utils::CentsToJSON(p.creditos_centavos)},
      {"preco_brl", utils::CentsToJSON(p.preco_centavos)},
      {"destaque", p.destaque},
      {"ativo", p.ativo},
      {"ordem", p.ordem},
      {"criado_em", p.criado_em},
  };
  // The stored text is parsed so that it nests in the answer as JSON; assigning it directly would
  // send a quoted string.
  o["features"] = p.features_json ? nlohmann::json::parse(*p.features_json) : nlohmann::json(nullptr);
  if (p.descricao) o["descricao"] = *p.descricao;
  if (p.slug) o["slug"] = *p.slug;
  if (p.badge) o["badge"] = *p.badge;
  if (p.periodo) o["periodo"] = *p.periodo;
  return o;
}

// Shared by the list and the single read of store orders. com_dono decides whether the owner's id
// may appear: ListPedidosPublicos passes false, GetPedidoPublico true.
nlohmann::json PublicoJSON(const catalogo::PedidoPublico& p, bool com_dono) {
  nlohmann::json o = {{"id", p.id},
                      {"contato_email", p.contato_email},
                      {"pacote", p.pacote},
                      {"valor_brl", utils::CentsToJSON(p.valor_centavos)},
                      {"status", p.status},
                      {"criado_em", p.criado_em}};
  // Even when the owner is asked for, the key is left out if the order has none.
  if (com_dono && p.dono_id) o["dono_id"] = *p.dono_id;
  return o;
}

}  // namespace

Response Handler::ListPacotes(Request& req) {
  // Handed to ListarPacotes as its error callback. It only writes to the log and returns, so a
  // report through it does not by itself turn the answer into an error.
  auto ruim = [](const std::string& e) { utils::Logf("%s scan error: %s", kTagPacotes, e.c_str()); };
  auto pacotes = database::RunResult(*db, deadlineFor(req, std::chrono::seconds(4)),
                         [&](pqxx::nontransaction& t) { return catalogo::ListarPacotes(t, ruim); });
  if (!pacotes.ok()) {
    utils::Logf("%s list error: %s", kTagPacotes, pacotes.error().message.c_str());
    return httpx::Fail(req, utils::Error::Internal("erro interno"));
  }
  auto out = nlohmann::json::array();
  for (const auto& p : *pacotes) out.push_back(PacoteJSON(p));
  return writeJSONData(out);
}

// Checks run from cheap to costly: body, field types, required values, then the id and the insert.
// Nothing reaches the database until all the checks have passed.
Response Handler::CreatePacote(Request& req) {
  auto corpo = httpx::Fields::Read(req);
  if (!corpo) return httpx::Fail(req, utils::Error::Invalid("body inválido"));
  auto p = LerPacote(*corpo);
  if (!p) return httpx::Fail(req, utils::Error::Invalid("body inválido"));
  // value_or folds an absent name and an empty one into the same refusal. It also guarantees that
  // nome holds a value for the log line after the insert.
  if (p->nome.value_or("").empty()) return httpx::Fail(req, utils::Error::Invalid("nome é obrigatório"));
  // Here absence counts as 0 and is refused, which RecusaValores would let through; that is why
  // creation makes its own tests.
  if (p->creditos.value_or(0) <= 0) return httpx::Fail(req, utils::Error::Invalid("creditos deve ser maior que zero"));
  if (p->preco_centavos.value_or(0) <= 0) {
    return httpx::Fail(req, utils::Error::Invalid("preco_brl deve ser maior que zero"));
  }
  // The id is made here, before the insert, so the log and the answer can give it without reading
  // the row back.
  auto id = utils::NewUUID();
  if (!id.ok()) return httpx::Fail(req, utils::Error::Internal("erro interno"));
  auto st = database::RunResult(*db, deadlineFor(req, std::chrono::seconds(4)),
                    [&](pqxx::nontransaction& t) { return catalogo::CriarPacote(t, *id, *p); });
  if (!st.ok()) {
    utils::Logf("%s insert error: %s", kTagPacotes, st.error().message.c_str());
    // Errors that ErroDeDado attributes to the data are answered as a bad body, so the client
    // knows to change the request; the remaining ones are reported as internal. The log line above
    // keeps the database's own text in both cases.
    if (ErroDeDado(st.error())) return httpx::Fail(req, utils::Error::Invalid("body inválido"));
    return httpx::Fail(req, utils::Error::Internal("erro ao criar pacote"));
  }
  utils::Logf("%s criado id=%s nome=%s", kTagPacotes, id->c_str(), p->nome->c_str());
  return writeCreated({{"id", *id}, {"message", "pacote criado"}});
}

// A partial update: absent fields pass the checks and reach AtualizarPacote as empty optionals.
// The path id is checked before the body is read, so a bad id is reported first.
Response Handler::UpdatePacote(Request& req) {
  auto id = pathID(req);
  if (!id) return httpx::Fail(req, utils::Error::Invalid("ID inválido"));
  auto corpo = httpx::Fields::Read(req);
  if (!corpo) return httpx::Fail(req, utils::Error::Invalid("body inválido"));
  auto p = LerPacote(*corpo);
  if (!p) return httpx::Fail(req, utils::Error::Invalid("body inválido"));
  // Only present values are judged: a body with just ativo passes, while one with preco_brl 0
  // stops here.
  if (auto recusa = RecusaValores(*p)) return httpx::Fail(req, utils::Error::Invalid(*recusa));
  auto st = database::RunResult(*db, deadlineFor(req, std::chrono::seconds(4)),
                    [&](pqxx::nontransaction& t) { return catalogo::AtualizarPacote(t, *id, *p); });
  if (!st.ok()) {
    utils::Logf("%s update error: %s", kTagPacotes, st.error().message.c_str());
    if (ErroDeDado(st.error())) return httpx::Fail(req, utils::Error::Invalid("body inválido"));
    return httpx::Fail(req, utils::Error::Internal("erro interno"));
  }
  return writeJSONData({{"message", "pacote atualizado"}});
}

// A failure has two outcomes: a foreign key violation is a conflict the client can understand, and
// anything else is internal. Both are logged first, so refused deletions show up there too.
Response Handler::DeletePacote(Request& req) {
  auto id = pathID(req);
  if (!id) return httpx::Fail(req, utils::Error::Invalid("ID inválido"));
  auto st = database::RunResult(*db, deadlineFor(req, std::chrono::seconds(4)),
                    [&](pqxx::nontransaction& t) { return catalogo::ExcluirPacote(t, *id); });
  if (!st.ok()) {
    utils::Logf("%s delete error: %s", kTagPacotes, st.error().message.c_str());
    // Store orders refer to the package (foreign key): it stays, with a reason.
    if (st.error().code == "23503") return httpx::Fail(req, utils::Error::Conflict(catalogo::kTextoPacoteEmUso));
    return httpx::Fail(req, utils::Error::Internal("erro interno"));
  }
  return writeJSONData({{"message", "pacote removido"}});
}

Response Handler::ListPedidos(Request& req) {
  auto pedidos = database::RunResult(*db, deadlineFor(req, std::chrono::seconds(6)),
                         [&](pqxx::nontransaction& t) { return catalogo::ListarPedidos(t); });
  if (!pedidos.ok()) {
    utils::Logf("%s list error: %s", kTagPedidos, pedidos.error().message.c_str());
    return httpx::Fail(req, utils::Error::Internal("erro interno"));
  }
  auto out = nlohmann::json::array();
  for (const auto& p : *pedidos) {
    out.push_back({{"id", p.id},
                   {"revenda", p.revenda},
                   {"creditos", utils::CentsToJSON(p.creditos_centavos)},
                   {"valor_brl", utils::CentsToJSON(p.valor_centavos)},
                   {"status", p.status},
                   {"criado_em", p.criado_em},
                   {"aprovado_em", p.aprovado_em}});
  }
  return writeJSONData(out);
}

// Approves an order in a pqxx::work transaction, where the simpler handlers use a nontransaction,
// whose statements take effect one by one. Results come back in two layers: a failed Result is an
// error, and a good Result with an empty optional means there was no order to approve.
Response Handler::AprovarPedido(Request& req) {
  auto id = pathID(req);
  if (!id) return httpx::Fail(req, utils::Error::Invalid("ID inválido"));
  // Declared outside the callback so that it outlives the transaction. AprovarPedido receives its
  // address, and it decides below whether a failure is logged.
  bool ledger_falhou = false;
  auto feito = database::TxResult(*db, deadlineFor(req, std::chrono::seconds(8)),
                                  [&](pqxx::work& w) -> utils::Result<catalogo::Aprovacao> {
                                    auto a = catalogo::AprovarPedido(w, *id, &ledger_falhou);
                                    if (!a.ok()) return a.error();
                                    // The empty case is returned as an error, not as a success, so
                                    // TxResult sees a failed callback and the code after it has
                                    // one failure path. One message covers both an unknown and an
                                    // already processed order.
                                    if (!*a) return utils::Error::NotFound("pedido não encontrado ou já processado");
                                    // Two dereferences: the first opens the Result, the second the
                                    // optional. Both were tested just above.
                                    return **a;
                                  });
  if (!feito.ok()) {
    if (ledger_falhou) utils::Logf("%s transacao error: %s", kTagPedidos, feito.error().message.c_str());
    // The error goes to the client as it is, so the "not found" made in the callback keeps its
    // kind and text instead of becoming "erro interno".
    return httpx::Fail(req, feito.error());
  }
  // The credits are a whole number and the ".00" is literal text in the format: 50 is logged as
  // "50.00".
  utils::Logf("%s aprovado id=%s usuario=%s creditos=%lld.00", kTagPedidos, id->c_str(), feito->usuario_id.c_str(),
              static_cast<long long>(feito->creditos));
  return writeJSONData({{"message", "pedido aprovado"}, {"creditos_adicionados", feito->creditos}});
}

// Cancelling uses a nontransaction, unlike approval.
Response Handler::CancelarPedido(Request& req) {
  auto id = pathID(req);
  if (!id) return httpx::Fail(req, utils::Error::Invalid("ID inválido"));
  auto feito = database::RunResult(*db, deadlineFor(req, std::chrono::seconds(4)),
                       [&](pqxx::nontransaction& t) { return catalogo::CancelarPedido(t, *id); });
  // ok() must be tested first, since `*feito` is valid only on success. A database error and an
  // order that could not be cancelled get the same answer.
  if (!feito.ok() || !*feito) {
    return httpx::Fail(req, utils::Error::NotFound("pedido não encontrado ou já processado"));
  }
  utils::Logf("%s cancelado id=%s", kTagPedidos, id->c_str());
  return writeJSONData({{"message", "pedido cancelado"}});
}

Response Handler::ListPedidosPublicos(Request& req) {
  auto pedidos = database::RunResult(*db, deadlineFor(req, std::chrono::seconds(6)),
                         [&](pqxx::nontransaction& t) { return catalogo::ListarPedidosPublicos(t); });
  if (!pedidos.ok()) {
    utils::Logf("%s list error: %s", kTagPublicos, pedidos.error().message.c_str());
    return httpx::Fail(req, utils::Error::Internal("erro interno"));
  }
  auto out = nlohmann::json::array();
  // false keeps the owner's id out of the list; GetPedidoPublico shows it for a single order.
  for (const auto& p : *pedidos) out.push_back(PublicoJSON(p, false));
  return writeJSONData(out);
}

Response Handler::ListPedidosPlanos(Request& req) {
  // Passed on as received, and empty when the parameter is missing; this handler has no list of
  // accepted values, so what a status selects is up to ListarPedidosPlanos.
  const std::string status(httpx::QueryValue(req, "status"));
  auto pedidos = database::RunResult(*db, deadlineFor(req, std::chrono::seconds(6)),
                         [&](pqxx::nontransaction& t) { return catalogo::ListarPedidosPlanos(t, status); });
  if (!pedidos.ok()) {
    utils::Logf("%s list error: %s", kTagPublicos, pedidos.error().message.c_str());
    return httpx::Fail(req, utils::Error::Internal("erro interno"));
  }
  auto out = nlohmann::json::array();
  for (const auto& p : *pedidos) {
    out.push_back({{"id", p.id},
                   {"nome", p.nome},
                   {"usuario", p.usuario},
                   {"contato_email", p.contato_email},
                   {"plano", p.plano},
                   {"valor_brl", utils::CentsToJSON(p.valor_centavos)},
                   {"status", p.status},
                   {"criado_em", p.criado_em},
                   {"dono", p.dono}});
  }
  return writeJSONData(out);
}

Response Handler::GetPedidoPublico(Request& req) {
  auto id = pathID(req);
  if (!id) return httpx::Fail(req, utils::Error::Invalid("ID inválido"));
  auto pedido = database::RunResult(*db, deadlineFor(req, std::chrono::seconds(4)),
                        [&](pqxx::nontransaction& t) { return catalogo::LerPedidoPublico(t, *id); });
  // The short circuit protects the second test: the Result is opened only if it succeeded. After
  // this line both layers are known to hold a value, hence the double dereference below.
  if (!pedido.ok() || !*pedido) return httpx::Fail(req, utils::Error::NotFound("pedido não encontrado"));
  return writeJSONData(PublicoJSON(**pedido, true));
}

}  // namespace admin

#include "web/routers/loja/confirmar.hpp"

#include "database/tx.hpp"
#include "internal/contas/contas.hpp"
#include "internal/contas/logins.hpp"
#include "internal/creditos/creditos.hpp"
#include "internal/utils/money.hpp"
#include "internal/utils/rfc3339.hpp"
#include "internal/utils/slog.hpp"
#include "internal/utils/uuid.hpp"
#include "middleware/auth.hpp"

namespace loja {

namespace {

constexpr const char* kCodigoAbaixo = "loja:abaixo_do_valor";

// What a confirmation did, for the log line after its commit.
struct Feito {
  bool confirmado = false;
  std::string pedido_id;
  std::string detalhe_id;   // account (plan) or recipient (package)
  std::string usuario, email, plano_id, snapshot_id, expira_em;
  std::string usuario_pedido, email_pedido;  // as the buyer chose them (a plan order)
  std::string pacote_id;
  std::int64_t creditos = 0;
};


// Refuses an amount below the order's price (Warn, nothing written).
utils::Status ConferirValor(const char* etapa, const std::string& pedido_id, const std::string& txid,
                            const std::string& origem, std::optional<std::int64_t> pago, std::int64_t preco) {
  if (!pago || *pago >= preco) return utils::Status::Ok();
  utils::SlogWarn(std::string(etapa) + ": valor pago abaixo do valor do pedido",
                  {{"pedido_id", pedido_id},
                   {"txid", txid},
                   {"valor_pago", utils::CentsText(*pago)},
                   {"valor_brl", utils::CentsText(preco)},
                   {"origem", origem}});
  return utils::Error("valor pago (" + utils::CentsText(*pago) + ") abaixo do valor do pedido (" +
                          utils::CentsText(preco) + ")",
                      kCodigoAbaixo);
}

constexpr const char* kCodigoEncerrado = "loja:encerrado";
// The order's own row stayed held by another road past this road's wait.
constexpr const char* kCodigoOcupado = "loja:ocupado";

// A lock wait that ran out (or a deadlock). A cancelled statement (57014)
// is not one: its connection is not handed on, so it stays as it came.
bool LockNaoVeio(const utils::Error& e) { return e.code == "55P03" || e.code == "40P01"; }

// Errors that a retry of the same order meets again: the account rules'
// own refusals (plan gone, no administrator) and data the schema refuses
// (classes 22 and 23, but a unique violation, which a concurrent writer may
// have caused and the next try avoids).
bool Permanente(const std::string& code) {
  if (code.rfind("contas:", 0) == 0) return true;
  if (code == contas::kCodigoConflito) return false;
  return code.size() == 5 && (code.rfind("22", 0) == 0 || code.rfind("23", 0) == 0);
}

Confirmacao Falha(const utils::Error& e) {
  if (e.code == kCodigoAbaixo) return ErroConfirmacao{FalhaConfirmacao::AbaixoDoValor, e.message};
  if (e.code == kCodigoEncerrado) return ErroConfirmacao{FalhaConfirmacao::NaoEncontrado, e.message};
  // Only a wait for the order's own row means another road is confirming;
  // a wait past the deadline anywhere else (the ledger, an account's row) is
  // the database's trouble, Falhou.
  if (e.code == kCodigoOcupado) {
    return ErroConfirmacao{FalhaConfirmacao::Ocupado, "pedido em confirmação por outra via: " + e.message};
  }
  if (Permanente(e.code)) return ErroConfirmacao{FalhaConfirmacao::Recusado, e.message};
  return ErroConfirmacao{FalhaConfirmacao::Falhou, e.message};
}

// The polling road only reports the stored state: it skips a held row. Every
// other road answers for the outcome, so it waits for the holder (within its
// deadline, less a margin to answer) and then sees what the holder committed.
bool Espera(const std::string& origem) { return origem != "polling"; }

void LimitarEspera(pqxx::work& w, utils::Deadline d) {
  if (d.IsNever()) return;
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d.Remaining()).count() - 500;
  w.exec_params("SELECT set_config('lock_timeout', $1, true)", std::to_string(ms < 1 ? 1 : ms));
}

// How a waiting road found the order's row once it held it.
// "pendente": confirm it now; "pago": a concurrent road committed the
// confirmation (nothing left to do); anything else: it can no longer be
// confirmed.
utils::Status ConferirEstado(const char* etapa, const std::string& status, const std::string& txid,
                             const std::string& origem) {
  if (status == "pendente" || status == "pago") return utils::Status::Ok();
  utils::SlogInfo(std::string(etapa) + ": pedido não está pendente",
                  {{"txid", txid}, {"status", status}, {"origem", origem}});
  return utils::Error("pedido não está pendente (status " + status + ")", kCodigoEncerrado);
}

// Reads the order row of `txid` under its row lock. A confirming road waits
// for a holder (within the deadline) to learn its outcome: a row still held
// then fails with kCodigoOcupado. A status poll skips a held or finished row.
utils::Result<pqxx::result> LerPedidoTravado(pqxx::work& w, utils::Deadline d, const std::string& origem,
                                             const char* select, const char* status, const char* trava,
                                             const std::string& txid) {
  if (!Espera(origem)) {
    return w.exec_params(std::string(select) + "AND " + status + " = 'pendente' " + trava + " SKIP LOCKED", txid);
  }
  LimitarEspera(w, d);
  try {
    return w.exec_params(std::string(select) + trava, txid);
  } catch (const pqxx::sql_error& e) {
    utils::Error err = database::ErrorOf(e);
    if (LockNaoVeio(err)) return utils::Error(err.message, kCodigoOcupado);
    throw;
  }
}

// The login and e-mail a paid plan order's account gets. The order holds
// its login while it waits, but an account may have taken it anyway (the
// order's charge expired first, or a road that does not look at orders):
// the account then gets the first free variant (login2, login3, ...). An
// e-mail another account has is left out (the order keeps it). A paid
// order is never stuck on its buyer's choices.
utils::Status EscolherLoginEmail(pqxx::work& w, contas::NovaConta& nova) {
  auto login = contas::LoginLivre(w, nova.usuario, nova.pedido_id);
  if (!login.ok()) return login.error();
  auto email = contas::EmailEmUso(w, nova.email);
  if (!email.ok()) return email.error();
  nova.usuario = *login;
  if (*email) nova.email.clear();
  return utils::Status::Ok();
}

// Warns when the account did not get what the buyer chose.
void AvisarTroca(const Feito& f) {
  if (f.usuario != f.usuario_pedido) {
    utils::SlogWarn("confirmarPedidoPlano: login do pedido já em uso, conta criada com outro",
                    {{"pedido_id", f.pedido_id}, {"usuario_pedido", f.usuario_pedido}, {"usuario", f.usuario}});
  }
  if (f.email != f.email_pedido) {
    utils::SlogWarn("confirmarPedidoPlano: e-mail do pedido já em uso, conta criada sem e-mail",
                    {{"pedido_id", f.pedido_id}, {"usuario", f.usuario}});
  }
}

Confirmacao confirmarPedidoPlano(database::Pool& pool, utils::Deadline d, const std::string& txid,
                                 const std::string& ref, const std::string& origem,
                                 std::optional<std::int64_t> pago) {
  auto res = database::TxResult(pool, d, [&](pqxx::work& w) -> utils::Result<Feito> {
    const char* colunas =
        "SELECT id, dono_id, plano_id, nome, usuario, senha_hash, contato_email, valor_brl::text, usuario_criado_id, "
        "status::text FROM pedidos_planos_publicos WHERE pix_txid = $1 ";
    auto lido = LerPedidoTravado(w, d, origem, colunas, "status", "FOR UPDATE", txid);
    if (!lido.ok()) return lido.error();
    const pqxx::result& r = *lido;
    Feito f;
    if (r.empty()) {
      if (Espera(origem)) return utils::Error("pedido não encontrado para o txid informado", kCodigoEncerrado);
      utils::SlogInfo("confirmarPedidoPlano: pedido já processado ou travado", {{"txid", txid}, {"origem", origem}});
      return f;
    }
    const auto& row = r[0];
    f.pedido_id = row[0].c_str();
    if (auto st = ConferirEstado("confirmarPedidoPlano", row[9].c_str(), txid, origem); !st.ok()) return st.error();
    if (std::string_view(row[9].c_str()) == "pago") {
      utils::SlogInfo("confirmarPedidoPlano: pedido já confirmado", {{"pedido_id", f.pedido_id}, {"origem", origem}});
      return f;
    }
    if (!row[8].is_null()) {
      utils::SlogInfo("confirmarPedidoPlano: usuário já criado (idempotente)",
                      {{"pedido_id", f.pedido_id}, {"usuario_criado_id", row[8].c_str()}, {"txid", txid}});
      return f;
    }
    auto preco = utils::StoredCents(database::Get<std::string>(row[7], "0"));
    auto valor = ConferirValor("confirmarPedidoPlano", f.pedido_id, txid, origem, pago, preco);
    if (!valor.ok()) return valor.error();

    contas::NovaConta nova;
    nova.nome = database::Get<std::string>(row[3]);
    nova.usuario = database::Get<std::string>(row[4]);
    nova.senha_hash = database::Get<std::string>(row[5]);
    nova.email = database::Get<std::string>(row[6]);
    nova.plano_id = row[2].c_str();
    nova.criador.id = database::Get<std::string>(row[1]);
    nova.pedido_id = f.pedido_id;
    f.usuario_pedido = nova.usuario;
    f.email_pedido = nova.email;
    // An owner that pays in credits is locked before the client is written
    // (the paying account first, as every writer does).
    std::optional<creditos::Conta> pagante;
    if (!nova.criador.id.empty()) {
      auto dono = creditos::LockUsuario(w, nova.criador.id);
      if (!dono.ok()) return dono.error();
      pagante = creditos::ContaDoPerfil(dono->perfil);
    }
    // The login's lock after the owner's row, in the order of every writer.
    if (auto escolha = EscolherLoginEmail(w, nova); !escolha.ok()) return escolha.error();
    auto conta = contas::CriarCliente(w, contas::PoliticaLoja(), nova);
    if (!conta.ok()) return conta.error();
    if (pagante) {
      // A paid order is never lost: the booking is made even when the
      // owner's balance fell after the checkout (the shortfall stays there).
      auto booked = creditos::BookCriacaoCliente(w, nova.criador.id, conta->id, nova.usuario, conta->limite_conexoes,
                                                 nova.plano_id, conta->dias);
      if (!booked.ok()) return booked.error().Wrap("insert transacoes_credito: ");
      f.creditos = conta->limite_conexoes;
    }

    w.exec_params(
        "UPDATE pedidos_planos_publicos SET status = 'pago', usuario_criado_id = $2, usuario_entregue = $4, "
        "external_id = CASE WHEN $3 <> '' THEN $3 ELSE external_id END, atualizado_em = now() WHERE id = $1",
        f.pedido_id, conta->id, ref, nova.usuario);
    f.confirmado = true;
    f.detalhe_id = conta->id;
    f.usuario = nova.usuario;
    f.email = nova.email;
    f.plano_id = nova.plano_id;
    f.snapshot_id = conta->snapshot_id.value_or("");
    if (conta->expira_em) f.expira_em = utils::FormatRFC3339(*conta->expira_em);
    return f;
  });
  if (!res.ok()) return Falha(res.error());
  if (res->confirmado) {
    AvisarTroca(*res);
    utils::SlogInfo("confirmarPedidoPlano: usuário provisionado com sucesso",
                    {{"pedido_id", res->pedido_id},
                     {"usuario_id", res->detalhe_id},
                     {"usuario", res->usuario},
                     {"email", res->email},
                     {"plano_id", res->plano_id},
                     {"snapshot_id", res->snapshot_id},
                     {"expira_em", res->expira_em},
                     {"creditos_debitados", std::to_string(res->creditos)},
                     {"origem", origem}});
  }
  return std::nullopt;
}

Confirmacao confirmarPedidoPacote(database::Pool& pool, utils::Deadline d, const std::string& txid,
                                  const std::string& ref, const std::string& origem,
                                  std::optional<std::int64_t> pago) {
  auto res = database::TxResult(pool, d, [&](pqxx::work& w) -> utils::Result<Feito> {
    const char* colunas =
        "SELECT p.id, p.dono_id, p.pacote_id, p.valor_brl::text, p.contato_email, pc.creditos::text, p.status::text "
        "FROM pedidos_publicos p JOIN pacotes_credito pc ON pc.id = p.pacote_id WHERE p.pix_txid = $1 ";
    auto lido = LerPedidoTravado(w, d, origem, colunas, "p.status", "FOR UPDATE OF p", txid);
    if (!lido.ok()) return lido.error();
    const pqxx::result& r = *lido;
    Feito f;
    if (r.empty()) {
      if (Espera(origem)) return utils::Error("pedido não encontrado para o txid informado", kCodigoEncerrado);
      utils::SlogInfo("confirmarPedidoPacote: pedido já processado ou travado", {{"txid", txid}, {"origem", origem}});
      return f;
    }
    const auto& row = r[0];
    f.pedido_id = row[0].c_str();
    if (auto st = ConferirEstado("confirmarPedidoPacote", row[6].c_str(), txid, origem); !st.ok()) return st.error();
    if (std::string_view(row[6].c_str()) == "pago") {
      utils::SlogInfo("confirmarPedidoPacote: pedido já confirmado", {{"pedido_id", f.pedido_id}, {"origem", origem}});
      return f;
    }
    f.pacote_id = row[2].c_str();
    auto preco = utils::StoredCents(database::Get<std::string>(row[3], "0"));
    auto valor = ConferirValor("confirmarPedidoPacote", f.pedido_id, txid, origem, pago, preco);
    if (!valor.ok()) return valor.error();

    std::string para = database::Get<std::string>(row[1]);
    if (para.empty()) {
      auto admin = contas::AdminMaisAntigo(w);
      if (!admin.ok()) return admin.error().Wrap("buscando admin para crédito: ");
      para = *admin;
    }
    f.creditos = utils::StoredCents(database::Get<std::string>(row[5], "0")) / 100;
    auto lock = creditos::LockUsuario(w, para);
    if (!lock.ok()) return lock.error();
    auto booked = creditos::BookCompraPacote(w, para, f.pedido_id, database::Get<std::string>(row[4]), f.creditos);
    if (!booked.ok()) return booked.error().Wrap("insert transacoes_credito: ");
    w.exec_params(
        "UPDATE pedidos_publicos SET status = 'pago', "
        "external_id = CASE WHEN $2 <> '' THEN $2 ELSE external_id END, atualizado_em = now() WHERE id = $1",
        f.pedido_id, ref);
    f.confirmado = true;
    f.detalhe_id = para;
    return f;
  });
  if (!res.ok()) return Falha(res.error());
  if (res->confirmado) {
    utils::SlogInfo("confirmarPedidoPacote: créditos provisionados",
                    {{"pedido_id", res->pedido_id},
                     {"destinatario_id", res->detalhe_id},
                     {"creditos", std::to_string(res->creditos)},
                     {"pacote_id", res->pacote_id},
                     {"origem", origem}});
  }
  return std::nullopt;
}

enum class Tipo { Nenhum, Pacote, Plano };

// Which table's order carries the txid. A failed lookup is an error (the
// caller's provider retries), never "no such order".
utils::Result<Tipo> TipoPorTxID(database::Pool& pool, utils::Deadline d, const std::string& txid) {
  return pool.Run(d, [&](pqxx::nontransaction& n) {
    auto r = n.exec_params(
        "SELECT EXISTS (SELECT 1 FROM pedidos_publicos WHERE pix_txid = $1), "
        "EXISTS (SELECT 1 FROM pedidos_planos_publicos WHERE pix_txid = $1)",
        txid);
    return r[0][0].as<bool>() ? Tipo::Pacote : r[0][1].as<bool>() ? Tipo::Plano : Tipo::Nenhum;
  });
}

}  // namespace

Confirmacao ConfirmarPedido(database::Pool& pool, utils::Deadline deadline, const std::string& txid,
                            const std::string& referencia, const std::string& origem,
                            std::optional<std::int64_t> valor_pago) {
  auto tipo = TipoPorTxID(pool, deadline, txid);
  if (!tipo.ok()) return ErroConfirmacao{FalhaConfirmacao::Falhou, "consultando pedido: " + tipo.error().message};
  switch (*tipo) {
    case Tipo::Pacote:
      return confirmarPedidoPacote(pool, deadline, txid, referencia, origem, valor_pago);
    case Tipo::Plano:
      return confirmarPedidoPlano(pool, deadline, txid, referencia, origem, valor_pago);
    case Tipo::Nenhum:
      break;
  }
  return ErroConfirmacao{FalhaConfirmacao::NaoEncontrado, "pedido não encontrado para o txid informado"};
}

utils::Result<std::optional<std::string>> LoginEntregue(database::Pool& pool, utils::Deadline deadline,
                                                        const std::string& txid, const std::string& pedido_id) {
  const std::optional<std::string> id = txid.empty() ? utils::ParseUUID(pedido_id) : std::nullopt;
  if (txid.empty() && !id) return std::optional<std::string>();
  return pool.Run(deadline, [&](pqxx::nontransaction& n) -> std::optional<std::string> {
    auto r = txid.empty() ? n.exec_params("SELECT usuario_entregue FROM pedidos_planos_publicos WHERE id = $1", *id)
                          : n.exec_params("SELECT usuario_entregue FROM pedidos_planos_publicos WHERE pix_txid = $1",
                                          txid);
    if (r.empty() || r[0][0].is_null()) return std::nullopt;
    return std::string(r[0][0].c_str());
  });
}

Confirmacao confirmarPedidoPorID(database::Pool& pool, utils::Deadline deadline, const std::string& pedido_id) {
  auto id = utils::ParseUUID(pedido_id);
  if (!id) {
    return ErroConfirmacao{FalhaConfirmacao::NaoEncontrado,
                           "pedido_id inválido: invalid UUID length: " + std::to_string(pedido_id.size())};
  }
  auto found = pool.Run(deadline, [&](pqxx::nontransaction& n) -> std::pair<Tipo, std::string> {
    auto r = n.exec_params("SELECT pix_txid FROM pedidos_publicos WHERE id = $1 AND status = 'pendente'", *id);
    if (!r.empty() && !r[0][0].is_null()) return {Tipo::Pacote, r[0][0].c_str()};
    r = n.exec_params("SELECT pix_txid FROM pedidos_planos_publicos WHERE id = $1 AND status = 'pendente'", *id);
    if (!r.empty() && !r[0][0].is_null()) return {Tipo::Plano, r[0][0].c_str()};
    return {Tipo::Nenhum, ""};
  });
  if (found.ok() && found->first == Tipo::Pacote) {
    return confirmarPedidoPacote(pool, deadline, found->second, "", "manual", std::nullopt);
  }
  if (found.ok() && found->first == Tipo::Plano) {
    return confirmarPedidoPlano(pool, deadline, found->second, "", "manual", std::nullopt);
  }
  return ErroConfirmacao{FalhaConfirmacao::NaoEncontrado,
                         "pedido " + pedido_id + " não encontrado ou já confirmado"};
}

}  // namespace loja

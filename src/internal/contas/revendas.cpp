/*
 * Keeps reseller and representative accounts, and their subscriptions, in PostgreSQL: listing,
 * reading, creating, changing, deleting, renewing and importing. Reads build one SELECT per kind
 * of account and turn its columns into a struct by position, so a query and its reader must change
 * together. Writes run on the caller's transaction and return a status or result, leaving the
 * commit to the caller. Where the administrator's and the panel's rules differ, a PoliticaConta
 * carries the difference into shared SQL, and the overloads without one use the administrator's.
 * An account is spread over a usuarios row and a revendas or representantes row with the same id,
 * written by separate calls.
 */
#include "internal/contas/revendas.hpp"

#include "database/pool.hpp"
#include "internal/contas/logins.hpp"
#include "internal/contas/tentar.hpp"
#include "internal/contas/contas.hpp"

namespace contas {

namespace {

// LerAssinatura reads these five columns by offset, so their order is fixed. Both selects must
// name their view v for the prefixes to resolve.
constexpr const char* kColunasAssinatura =
    "v.assinatura_id::text, to_char(v.assinatura_inicia_em, 'DD/MM/YYYY'), "
    "to_char(v.assinatura_expira_em, 'DD/MM/YYYY'), v.status_assinatura::text, v.dias_restantes";

// `primeira` is the position of the subscription id in the row: 12 for a reseller (columns 12 to
// 16), 11 for a representative (11 to 15). A column added before the block moves that number.
AssinaturaConta LerAssinatura(const pqxx::row& row, int primeira) {
  AssinaturaConta a;
  a.id = Opcional(row[primeira]);
  // A null id means the account has no subscription in the view; the other fields then stay unset.
  if (!a.id) return a;
  a.inicia_em = Opcional(row[primeira + 1]);
  a.expira_em = Opcional(row[primeira + 2]);
  a.status = Opcional(row[primeira + 3]);
  // Converting a null to an integer would throw in pqxx, so a null count leaves the field unset.
  if (!row[primeira + 4].is_null()) a.dias_restantes = row[primeira + 4].as<std::int32_t>();
  return a;
}

// The view's own client count runs one scan of the clients per reseller;
// the list counts them in one grouped pass instead (same rows: live, active
// clients made by the reseller or by any of its representatives). The single
// read does not show the counts.
std::string SelectRevendas(bool contagens) {
  // Column positions are 0 to 11 for the account and its credits, 12 to 16 for the subscription,
  // 17 for clients and 18 for representatives.
  std::string sql =
      std::string(
          "SELECT v.id::text, v.nome, v.usuario, COALESCE(v.email, ''), v.ativo, "
          "to_char(v.criado_em, 'DD/MM/YYYY'), v.saldo_creditos::bigint, v.total_recebido::bigint, "
          "v.total_consumido::bigint, v.limite_credito::bigint, v.dias_bonus, trunc(v.uso_pct)::int, ") +
      kColunasAssinatura;
  // The two zeros stand in for the counts, so columns 17 and 18 exist in both forms and
  // LerRevendaLinha serves both.
  if (!contagens) return sql + ", 0, 0 FROM v_revendas_saldo v";
  // Each client is grouped under its creator's reseller when the creator is a representative, else
  // under the creator itself. Three clients made by a reseller and two by its representative give
  // one group of 5. A reseller without clients has no group, hence the COALESCE to 0.
  return sql +
         ", COALESCE(cc.n, 0), v.total_representantes FROM v_revendas_saldo v "
         "LEFT JOIN (SELECT COALESCE(rp.revenda_id, c.criado_por_id) AS dono, count(*) AS n "
         "FROM clientes c JOIN usuarios cu ON cu.id = c.id "
         "LEFT JOIN representantes rp ON rp.id = c.criado_por_id "
         "WHERE c.ativo AND cu.deletado_em IS NULL GROUP BY 1) cc ON cc.dono = v.id";
}

// The first six columns of both selects.
void LerConta(const pqxx::row& r, ContaPainel& o) {
  o.id = r[0].c_str();
  o.nome = r[1].c_str();
  o.usuario = r[2].c_str();
  o.email = r[3].c_str();
  o.ativo = r[4].as<bool>();
  o.criado_em = r[5].c_str();
}

// Works for either form of SelectRevendas; from the form without counts, `clientes` and
// `representantes` come out as 0 whatever the real numbers are.
Revenda LerRevendaLinha(const pqxx::row& r) {
  Revenda o;
  LerConta(r, o);
  o.saldo = r[6].as<std::int64_t>();
  o.recebido = r[7].as<std::int64_t>();
  o.consumido = r[8].as<std::int64_t>();
  o.limite_credito = r[9].as<std::int64_t>();
  o.dias_bonus = r[10].as<std::int32_t>();
  o.uso_pct = r[11].as<std::int32_t>();
  o.assinatura = LerAssinatura(r, 12);
  o.clientes = r[17].as<std::int64_t>();
  o.representantes = r[18].as<std::int64_t>();
  return o;
}

// The reseller's name comes after the subscription block, at position 16. The inner join leaves
// out a representative whose revenda_id matches no usuarios row.
std::string SelectRepresentantes() {
  return std::string(
             "SELECT v.id::text, v.nome, v.usuario, COALESCE(v.email, ''), v.ativo, "
             "to_char(v.criado_em, 'DD/MM/YYYY'), v.revenda_id::text, v.total_clientes, "
             "v.saldo_creditos::bigint, v.limite_credito::bigint, trunc(v.uso_pct)::int, ") +
         kColunasAssinatura + ", rv.nome FROM v_representantes_saldo v JOIN usuarios rv ON rv.id = v.revenda_id";
}

// Columns 6 to 10 differ in meaning from the reseller's select, so the two row readers can't be
// swapped; just the first six columns and the subscription block are shared.
Representante LerRepresentanteLinha(const pqxx::row& r) {
  Representante o;
  LerConta(r, o);
  o.revenda_id = r[6].c_str();
  o.total_clientes = r[7].as<std::int64_t>();
  o.saldo = r[8].as<std::int64_t>();
  o.limite_credito = r[9].as<std::int64_t>();
  o.uso_pct = r[10].as<std::int32_t>();
  o.assinatura = LerAssinatura(r, 11);
  o.revenda_nome = r[16].c_str();
  return o;
}


}  // namespace

// The id breaks ties between accounts created at the same instant, which keeps the order the same
// from one call to the next.
utils::Result<std::vector<Revenda>> ListarRevendas(pqxx::transaction_base& tx, const LinhaRuim& ruim) {
  return Tentar([&]() -> utils::Result<std::vector<Revenda>> {
    auto r = tx.exec(SelectRevendas(true) + " ORDER BY v.criado_em DESC, v.id");
    return LerLinhas<Revenda>(r, LerRevendaLinha, ruim);
  });
}

// An unknown id is a successful result holding an empty optional, so callers must tell it apart
// from an error. The client and representative counts are 0 here.
utils::Result<std::optional<Revenda>> LerRevenda(pqxx::transaction_base& tx, const std::string& id) {
  return Tentar([&]() -> utils::Result<std::optional<Revenda>> {
    auto r = tx.exec_params(SelectRevendas(false) + " WHERE v.id = $1", id);
    if (r.empty()) return std::optional<Revenda>();
    return std::optional<Revenda>(LerRevendaLinha(r[0]));
  });
}

// Without `revenda_id` the parameter is null and the filter passes every row; with it, the list is
// limited to that reseller's representatives.
utils::Result<std::vector<Representante>> ListarRepresentantes(pqxx::transaction_base& tx,
                                                               const std::optional<std::string>& revenda_id,
                                                               const LinhaRuim& ruim) {
  return Tentar([&]() -> utils::Result<std::vector<Representante>> {
    auto r = tx.exec_params(
        SelectRepresentantes() + " WHERE ($1::uuid IS NULL OR v.revenda_id = $1::uuid) ORDER BY v.criado_em DESC, v.id",
        revenda_id);
    return LerLinhas<Representante>(r, LerRepresentanteLinha, ruim);
  });
}

// As in LerRevenda, no match is an empty optional and not an error. The read isn't limited to one
// reseller: the caller can compare `revenda_id` in the result.
utils::Result<std::optional<Representante>> LerRepresentante(pqxx::transaction_base& tx, const std::string& id) {
  return Tentar([&]() -> utils::Result<std::optional<Representante>> {
    auto r = tx.exec_params(SelectRepresentantes() + " WHERE v.id = $1", id);
    if (r.empty()) return std::optional<Representante>();
    return std::optional<Representante>(LerRepresentanteLinha(r[0]));
  });
}

// Accounts get the id the caller supplies, and criado_por stays null. Renewal may pick up an
// expired subscription, and both renewal and deletion write their note on it. The static object
// lives until the program ends, so the reference can be kept.
const PoliticaConta& ContaPeloAdmin() {
  static const PoliticaConta p{.chamador = Chamador::Admin, .id_do_chamador = true, .grava_criado_por = false,
                               .espelha_ativo_representante = false, .renova_so_ativa = false,
                               .renovacao_anota = true, .exclusao_anota = true};
  return p;
}

// The reverse of each administrator flag: the database makes the id, the creator is recorded,
// representantes.ativo follows usuarios.ativo, renewal takes just an active subscription, and the
// notes already stored are left alone.
const PoliticaConta& ContaPelaRevenda() {
  static const PoliticaConta p{.chamador = Chamador::Painel, .id_do_chamador = false, .grava_criado_por = true,
                               .espelha_ativo_representante = true, .renova_so_ativa = true,
                               .renovacao_anota = false, .exclusao_anota = false};
  return p;
}

// Returns the id as the database stored it, which is the sole way to learn it when the column
// default made it. The matching revendas or representantes row is a separate call with that id.
utils::Result<std::string> InserirConta(pqxx::transaction_base& tx, const PoliticaConta& p, const ContaNova& c) {
  // Without the caller's id the column default makes one.
  const std::string sql = p.id_do_chamador
                              ? "INSERT INTO usuarios (nome, usuario, email, senha_hash, perfil, criado_por, ativo, id) "
                                "VALUES ($1, $2, $3, $4, $5::perfil_usuario, $6, true, $7) RETURNING id::text"
                              : "INSERT INTO usuarios (nome, usuario, email, senha_hash, perfil, criado_por, ativo) "
                                "VALUES ($1, $2, $3, $4, $5::perfil_usuario, $6, true) RETURNING id::text";
  // Must come before the INSERT and in the same transaction: it takes the login's advisory lock,
  // so a checkout of the same login can't slip in between the check and the new row. No pending
  // order is excepted here.
  if (auto livre = ConferirLogin(tx, c.usuario); !livre.ok()) return livre.error();
  return Tentar([&]() -> utils::Result<std::string> {
    // An empty e-mail is stored as null, because a UNIQUE column accepts many nulls but just one
    // empty string. `criador` stays null unless the policy records it.
    std::optional<std::string> mail, criador;
    if (!c.email.empty()) mail = c.email;
    if (p.grava_criado_por) criador = c.criado_por;
    // The number of arguments has to match the placeholders of the chosen text: seven with the
    // caller's id, six without.
    auto r = p.id_do_chamador
                 ? tx.exec_params(sql, c.nome, c.usuario, mail, c.senha_hash, c.perfil, criador, c.id)
                 : tx.exec_params(sql, c.nome, c.usuario, mail, c.senha_hash, c.perfil, criador);
    return std::string(r[0][0].c_str());
  });
}

// Tells an e-mail conflict from other conflicts that share the same code, such as a duplicate
// login. Renaming the constraint would make this return false.
bool EmailTomado(const utils::Error& e) {
  // The column's UNIQUE constraint, by the name PostgreSQL gives it; the
  // server's message names it whatever its language.
  return e.code == kCodigoConflito && e.message.find("\"usuarios_email_key\"") != std::string::npos;
}

// The empty last field is criado_por, which the administrator's policy ignores. The returned id is
// dropped because the caller supplied it.
utils::Status InserirConta(pqxx::transaction_base& tx, const std::string& id, const std::string& nome,
                           const std::string& usuario, const std::string& email, const std::string& senha_hash,
                           const std::string& perfil) {
  auto r = InserirConta(tx, ContaPeloAdmin(), ContaNova{id, nome, usuario, email, senha_hash, perfil, ""});
  if (!r.ok()) return r.error();
  return utils::Status::Ok();
}

// `id` is the account's id in usuarios, the key the two tables are joined on.
utils::Status InserirRevenda(pqxx::transaction_base& tx, const std::string& id, std::int64_t limite_credito,
                             std::int32_t dias_bonus) {
  return Tentar([&]() -> utils::Status {
    tx.exec_params("INSERT INTO revendas (id, limite_credito, dias_bonus) VALUES ($1, $2, $3)", id, limite_credito,
                   dias_bonus);
    return utils::Status::Ok();
  });
}

// The row starts active, as InserirConta does for the account, so the two flags agree from the
// start.
utils::Status InserirRepresentante(pqxx::transaction_base& tx, const std::string& id, const std::string& revenda_id,
                                   std::int64_t limite_credito) {
  return Tentar([&]() -> utils::Status {
    tx.exec_params("INSERT INTO representantes (id, revenda_id, limite_credito, ativo) VALUES ($1, $2, $3::bigint, true)",
                   id, revenda_id, limite_credito);
    return utils::Status::Ok();
  });
}

// An absent field keeps its stored value. The profile is part of the WHERE, so an id of another
// profile leaves usuarios unchanged; an update that matches no row still returns Ok.
utils::Status AtualizarConta(pqxx::transaction_base& tx, const PoliticaConta& p, const std::string& id,
                             const std::string& perfil, const std::optional<std::string>& nome,
                             const std::optional<bool>& ativo) {
  // With nothing to change, atualizado_em isn't touched either.
  if (!nome && !ativo) return utils::Status::Ok();
  auto st = Tentar([&]() -> utils::Status {
    tx.exec_params(
        "UPDATE usuarios SET nome = COALESCE($3, nome), ativo = COALESCE($4, ativo), atualizado_em = now() "
        "WHERE id = $1 AND perfil = $2::perfil_usuario",
        id, perfil, nome, ativo);
    // Representatives have a second active flag in their own table; under the panel's policy both
    // change in the same transaction.
    if (ativo && p.espelha_ativo_representante && perfil == "representante") {
      tx.exec_params("UPDATE representantes SET ativo = $2 WHERE id = $1", id, *ativo);
    }
    return utils::Status::Ok();
  });
  if (!st.ok()) return st;
  // Just an explicit false ends the web sessions; a change of name or a reactivation leaves them.
  // It runs after the update succeeded, and its failure becomes the result.
  if (ativo && !*ativo) return EncerrarSessoesWeb(tx, id);
  return st;
}

utils::Status AtualizarConta(pqxx::transaction_base& tx, const std::string& id, const std::string& perfil,
                             const std::optional<std::string>& nome, const std::optional<bool>& ativo) {
  return AtualizarConta(tx, ContaPeloAdmin(), id, perfil, nome, ativo);
}

// Null means keep, while 0 is a real value: passing a limit of 0 with no bonus sets the limit to 0
// and leaves dias_bonus as it was.
utils::Status AtualizarRevenda(pqxx::transaction_base& tx, const std::string& id,
                               const std::optional<std::int64_t>& limite_credito,
                               const std::optional<std::int32_t>& dias_bonus) {
  if (!limite_credito && !dias_bonus) return utils::Status::Ok();
  return Tentar([&]() -> utils::Status {
    tx.exec_params(
        "UPDATE revendas SET limite_credito = COALESCE($2, limite_credito), dias_bonus = COALESCE($3, dias_bonus) "
        "WHERE id = $1",
        id, limite_credito, dias_bonus);
    return utils::Status::Ok();
  });
}

// The early return also guards the dereference of `limite_credito` below.
utils::Status AtualizarRepresentante(pqxx::transaction_base& tx, const std::string& id,
                                     const std::optional<std::int64_t>& limite_credito) {
  if (!limite_credito) return utils::Status::Ok();
  return Tentar([&]() -> utils::Status {
    tx.exec_params("UPDATE representantes SET limite_credito = $2::bigint WHERE id = $1", id, *limite_credito);
    return utils::Status::Ok();
  });
}

// The overload without a policy deals with the account first. If it fails or returns false, that
// result goes back unchanged and neither the representative's flag nor the subscriptions are
// touched. A later failure returns an error after earlier statements ran, so the caller must roll
// back to undo them.
utils::Result<bool> ExcluirConta(pqxx::transaction_base& tx, const PoliticaConta& p, const std::string& id,
                                 std::string_view perfil, const std::string& observacao) {
  auto feito = ExcluirConta(tx, id, perfil);
  if (!feito.ok() || !*feito) return feito;
  if (p.espelha_ativo_representante && perfil == "representante") {
    auto st = Tentar([&]() -> utils::Status {
      tx.exec_params("UPDATE representantes SET ativo = false WHERE id = $1", id);
      return utils::Status::Ok();
    });
    if (!st.ok()) return st.error();
  }
  auto st = CancelarAssinaturasConta(tx, p, id, observacao);
  if (!st.ok()) return st.error();
  return true;
}

// Tells whether `dias` more days end before the year 10000, counted from now or from the account's
// latest active expiry, whichever is later. `renovada` is an account id, not a subscription id;
// null counts from now. For example, 3,000,000 days is over 8,200 years, so the answer is false. A
// failed query, as when the sum exceeds the timestamp range, also reads as false.
bool AssinaturaCabe(pqxx::transaction_base& tx, const std::optional<std::string>& renovada, std::int32_t dias) {
  auto r = Tentar([&]() -> utils::Result<bool> {
    auto q = tx.exec_params(
        "SELECT GREATEST(now()::timestamp, COALESCE((SELECT max(expira_em) FROM assinaturas_usuarios "
        "WHERE $1::uuid IS NOT NULL AND usuario_id = $1::uuid AND status = 'ativo'), now()::timestamp)) "
        "+ make_interval(days => $2) < '10000-01-01'",
        renovada, dias);
    return !q.empty() && !q[0][0].is_null() && q[0][0].as<bool>();
  });
  return r.ok() && *r;
}

// Returns the expiry as DD/MM/YYYY, not the new row's id. Earlier subscriptions of the account are
// left as they are, and a null `ator` stores no creator.
utils::Result<std::string> IniciarAssinaturaConta(pqxx::transaction_base& tx, const std::string& usuario_id,
                                                  std::int32_t dias, const std::string& observacao,
                                                  const std::optional<std::string>& ator) {
  return Tentar([&]() -> utils::Result<std::string> {
    auto r = tx.exec_params(
        "INSERT INTO assinaturas_usuarios (usuario_id, inicia_em, expira_em, status, criado_por, observacao) "
        "VALUES ($1, now()::timestamp, now()::timestamp + make_interval(days => $2::int), 'ativo', $3, $4) "
        "RETURNING to_char(expira_em, 'DD/MM/YYYY')",
        usuario_id, dias, ator, observacao);
    return std::string(r[0][0].c_str());
  });
}

// Picks the subscription a renewal should extend: the one that expires last among the active ones,
// or, under the administrator's policy, among those not cancelled. An account whose sole
// subscription has expired thus yields its id for the administrator and an empty optional for the
// panel.
utils::Result<std::optional<std::string>> UltimaAssinaturaConta(pqxx::transaction_base& tx, const PoliticaConta& p,
                                                                const std::string& usuario_id) {
  return Tentar([&]() -> utils::Result<std::optional<std::string>> {
    auto r = tx.exec_params(
        "SELECT id::text FROM assinaturas_usuarios WHERE usuario_id = $1 AND "
        "CASE WHEN $2 THEN status = 'ativo' ELSE status <> 'cancelado' END "
        "ORDER BY expira_em DESC LIMIT 1",
        usuario_id, p.renova_so_ativa);
    if (r.empty()) return std::optional<std::string>();
    return std::optional<std::string>(r[0][0].c_str());
  });
}

utils::Result<std::optional<std::string>> UltimaAssinaturaConta(pqxx::transaction_base& tx,
                                                                const std::string& usuario_id) {
  return UltimaAssinaturaConta(tx, ContaPeloAdmin(), usuario_id);
}

// Days are added to the expiry or to now, whichever is later, so time left isn't lost and time
// already lapsed isn't charged. With 10 days left, 30 more end 40 days from now; expired 5 days
// ago, they end 30 days from now. The status returns to active whatever it was. When the policy
// annotates, the note is replaced, but a null `ator` keeps the stored creator.
utils::Status RenovarAssinaturaConta(pqxx::transaction_base& tx, const PoliticaConta& p,
                                     const std::string& assinatura_id, std::int32_t dias,
                                     const std::string& observacao, const std::optional<std::string>& ator) {
  return Tentar([&]() -> utils::Status {
    tx.exec_params(
        "UPDATE assinaturas_usuarios SET expira_em = GREATEST(expira_em, now()::timestamp) + "
        "make_interval(days => $2::int), renovado_em = now(), status = 'ativo', "
        "criado_por = CASE WHEN $5 THEN COALESCE($3, criado_por) ELSE criado_por END, "
        "observacao = CASE WHEN $5 THEN $4 ELSE observacao END WHERE id = $1",
        assinatura_id, dias, ator, observacao, p.renovacao_anota);
    return utils::Status::Ok();
  });
}

utils::Status RenovarAssinaturaConta(pqxx::transaction_base& tx, const std::string& assinatura_id, std::int32_t dias,
                                     const std::string& observacao, const std::optional<std::string>& ator) {
  return RenovarAssinaturaConta(tx, ContaPeloAdmin(), assinatura_id, dias, observacao, ator);
}

// One flag decides both the note and the reach. When set, each subscription not yet cancelled is
// cancelled and gets the note; otherwise just active and expired ones are cancelled, keeping
// theirs. Rows cancelled earlier aren't rewritten, and having none to cancel is still Ok.
utils::Status CancelarAssinaturasConta(pqxx::transaction_base& tx, const PoliticaConta& p,
                                       const std::string& usuario_id, const std::string& observacao) {
  return Tentar([&]() -> utils::Status {
    tx.exec_params(
        "UPDATE assinaturas_usuarios SET status = 'cancelado', "
        "observacao = CASE WHEN $3 THEN $2 ELSE observacao END "
        "WHERE usuario_id = $1 AND CASE WHEN $3 THEN status <> 'cancelado' ELSE status IN ('ativo', 'expirado') END",
        usuario_id, observacao, p.exclusao_anota);
    return utils::Status::Ok();
  });
}

utils::Status CancelarAssinaturasConta(pqxx::transaction_base& tx, const std::string& usuario_id,
                                       const std::string& observacao) {
  return CancelarAssinaturasConta(tx, ContaPeloAdmin(), usuario_id, observacao);
}

// Can be repeated for the same id. A second import overwrites the active flag but fills the limit
// just where 0 is stored: a stored 500 survives an imported 800, a stored 0 becomes 800. criado_em
// keeps its first value.
utils::Status ImportarRevenda(pqxx::transaction_base& tx, const std::string& id, std::int64_t limite_credito,
                              bool ativo) {
  return Tentar([&]() -> utils::Status {
    tx.exec_params(
        "INSERT INTO revendas (id, limite_credito, ativo, criado_em) VALUES ($1, $2, $3, now()) "
        "ON CONFLICT (id) DO UPDATE SET ativo = EXCLUDED.ativo, limite_credito = CASE WHEN revendas.limite_credito = 0 "
        "THEN EXCLUDED.limite_credito ELSE revendas.limite_credito END",
        id, limite_credito, ativo);
    return utils::Status::Ok();
  });
}

// Follows ImportarRevenda's rule for the limit, and also moves an existing representative to the
// reseller given by the import.
utils::Status ImportarRepresentante(pqxx::transaction_base& tx, const std::string& id, const std::string& revenda_id,
                                    bool ativo, std::int64_t limite_credito) {
  return Tentar([&]() -> utils::Status {
    tx.exec_params(
        "INSERT INTO representantes (id, revenda_id, ativo, limite_credito, criado_em, atualizado_em) "
        "VALUES ($1, $2, $3, $4, now(), now()) ON CONFLICT (id) DO UPDATE SET ativo = EXCLUDED.ativo, "
        "revenda_id = EXCLUDED.revenda_id, limite_credito = CASE WHEN representantes.limite_credito = 0 "
        "THEN EXCLUDED.limite_credito ELSE representantes.limite_credito END, atualizado_em = now()",
        id, revenda_id, ativo, limite_credito);
    return utils::Status::Ok();
  });
}

// ---------------------------------------------------------------------------

utils::Result<std::optional<PerfilRevenda>> LerPerfilRevenda(pqxx::transaction_base& tx, const std::string& id) {
  // A missing settings key reads as an empty string, so callers can't tell it from one stored
  // empty. A deleted account gives an empty optional even though its revendas row remains.
  return Tentar([&]() -> utils::Result<std::optional<PerfilRevenda>> {
    auto r = tx.exec_params(
        "SELECT u.nome, COALESCE(u.email, ''), r.landing_page_ativa, "
        "COALESCE(r.config_painel->>'webhook_url', ''), COALESCE(r.config_painel->>'cor_destaque', ''), "
        "COALESCE(r.config_painel->>'mensagem_boas_vindas', '') "
        "FROM revendas r JOIN usuarios u ON u.id = r.id WHERE r.id = $1 AND u.deletado_em IS NULL",
        id);
    if (r.empty()) return std::optional<PerfilRevenda>();
    PerfilRevenda p;
    p.nome = r[0][0].c_str();
    p.email = r[0][1].c_str();
    p.landing_ativa = r[0][2].as<bool>();
    p.webhook_url = r[0][3].c_str();
    p.cor_destaque = r[0][4].c_str();
    p.mensagem_boas_vindas = r[0][5].c_str();
    return std::optional<PerfilRevenda>(std::move(p));
  });
}

utils::Result<bool> AtualizarPerfilRevenda(pqxx::transaction_base& tx, const std::string& id,
                                           const MudancaPerfilRevenda& m) {
  return Tentar([&]() -> utils::Result<bool> {
    // Locks the reseller's row first, so two profile changes of one reseller run one after the
    // other. This lock mode still lets other transactions insert rows that reference the reseller.
    // No row means the reseller is absent or deleted, answered with false.
    auto lock = tx.exec_params(
        "SELECT 1 FROM revendas r JOIN usuarios u ON u.id = r.id WHERE r.id = $1 AND u.deletado_em IS NULL "
        "FOR NO KEY UPDATE OF r",
        id);
    if (lock.empty()) return false;
    // Compares without regard to case and skips the reseller's own row, so changing just the case
    // of its own address passes. An empty address clears the field and needs no check. The refusal
    // comes before both updates, so nothing has been written by then.
    if (m.email && !m.email->empty()) {
      auto dono = tx.exec_params(
          "SELECT 1 FROM usuarios WHERE lower(email) = lower($1) AND id <> $2 AND deletado_em IS NULL", *m.email, id);
      if (!dono.empty()) return utils::Error("e-mail já está em uso", kCodigoEmailEmUso);
    }
    // The e-mail has three cases: absent keeps the stored one, empty stores null, and other text
    // replaces it.
    if (m.nome || m.email) {
      tx.exec_params(
          "UPDATE usuarios SET nome = COALESCE($2, nome), "
          "email = CASE WHEN $3::text IS NULL THEN email WHEN $3 = '' THEN NULL ELSE $3 END, "
          "atualizado_em = now() WHERE id = $1",
          id, m.nome, m.email);
    }
    // Merges just the given settings: absent ones become nulls, which are stripped before the
    // merge and so can't erase stored keys. Changing the colour alone keeps the webhook and the
    // welcome message. An empty string isn't null and does overwrite. A config that isn't a JSON
    // object is replaced by an empty one first, since merging into it would not give an object.
    if (m.webhook_url || m.cor_destaque || m.mensagem_boas_vindas || m.landing_ativa) {
      tx.exec_params(
          "UPDATE revendas SET landing_page_ativa = COALESCE($2, landing_page_ativa), "
          "config_painel = (CASE WHEN jsonb_typeof(config_painel) = 'object' THEN config_painel ELSE '{}'::jsonb END) "
          "|| jsonb_strip_nulls(jsonb_build_object('webhook_url', $3::text, 'cor_destaque', $4::text, "
          "'mensagem_boas_vindas', $5::text)) WHERE id = $1",
          id, m.landing_ativa, m.webhook_url, m.cor_destaque, m.mensagem_boas_vindas);
    }
    return true;
  });
}

// Replaces one key and keeps the other settings. An empty address is stored as an empty string,
// not removed, and an unknown id changes nothing yet returns Ok.
utils::Status AtualizarWebhookRepresentante(pqxx::transaction_base& tx, const std::string& id,
                                            const std::string& webhook_url) {
  return Tentar([&]() -> utils::Status {
    tx.exec_params(
        "UPDATE representantes SET config_painel = (CASE WHEN jsonb_typeof(config_painel) = 'object' "
        "THEN config_painel ELSE '{}'::jsonb END) || jsonb_build_object('webhook_url', $2::text), "
        "atualizado_em = now() WHERE id = $1",
        id, webhook_url);
    return utils::Status::Ok();
  });
}

}  // namespace contas

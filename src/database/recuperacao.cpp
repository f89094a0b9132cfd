/*
 * Stores and checks password-recovery codes in PostgreSQL, together with the account, email and
 * SMTP lookups that go with them. Codes live in `tokens` as digests: one written by
 * CreateTokenRecuperacao is found by GetTokenRecuperacaoValido until it expires or usado_em is
 * set. A second table, recuperacao_limites, holds one row per account with two windowed counters,
 * codes requested and failed attempts, which ReservarCodigoRecuperacao weighs together. Single
 * statements go through Pool::Run, while steps that must succeed or fail together share one
 * Pool::Tx; database failures come back as utils::Error.
 */
#include "database/recuperacao.hpp"

#include <algorithm>
#include <cmath>

#include "internal/utils/format.hpp"
#include "internal/utils/hex.hpp"

namespace database {

namespace {

// A UTC instant as text PostgreSQL reads as timestamptz; stored into a
// timestamp column it becomes the session's (the process's) local time.
std::string UtcText(std::chrono::system_clock::time_point tp) {
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(tp.time_since_epoch()).count();
  // The fraction is padded to six digits because it is read as a decimal: 1 s and 5 us must give
  // "1.000005", while an unpadded "1.5" would mean half a second.
  return utils::Format("%lld.%06lld", static_cast<long long>(us / 1000000),
                       static_cast<long long>(us % 1000000));
}

}  // namespace

// The account id is part of the hashed text, so the same code gives different digests for two
// accounts. GetTokenRecuperacaoValido relies on this, as it searches by digest without an account
// id. Changing the format makes digests already stored unmatchable.
std::string HashCodigoRecuperacao(const std::string& usuario_id, const std::string& codigo) {
  return utils::Sha256Hex(usuario_id + ":" + codigo);
}

// Deleted accounts are filtered out, but inactive ones are returned with their `ativo` flag, so
// the caller has to check it. No match is an empty optional inside an ok result; an error means
// the query itself failed.
utils::Result<std::optional<UsuarioRecuperacao>> GetUsuarioAtivoByUsuario(
    utils::Deadline deadline, Pool& pool, const std::string& login) {
  return pool.Run(deadline, [&](pqxx::nontransaction& t) -> std::optional<UsuarioRecuperacao> {
    auto r = t.exec_params(
        "SELECT id::text, nome, COALESCE(email, ''), ativo, perfil::text FROM usuarios "
        "WHERE lower(usuario) = lower($1) AND deletado_em IS NULL LIMIT 1",
        login);
    if (r.empty()) return std::nullopt;
    return UsuarioRecuperacao{r[0][0].c_str(), r[0][1].c_str(), r[0][2].c_str(),
                              r[0][3].as<bool>(), r[0][4].c_str()};
  });
}

utils::Result<std::string> GetSenhaHashByID(utils::Deadline deadline, Pool& pool,
                                            const std::string& usuario_id) {
  // The lambda returns an optional so that a missing row stays distinct from a database failure;
  // the two checks below then turn both into errors, and only the database one can carry a
  // SQLSTATE.
  auto r = pool.Run(deadline, [&](pqxx::nontransaction& t) -> std::optional<std::string> {
    auto rows = t.exec_params(
        "SELECT senha_hash FROM usuarios WHERE id = $1 AND deletado_em IS NULL", usuario_id);
    if (rows.empty()) return std::nullopt;
    return std::string(rows[0][0].c_str());
  });
  if (!r.ok()) return r.error();
  if (!r->has_value()) return utils::Error("usuário não encontrado");
  return **r;
}

// The account's own row is left out, so asking about the address it already has gives false. The
// comparison ignores case.
utils::Result<bool> EmailJaVinculado(utils::Deadline deadline, Pool& pool,
                                     const std::string& email, const std::string& usuario_id) {
  return pool.Run(deadline, [&](pqxx::nontransaction& t) {
    // SELECT EXISTS yields exactly one row, so [0][0] needs no check for an empty result.
    return t
        .exec_params(
            "SELECT EXISTS (SELECT 1 FROM usuarios WHERE lower(email) = lower($1) "
            "AND id <> $2 AND deletado_em IS NULL)",
            email, usuario_id)[0][0]
        .as<bool>();
  });
}

utils::Status VincularEmailUsuario(utils::Deadline deadline, Pool& pool,
                                   const std::string& usuario_id, const std::string& email) {
  auto n = pool.Run(deadline, [&](pqxx::nontransaction& t) {
    return t
        .exec_params(
            "UPDATE usuarios SET email = $2, atualizado_em = now() "
            "WHERE id = $1 AND deletado_em IS NULL",
            usuario_id, email)
        .affected_rows();
  });
  if (!n.ok()) return n.error();
  // PostgreSQL counts a matched row even when the new email equals the old one, so zero means that
  // no live account has this id.
  if (*n == 0) return utils::Error("usuário não encontrado ou já deletado");
  return utils::Status::Ok();
}

utils::Status CreateTokenRecuperacao(utils::Deadline deadline, Pool& pool,
                                     const std::string& usuario_id, const std::string& digest,
                                     std::chrono::system_clock::time_point expira_em) {
  return pool.Tx(deadline, [&](pqxx::work& w) {
    // Retiring the older codes has to come before the INSERT, or the new code would be marked used
    // as well. Sharing a transaction means a failed INSERT leaves the older codes valid.
    w.exec_params(
        "UPDATE tokens SET usado_em = now() WHERE usuario_id = $1 AND tipo = 'reset_senha' "
        "AND usado_em IS NULL AND expira_em > now()",
        usuario_id);
    w.exec_params(
        "INSERT INTO tokens (usuario_id, tipo, hash, expira_em) "
        "VALUES ($1, 'reset_senha', $2, to_timestamp($3::double precision))",
        usuario_id, digest, UtcText(expira_em));
  });
}

// Looking a token up does not consume it; MarcarTokenUsado does that. The join also rejects tokens
// whose account was deactivated or deleted after the code was issued.
utils::Result<std::optional<TokenRecuperacao>> GetTokenRecuperacaoValido(
    utils::Deadline deadline, Pool& pool, const std::string& digest) {
  return pool.Run(deadline, [&](pqxx::nontransaction& t) -> std::optional<TokenRecuperacao> {
    // The expiry travels as whole microseconds since the epoch, so no date text or time zone is
    // parsed here: 1700000000.5 s arrives as 1700000000500000.
    auto r = t.exec_params(
        "SELECT t.id::text, t.usuario_id::text, "
        "(EXTRACT(EPOCH FROM t.expira_em::timestamptz) * 1000000)::bigint FROM tokens t "
        "JOIN usuarios u ON u.id = t.usuario_id AND u.ativo AND u.deletado_em IS NULL "
        "WHERE t.hash = $1 AND t.tipo = 'reset_senha' AND t.usado_em IS NULL AND t.expira_em > now()",
        digest);
    if (r.empty()) return std::nullopt;
    TokenRecuperacao tok;
    tok.ID = r[0][0].c_str();
    tok.UsuarioID = r[0][1].c_str();
    tok.ExpiraEm = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::microseconds(r[0][2].as<long long>())));
    return tok;
  });
}

namespace {

// Adds one event of a kind (the column pair `<coluna>`, `<coluna>_desde`) to
// the account's counters and returns the count in the current window. The
// upsert locks the account's row, so concurrent counts are exact.
int64_t ContarEvento(pqxx::work& w, const std::string& coluna, const std::string& usuario_id,
                     std::chrono::seconds janela) {
  // Column names cannot be bound as parameters, so `coluna` is pasted into the SQL. It must stay a
  // literal from this file, as "codigos" and "falhas" are, and never come from input.
  const std::string desde = coluna + "_desde";
  // The "l." prefix is required: inside DO UPDATE a bare column name is ambiguous between the
  // stored row and `excluded`.
  const std::string vencida = "l." + desde + " <= now() - ($2::float8 * interval '1 second')";
  // Both CASEs test the row's old values, so count and start reset together. With a 3600 s window
  // and a count of 5, a start 10 s ago gives 6 and keeps the start; one 3601 s ago gives 1 and
  // starts again now.
  return w
      .exec_params("INSERT INTO recuperacao_limites AS l (usuario_id, " + coluna + ", " + desde +
                       ") VALUES ($1, 1, now()) ON CONFLICT (usuario_id) DO UPDATE SET " + coluna + " = CASE WHEN " +
                       vencida + " THEN 1 ELSE l." + coluna + " + 1 END, " + desde + " = CASE WHEN " + vencida +
                       " THEN now() ELSE l." + desde + " END RETURNING " + coluna,
                   usuario_id, static_cast<double>(janela.count()))[0][0]
      .as<int64_t>();
}

// The account's count of a kind in the current window (0 when none).
int64_t LerContagem(pqxx::work& w, const std::string& coluna, const std::string& usuario_id,
                    std::chrono::seconds janela) {
  // The strict > complements the <= in ContarEvento, so a window exactly `janela` old has ended
  // for both.
  auto r = w.exec_params("SELECT " + coluna + " FROM recuperacao_limites WHERE usuario_id = $1 AND " + coluna +
                             "_desde > now() - ($2::float8 * interval '1 second')",
                         usuario_id, static_cast<double>(janela.count()));
  return r.empty() ? 0 : r[0][0].as<int64_t>();
}

void InvalidarCodigos(pqxx::work& w, const std::string& usuario_id) {
  w.exec_params(
      "UPDATE tokens SET usado_em = now() WHERE usuario_id = $1 AND tipo = 'reset_senha' "
      "AND usado_em IS NULL AND expira_em > now()",
      usuario_id);
}

}  // namespace

// A refusal is a normal return, so the transaction commits and refused requests count towards the
// codes limit too.
utils::Result<ReservaCodigo> ReservarCodigoRecuperacao(utils::Deadline deadline, Pool& pool,
                                                       const std::string& usuario_id,
                                                       const LimiteRecuperacao& codigos,
                                                       const LimiteRecuperacao& falhas) {
  return pool.Tx(deadline, [&](pqxx::work& w) {
    // Counting comes first because the upsert locks the account's row until commit, so no
    // concurrent attempt can change `falhas` before the decision. The count includes this request,
    // hence <=: with a max of 3, the third passes and the fourth is refused.
    const bool codigos_ok = ContarEvento(w, "codigos", usuario_id, codigos.janela) <= codigos.max;
    // This count covers only past failures, hence <: with a max of 5, four allow a code and five
    // block it.
    const bool falhas_ok = LerContagem(w, "falhas", usuario_id, falhas.janela) < falhas.max;
    ReservaCodigo out;
    out.permitido = codigos_ok && falhas_ok;
    if (out.permitido) return out;
    // Seconds left of each window (the row exists: ContarEvento made it).
    auto r = w.exec_params(
        "SELECT EXTRACT(EPOCH FROM codigos_desde + $2::float8 * interval '1 second' - now())::float8, "
        "EXTRACT(EPOCH FROM falhas_desde + $3::float8 * interval '1 second' - now())::float8 "
        "FROM recuperacao_limites WHERE usuario_id = $1",
        usuario_id, static_cast<double>(codigos.janela.count()), static_cast<double>(falhas.janela.count()));
    double espera = 0;
    // Only the limits that refused count, and the longer wait wins because both must pass.
    if (!r.empty() && !codigos_ok) espera = std::max(espera, r[0][0].as<double>());
    if (!r.empty() && !falhas_ok) espera = std::max(espera, r[0][1].as<double>());
    // Rounding up avoids announcing a retry too early: 12.3 s becomes 13, and the floor keeps a
    // refusal from reporting 0.
    out.espera = std::chrono::seconds(std::max<long long>(1, static_cast<long long>(std::ceil(espera))));
    return out;
  });
}

// Returns the count including this attempt and applies no limit itself; the comparison is left to
// the caller.
utils::Result<int64_t> ContarTentativaRecuperacao(utils::Deadline deadline, Pool& pool,
                                                  const std::string& usuario_id, std::chrono::seconds janela) {
  return pool.Tx(deadline, [&](pqxx::work& w) { return ContarEvento(w, "falhas", usuario_id, janela); });
}

utils::Status LimparTentativasRecuperacao(utils::Deadline deadline, Pool& pool, const std::string& usuario_id) {
  return pool.Run(deadline, [&](pqxx::nontransaction& t) {
    // Only the count is cleared: falhas_desde stays, so the next failure within that window counts
    // as 1 but keeps the old start. An account without a row is left as it is, and the result is
    // still Ok.
    t.exec_params("UPDATE recuperacao_limites SET falhas = 0 WHERE usuario_id = $1", usuario_id);
  });
}

utils::Status InvalidarCodigosRecuperacao(utils::Deadline deadline, Pool& pool, const std::string& usuario_id) {
  return pool.Tx(deadline, [&](pqxx::work& w) { InvalidarCodigos(w, usuario_id); });
}

// Setting usado_em is what hides the token from GetTokenRecuperacaoValido. An id that matches no
// row still returns Ok.
utils::Status MarcarTokenUsado(utils::Deadline deadline, Pool& pool, const std::string& token_id) {
  return pool.Run(deadline, [&](pqxx::nontransaction& t) {
    t.exec_params("UPDATE tokens SET usado_em = now() WHERE id = $1", token_id);
  });
}

// Keys without a row leave their field at SMTPConfig's default, so an ok result may be incomplete.
// It carries the password as stored: never log it.
utils::Result<SMTPConfig> GetSMTPConfig(utils::Deadline deadline, Pool& pool) {
  return pool.Run(deadline, [&](pqxx::nontransaction& t) {
    SMTPConfig cfg;
    auto rows = t.exec(
        "SELECT chave, valor FROM configuracoes WHERE chave IN ('notif_email_smtp', "
        "'notif_email_usuario', 'notif_email_senha', 'notif_email_remetente')");
    for (const auto& r : rows) {
      std::string k = r[0].c_str();
      std::string v = r[1].c_str();
      if (k == "notif_email_smtp") cfg.Server = v;
      if (k == "notif_email_usuario") cfg.User = v;
      if (k == "notif_email_senha") cfg.Password = v;
      if (k == "notif_email_remetente") cfg.Sender = v;
    }
    return cfg;
  });
}

}  // namespace database

/*
 * Runs the tunnel side's SQL: the login with its plan, the checks of who still has access, session
 * rows and audit rows. Each operation borrows a connection through Pool::Run on the tunnel lane
 * with a deadline set here, and returns database failures as values. The SELECT fragments and the
 * Read functions form pairs tied by column position, so they must change together. A login goes
 * through the account row, the password hash and the plan in that order, and holds no connection
 * while it hashes.
 */
#include "database/db.hpp"

#include "database/argon2.hpp"
#include "internal/utils/address.hpp"
#include "internal/utils/uuid.hpp"
#include "internal/utils/worker_pool.hpp"

namespace database {

namespace {

using utils::Deadline;

// Reads columns 0 to 4 of kUsuarioColumns by position. The sixth, senha_hash, is left out on
// purpose of the struct: the login takes it from the row itself.
Usuario ReadUsuario(const pqxx::row& r) {
  Usuario u;
  u.ID = r[0].c_str();
  u.Nome = r[1].c_str();
  u.Usuario = r[2].c_str();
  u.Perfil = r[3].c_str();
  u.LimiteConexoes = r[4].as<int>();
  return u;
}

// Columns in the order of kPlanoColumns. Its COALESCEs matter here, since as<int>() throws on a
// null.
Plano ReadPlano(const pqxx::row& r) {
  Plano p;
  p.Tipo = r[0].c_str();
  p.BandwidthMbps = r[1].as<int>();
  p.UploadMbps = r[2].as<int>();
  p.MaxConexoes = r[3].as<int>();
  p.MaxUDPConns = r[4].as<int>();
  return p;
}

// The condition on an assinaturas_clientes row that lets its client in.
constexpr const char* kAssinaturaValida = "status = 'ativo' AND expira_em > now() AND ativo = true";

// The LEFT JOIN keeps accounts that have no clientes row, which then get a limit of 1. The text
// ends in a space so that a WHERE can be appended directly.
constexpr const char* kUsuarioColumns =
    "SELECT u.id::text, u.nome, u.usuario, u.perfil::text, COALESCE(c.limite_conexoes, 1), "
    "u.senha_hash FROM usuarios u LEFT JOIN clientes c ON c.id = u.id ";

// Stops after FROM: the caller appends the tables and must give planos the alias p.
constexpr const char* kPlanoColumns =
    "SELECT p.nome, COALESCE(p.download_mbps, 5), COALESCE(p.upload_mbps, 2), "
    "COALESCE(p.maximo_conexoes, 1), COALESCE(p.limite_udp, 0) FROM ";

// obterPlanoDoCliente: the plan of the client's valid subscription that
// expires last; none when there is no such subscription.
utils::Result<std::optional<Plano>> obterPlanoDoCliente(Pool& pool, Deadline deadline,
                                                       const std::string& cliente_id) {
  // With two valid subscriptions, one ending in 3 days and one in 30, the plan of the second is
  // returned.
  return pool.Run(Lane::Tunnel, deadline, [&](pqxx::nontransaction& t) -> std::optional<Plano> {
    auto r = t.exec_params(std::string(kPlanoColumns) +
                               "assinaturas_clientes a JOIN planos p ON p.id = a.plano_id "
                               "WHERE a.cliente_id = $1 AND a.status = 'ativo' AND a.ativo = true "
                               "AND a.expira_em > now() ORDER BY a.expira_em DESC LIMIT 1",
                           cliente_id);
    if (r.empty()) return std::nullopt;
    return ReadPlano(r[0]);
  });
}

}  // namespace

utils::Result<Login> DB::AutenticarUsuario(const std::string& login,
                                           const std::string& password) const {
  // Fixed once, before the account read, so a slow read leaves less time for the wait on a hashing
  // permit.
  const Deadline deadline = Deadline::In(kLoginTimeout);
  struct Row {
    Usuario u;
    std::string hash;
    bool live = true;  // active and not removed
  };
  auto row = pool_->Run(Lane::Tunnel, deadline, [&](pqxx::nontransaction& t) -> std::optional<Row> {
    auto r = t.exec_params(std::string(kUsuarioColumns) +
                               "WHERE u.usuario = $1 AND u.ativo = true AND u.deletado_em IS NULL",
                           login);
    // Index 5 is senha_hash, the last column of kUsuarioColumns.
    if (!r.empty()) return Row{ReadUsuario(r[0]), r[0][5].c_str(), true};
    // No live account: the newest inactive or removed one of that login, so
    // that its right password can be told from a guess.
    auto old = t.exec_params(
        "SELECT senha_hash FROM usuarios WHERE usuario = $1 AND NOT (ativo AND deletado_em IS NULL) "
        "ORDER BY deletado_em DESC NULLS FIRST LIMIT 1",
        login);
    // A removed account without a stored hash is answered like an unknown login, as there is
    // nothing to check the password against.
    if (old.empty() || old[0][0].is_null()) return std::nullopt;
    // Only hash and live are filled in. The empty Usuario is not used, because a row that is not
    // live ends in an error before the Login is built.
    Row gone;
    gone.hash = old[0][0].c_str();
    gone.live = false;
    return gone;
  });
  if (!row.ok()) return row.error().Wrap("auth: ");
  if (!row->has_value()) return utils::Error::Denied("usuário não encontrado");
  // Runs after Run has returned, so the pooled connection is free again during the hash.
  switch (verifyArgon2Until((*row)->hash, password, deadline)) {
    case ArgonCheck::kMatch:
      break;
    case ArgonCheck::kMismatch:
      return utils::Error::Denied("senha inválida");
    case ArgonCheck::kBusy:  // every hashing permit stayed taken past the deadline
      return utils::Error("auth: sem permissão de hash antes do prazo (context deadline exceeded)");
  }
  // Tested only after the password matched: a wrong password for a removed account gets the same
  // answer as one for a live account.
  if (!(*row)->live) return utils::Error::Forbidden("conta desativada ou removida");

  // The plan read has a deadline of its own: the wait for a hashing permit
  // may have used up the login's, and a plan that could not be read in time
  // must not let the account in on the fallback plan.
  Login out{std::move((*row)->u), std::nullopt};
  // The id is read from out, since the row's Usuario has just been moved from.
  auto plano = obterPlanoDoCliente(*pool_, Deadline::In(kQueryTimeout), out.usuario.ID);
  if (plano.ok()) {
    out.plano = std::move(*plano);
  } else if (TroubleOf(plano.error())) {
    // Only a timeout or an unreachable server fails the login. With other errors, such as one in
    // the statement itself, plano stays empty and the login goes on without a plan.
    return plano.error().Wrap("auth: plano: ");
  }
  return out;
}

void DB::AutenticarUsuarioAsync(std::string login, std::string password,
                                std::function<void(utils::Result<Login>)> done) const {
  // The task takes a copy of this DB, and with it a share of the pool, so both outlive the
  // caller's object.
  utils::WorkerPool::Shared().Post(
      [self = *this, login = std::move(login), password = std::move(password),
       done = std::move(done)] { done(self.AutenticarUsuario(login, password)); });
}

utils::Result<bool> DB::AssinaturaAtiva(const std::string& cliente_id) const {
  // SELECT EXISTS gives one row whether or not a subscription matches, so [0][0] is present.
  auto r = pool_->Run(Lane::Tunnel, Deadline::In(kQueryTimeout), [&](pqxx::nontransaction& t) {
    return t
        .exec_params(std::string("SELECT EXISTS (SELECT 1 FROM assinaturas_clientes WHERE cliente_id = $1 AND ") +
                         kAssinaturaValida + ")",
                     cliente_id)[0][0]
        .as<bool>();
  });
  if (!r.ok()) return r.error().Wrap("AssinaturaAtiva: ");
  return *r;
}

utils::Result<std::vector<DB::SemAcesso>> DB::ContasSemAcesso(const std::vector<std::string>& ids) const {
  // The ids travel as one array literal: canonical UUID texts only, so
  // nothing in it needs quoting.
  std::string lista = "{";
  // Two valid ids a and b build {a,b}. The size is above 1 once the first id follows the brace,
  // which is when a comma is due.
  for (const auto& id : ids) {
    auto uuid = utils::ParseUUID(id);
    if (!uuid) continue;
    if (lista.size() > 1) lista += ',';
    lista += *uuid;
  }
  lista += '}';
  // With no valid id left there is nobody to judge, and no connection is borrowed.
  if (lista == "{}") return std::vector<SemAcesso>{};
  // The CASE tests in order, so an account both removed and inactive is reported as removida.
  // 'expirada' can be the ELSE because the WHERE lets through only the three cases. The
  // unqualified columns of kAssinaturaValida bind to the subquery's own table a, not to u,
  // although u also has an ativo column.
  static const std::string sql =
      std::string(
          "SELECT x.id::text, CASE WHEN u.id IS NULL OR u.deletado_em IS NOT NULL THEN 'removida' "
          "WHEN NOT u.ativo THEN 'desativada' ELSE 'expirada' END "
          "FROM unnest($1::uuid[]) AS x(id) LEFT JOIN usuarios u ON u.id = x.id "
          "WHERE u.id IS NULL OR u.deletado_em IS NOT NULL OR NOT u.ativo OR (u.perfil = 'cliente' AND NOT EXISTS "
          "(SELECT 1 FROM assinaturas_clientes a WHERE a.cliente_id = u.id AND ") +
      kAssinaturaValida + "))";
  auto r = pool_->Run(Lane::Tunnel, Deadline::In(kQueryTimeout), [&](pqxx::nontransaction& t) {
    std::vector<SemAcesso> out;
    for (const auto& row : t.exec_params(sql, lista)) out.push_back({row[0].c_str(), row[1].c_str()});
    return out;
  });
  if (!r.ok()) return r.error().Wrap("ContasSemAcesso: ");
  return std::move(*r);
}

namespace {

// The first row of a one-parameter statement on the tunnel lane, read by
// read(); none without rows. Errors carry `what` in front.
template <class T>
utils::Result<std::optional<T>> FirstRow(Pool& pool, const char* what, const std::string& sql,
                                         const std::string& param, T (*read)(const pqxx::row&)) {
  // The row is turned into a T inside the callback, while the result that holds its text still
  // exists.
  auto r = pool.Run(Lane::Tunnel, Deadline::In(DB::kQueryTimeout), [&](pqxx::nontransaction& t) -> std::optional<T> {
    auto rows = t.exec_params(sql, param);
    if (rows.empty()) return std::nullopt;
    return read(rows[0]);
  });
  if (!r.ok()) return r.error().Wrap(what);
  return *r;
}

}  // namespace

utils::Result<std::optional<Plano>> DB::ObterPlano(const std::string& nome) const {
  // Only active plans count here, whereas the plan of a subscription is read at login without
  // looking at the plan's own ativo or deletado_em.
  return FirstRow(*pool_, "ObterPlano: ",
                  std::string(kPlanoColumns) + "planos p WHERE p.nome = $1 AND p.ativo = true "
                                               "AND p.deletado_em IS NULL LIMIT 1",
                  nome, ReadPlano);
}

utils::Result<std::optional<Usuario>> DB::ObterUsuarioPorID(const std::string& id) const {
  return FirstRow(*pool_, "ObterUsuarioPorID: ",
                  std::string(kUsuarioColumns) + "WHERE u.id = $1 AND u.deletado_em IS NULL", id, ReadUsuario);
}

utils::Status DB::CriarSessao(const std::string& id, const std::string& usuario_id,
                              const std::string& remote_addr, const std::string& /*extra*/,
                              const std::string& tipo_conexao) const {
  // Sessions without a connection type are stored as "SSH Tunnel".
  const std::string tipo = tipo_conexao.empty() ? "SSH Tunnel" : tipo_conexao;
  auto st = pool_->Run(Lane::Tunnel, Deadline::In(kQueryTimeout), [&](pqxx::nontransaction& t) {
    // DO NOTHING makes a repeated call with the same id succeed without touching the first row.
    t.exec_params(
        "INSERT INTO sessoes (id, usuario_id, ip, tipo_conexao, ativa) "
        "VALUES ($1, $2, $3, $4, true) ON CONFLICT (id) DO NOTHING",
        id, usuario_id, utils::HostOf(remote_addr), tipo);
  });
  if (!st.ok()) return st.error().Wrap("CriarSessao: ");
  return st;
}

utils::Status DB::FinalizarSessao(const std::string& id, int64_t bytes_down, int64_t bytes_up,
                                  int64_t, int64_t, const std::string&) const {
  // Matches on the id alone, so a second call for the same session overwrites the counts and the
  // end time.
  return pool_->Run(Lane::Tunnel, Deadline::In(kQueryTimeout), [&](pqxx::nontransaction& t) {
    t.exec_params(
        "UPDATE sessoes SET ativa = false, bytes_down = $2, bytes_up = $3, finalizado_em = now() "
        "WHERE id = $1",
        id, bytes_down, bytes_up);
  });
}

utils::Status DB::InserirLog(const std::string& nivel, const std::string& acao,
                             const std::string& usuario_id, const std::string& ip,
                             const std::string& mensagem) const {
  // An empty optional is sent as SQL NULL, where an empty string would be sent as a value.
  std::optional<std::string> uid;
  if (!usuario_id.empty()) uid = usuario_id;
  return pool_->Run(Lane::Tunnel, Deadline::In(kLogTimeout), [&](pqxx::nontransaction& t) {
    // jsonb_build_object accepts arguments of any type, so the server cannot infer those of $4 and
    // $5 without the casts.
    t.exec_params(
        "INSERT INTO auditoria (usuario_id, acao, ip, payload) "
        "VALUES ($1, $2, $3, jsonb_build_object('nivel', $4::text, 'mensagem', $5::text))",
        uid, acao, utils::HostOf(ip), nivel, mensagem);
  });
}

}  // namespace database

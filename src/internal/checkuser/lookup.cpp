/*
 * Fetches one account row through the pool and converts it to a Conta, and counts that account's
 * sessions by scanning the in-memory registry. The id read by BuscarConta is what contarConexoes
 * expects, not the login name.
 */
#include "internal/checkuser/lookup.hpp"

#include <cmath>

#include "internal/sessions/manager.hpp"

namespace checkuser {

namespace {

// The exact login sorts first; lower() on both sides is the case-insensitive
// match (no pattern characters are interpreted).
constexpr const char* kBuscarConta = R"sql(
SELECT u.id::text,
       u.usuario,
       COALESCE(c.limite_conexoes, 1),
       (SELECT extract(epoch FROM (max(a.expira_em) AT TIME ZONE 'UTC'))::float8
          FROM assinaturas_clientes a
         WHERE a.cliente_id = u.id AND a.ativo = true),
       u.ativo
  FROM usuarios u
  LEFT JOIN clientes c ON c.id = u.id
 WHERE lower(u.usuario) = lower($1)
   AND u.deletado_em IS NULL
 ORDER BY (u.usuario = $1) DESC
 LIMIT 1
)sql";

}  // namespace

utils::Result<std::optional<Conta>> BuscarConta(database::Pool& pool, const std::string& usuario,
                                                utils::Deadline deadline) {
  return pool.Run(deadline, [&](pqxx::nontransaction& tx) -> std::optional<Conta> {
    pqxx::result rows = tx.exec_params(kBuscarConta, usuario);
    // No row is a successful result holding nullopt, which callers must tell apart from a Result
    // that carries an error.
    if (rows.empty()) return std::nullopt;
    const auto& row = rows[0];
    Conta c;
    c.id = row[0].as<std::string>();
    c.usuario = row[1].as<std::string>();
    c.limite = row[2].as<int>();
    // The column is null when no active subscription has an end date, and expiraUnix then stays
    // empty. Otherwise the fraction is dropped: 1735689600.75 becomes 1735689600.
    if (!row[3].is_null()) c.expiraUnix = static_cast<long long>(std::floor(row[3].as<double>()));
    c.ativo = row[4].as<bool>();
    return c;
  });
}

int contarConexoes(const std::string& usuarioID) {
  int n = 0;
  for (const auto& s : sessions::GetManager().Listar()) {
    if (s->UsuarioID == usuarioID) ++n;
  }
  return n;
}

}  // namespace checkuser

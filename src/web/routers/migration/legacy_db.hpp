#pragma once
// The earlier installation's SQLite database, opened read-only: its plans,
// resellers, representatives and users as records.
#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/utils/result.hpp"
#include "web/routers/migration/legacy_time.hpp"

namespace migration {

struct OldPlano {
  std::string id, nome, tipo, qdisc_class;
  std::int64_t bandwidth_mbps = 0, upload_mbps = 0, max_conexoes = 0, max_udp_conns = 0, prioridade_kernel = 0,
               fwmark_base = 0;
  bool ativo = false;
};

struct OldRevendedor {
  std::string id, usuario_id;
  std::int64_t creditos = 0;
  bool ativo = false;
};

struct OldRepresentante {
  std::string id, revendedor_id, usuario_id;
  std::int64_t creditos = 0;
  bool ativo = false;
};

struct OldUsuario {
  std::string id, nome, senha_hash, email, plano_tipo;
  std::int64_t limite_conexoes = 0;
  bool ativo = false;
  TimePoint criado_em{};
  std::optional<TimePoint> expira_em;
  std::optional<std::string> parent_id;
  bool legacy_admin = false;  // the row's `perfil` column (when the table has one) says "admin"
};

// Readers hand back the rows they could read; a row that could not be read
// is logged with the reader's tag ("[MIGRATION] scan cliente: %v") and left out.
class LegacyDB {
 public:
  // Open opens path read-only (never creating it or a journal beside it) and
  // pings it. Errors: "abrindo SQLite %q: %w", "ping SQLite %q: %w".
  static utils::Result<LegacyDB> Open(const std::string& path);

  utils::Result<std::vector<OldPlano>> ReadPlanos();
  // Each reseller with its user row (resellers without one are not read), in
  // the users' name order; the users come in the same order.
  struct RevendedoresRead {
    std::vector<OldRevendedor> revendedores;
    std::vector<OldUsuario> usuarios;
  };
  utils::Result<RevendedoresRead> ReadRevendedores();
  struct RepresentantesRead {
    std::vector<OldRepresentante> representantes;
    std::vector<OldUsuario> usuarios;
  };
  utils::Result<RepresentantesRead> ReadRepresentantes();
  // Every user that is neither a reseller nor a representative, by name.
  utils::Result<std::vector<OldUsuario>> ReadClientes();
  // The login of the legacy reseller's user; error when there is none.
  utils::Result<std::string> ResellerLogin(const std::string& legacy_reseller_id);

 private:
  struct Closer {
    void operator()(sqlite3* db) const { sqlite3_close(db); }
  };
  explicit LegacyDB(std::unique_ptr<sqlite3, Closer> db) : db_(std::move(db)) {}
  bool HasColumn(const std::string& table, const std::string& column);

  std::unique_ptr<sqlite3, Closer> db_;
};

}  // namespace migration

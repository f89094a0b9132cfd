/*
 * Puts the import's sources on disk for tests: a SQLite file filled by a script, and plain files
 * with a chosen mode, where the schema comes back as text so that a caller can append its own
 * INSERT statements and run both as one script.
 */
#include "web/routers/migration/legacy_fixture_helpers.hpp"

#include <sqlite3.h>
#include <sys/stat.h>

#include <fstream>
#include <stdexcept>

namespace migration_test {

void WriteSQLite(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) throw std::runtime_error("sqlite open");
  char* err = nullptr;
  // One string may hold several statements; sqlite3_exec runs them in turn and stops at the first
  // that fails.
  int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err);
  // Copied before sqlite3_free releases the message, since the throw below needs the text after
  // the handle is closed.
  std::string why = err ? err : "";
  sqlite3_free(err);
  sqlite3_close(db);
  if (rc != SQLITE_OK) throw std::runtime_error("sqlite exec: " + why);
}

const char* LegacySchema() {
  return R"sql(
CREATE TABLE planos (id TEXT, nome TEXT, tipo TEXT, bandwidth_mbps INTEGER, upload_mbps INTEGER,
  max_conexoes INTEGER, max_udp_conns INTEGER, prioridade_kernel INTEGER, fwmark_base INTEGER,
  qdisc_class TEXT, ativo INTEGER);
CREATE TABLE usuarios (id TEXT, nome TEXT, senha_hash TEXT, email TEXT, plano_tipo TEXT,
  limite_conexoes INTEGER, ativo INTEGER, criado_em TEXT, expira_em TEXT, parent_id TEXT, perfil TEXT);
CREATE TABLE revendedores (id TEXT, usuario_id TEXT, creditos INTEGER, ativo INTEGER);
CREATE TABLE representantes (id TEXT, revendedor_id TEXT, usuario_id TEXT, creditos INTEGER, ativo INTEGER);
)sql";
}

void WriteFile(const std::string& path, const std::string& content, int mode) {
  // The temporary stream closes at the end of this statement, so the content is on disk before
  // chmod sets a mode that might forbid writing.
  std::ofstream(path, std::ios::binary) << content;
  ::chmod(path.c_str(), static_cast<mode_t>(mode));
}

}  // namespace migration_test

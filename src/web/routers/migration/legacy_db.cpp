/*
 * Reads the legacy SQLite tables into plain records through one read-only connection. Each list
 * reader hands its SQL and a row function to Collect, which prepares the statement, steps through
 * it and gives every row a fresh RowReader. Conversion errors stay inside that reader and cost one
 * row, while a prepare or step error fails the whole read. User columns are shared by three
 * queries, so one function reads them from a given offset.
 */
#include "web/routers/migration/legacy_db.hpp"

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <functional>

#include "internal/utils/format.hpp"
#include "internal/utils/log.hpp"

namespace migration {

namespace {

struct StmtCloser {
  void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using Stmt = std::unique_ptr<sqlite3_stmt, StmtCloser>;

// SQLite keeps the message of the latest call on the connection, so this must run before anything
// else uses db.
utils::Error SQLiteError(sqlite3* db) { return utils::Error(sqlite3_errmsg(db)); }

utils::Result<Stmt> Prepare(sqlite3* db, const std::string& sql) {
  sqlite3_stmt* raw = nullptr;
  // On failure SQLite leaves raw null, so there is no statement to finalize on the error path.
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &raw, nullptr) != SQLITE_OK) return SQLiteError(db);
  return Stmt(raw);
}

// One row's columns, each read with the conversion its column needs; the
// first bad column makes the whole row unreadable.
class RowReader {
 public:
  // The statement is borrowed, and the values belong to its current row: a reader is of no use
  // after the next sqlite3_step.
  RowReader(sqlite3_stmt* s) : s_(s) {}

  std::string Text(int col) {
    if (sqlite3_column_type(s_, col) == SQLITE_NULL) {
      Fail(col, "NULL");
      return {};
    }
    return Raw(col);
  }
  // NULL reads as empty.
  std::string NullableText(int col) {
    if (sqlite3_column_type(s_, col) == SQLITE_NULL) return {};
    return Raw(col);
  }
  // NULL and empty text both become nullopt, so a blank reference is not mistaken for an id.
  std::optional<std::string> OptionalText(int col) {
    std::string v = NullableText(col);
    if (v.empty()) return std::nullopt;
    return v;
  }
  // An INTEGER, a whole REAL or a text of digits (with an optional sign).
  std::int64_t Whole(int col) {
    switch (sqlite3_column_type(s_, col)) {
      case SQLITE_INTEGER:
        return sqlite3_column_int64(s_, col);
      case SQLITE_FLOAT: {
        double d = sqlite3_column_double(s_, col);
        // Below 9e15 a double still holds every whole number exactly and the cast cannot overflow:
        // 12.0 gives 12, while 12.5, NaN and infinity are refused.
        if (std::floor(d) == d && std::fabs(d) < 9e15) return static_cast<std::int64_t>(d);
        Fail(col, "número não inteiro");
        return 0;
      }
      case SQLITE_TEXT: {
        std::string t = Raw(col);
        if (auto v = DigitsValue(t)) return *v;
        Fail(col, utils::Quote(t) + " não é um número inteiro");
        return 0;
      }
      default:
        Fail(col, "NULL");
        return 0;
    }
  }
  // Only 1 is true; 0 or 2 gives false without an error, but NULL makes the row unreadable.
  bool Flag(int col) { return Whole(col) == 1; }

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }

 private:
  std::string Raw(int col) {
    // The text must be fetched before its size, because fetching may convert the value and the
    // byte count has to describe the converted form. Using that count keeps text with embedded
    // zero bytes whole.
    const unsigned char* p = sqlite3_column_text(s_, col);
    int n = sqlite3_column_bytes(s_, col);
    return p ? std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(n)) : std::string();
  }
  static std::optional<std::int64_t> DigitsValue(const std::string& t) {
    size_t i = (!t.empty() && (t[0] == '-' || t[0] == '+')) ? 1 : 0;
    // Eighteen digits at most always fit in 64 bits, so strtoll cannot overflow. "+42" gives 42;
    // an empty text, a lone sign or 19 digits give nullopt.
    if (i == t.size() || t.size() - i > 18) return std::nullopt;
    for (size_t k = i; k < t.size(); ++k)
      if (!std::isdigit(static_cast<unsigned char>(t[k]))) return std::nullopt;
    return std::strtoll(t.c_str(), nullptr, 10);
  }
  void Fail(int col, const std::string& why) {
    // Keeps the first failure only, so the log names the column that broke the row first.
    if (error_.empty())
      error_ = utils::Format("coluna %s: %s", sqlite3_column_name(s_, col), why.c_str());
  }

  sqlite3_stmt* s_;
  std::string error_;
};

// Walks every row of sql; read(reader) turns one into a record, or the row
// is logged with tag and passed over.
template <class T>
utils::Result<std::vector<T>> Collect(sqlite3* db, const std::string& sql, const char* tag,
                                      const std::function<T(RowReader&)>& read) {
  // Rows already gathered are dropped when a later step fails: the caller gets either the complete
  // walk or an error, never a silently shortened list.
  auto stmt = Prepare(db, sql);
  if (!stmt.ok()) return stmt.error();
  std::vector<T> out;
  for (;;) {
    int rc = sqlite3_step(stmt->get());
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) return SQLiteError(db);
    RowReader r(stmt->get());
    T rec = read(r);
    // Checked after the whole record is built, since a failed column returns an empty or zero
    // placeholder and reading goes on.
    if (!r.ok()) {
      utils::Logf("[MIGRATION] scan %s: %s", tag, utils::CutForLog(r.error(), utils::kLogErrorMax).c_str());
      continue;
    }
    out.push_back(std::move(rec));
  }
  return out;
}

// The user columns, read from offset `at` of a row.
constexpr const char* kUserColumns =
    "u.id, u.nome, u.senha_hash, u.email, u.plano_tipo, u.limite_conexoes, u.ativo, u.criado_em, u.expira_em, "
    "u.parent_id";
// Must match the number of names in kUserColumns: ReadClientes uses it as the index of the column
// that follows them.
constexpr int kUserColumnCount = 10;

// The offset is the number of columns selected before the user's own: 0 for clients, 4 for
// resellers, 5 for representatives.
OldUsuario ReadUser(RowReader& r, int at) {
  OldUsuario u;
  u.id = r.Text(at);
  u.nome = r.Text(at + 1);
  u.senha_hash = r.Text(at + 2);
  u.email = r.NullableText(at + 3);
  u.plano_tipo = r.Text(at + 4);
  u.limite_conexoes = r.Whole(at + 5);
  u.ativo = r.Flag(at + 6);
  std::string criado = r.NullableText(at + 7);
  std::string expira = r.NullableText(at + 8);
  u.parent_id = r.OptionalText(at + 9);
  // Times are parsed only for a row that will be kept. A NULL or empty expiry leaves expira_em
  // unset, whereas criado_em goes to the parser even when empty.
  if (r.ok()) {
    u.criado_em = ParseSQLiteTime(criado);
    if (!expira.empty()) u.expira_em = ParseSQLiteTime(expira);
  }
  return u;
}

}  // namespace

utils::Result<LegacyDB> LegacyDB::Open(const std::string& path) {
  sqlite3* raw = nullptr;
  // Opening does not yet read the file, so a file that is no database can pass this step. NOMUTEX
  // turns off SQLite's own locking: the connection must not be used by two threads at once.
  int rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
  // SQLite may return a handle even when opening fails; taking ownership before the check closes
  // it on that path too.
  std::unique_ptr<sqlite3, Closer> db(raw);
  if (rc != SQLITE_OK) {
    std::string why = raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc);
    return utils::Error(utils::Format("abrindo SQLite %s: %s", utils::Quote(path).c_str(), why.c_str()));
  }
  // Reading the schema proves the file is a database we can read.
  char* err = nullptr;
  if (sqlite3_exec(db.get(), "SELECT count(*) FROM sqlite_master", nullptr, nullptr, &err) != SQLITE_OK) {
    // The message is copied before its buffer is freed, and freeing a null pointer does nothing.
    std::string why = err ? err : sqlite3_errmsg(db.get());
    sqlite3_free(err);
    return utils::Error(utils::Format("ping SQLite %s: %s", utils::Quote(path).c_str(), why.c_str()));
  }
  return LegacyDB(std::move(db));
}

// A missing table yields no rows, so it answers false just like a missing column; a prepare error
// also counts as false. The name must match in case.
bool LegacyDB::HasColumn(const std::string& table, const std::string& column) {
  auto stmt = Prepare(db_.get(), "SELECT 1 FROM pragma_table_info(?1) WHERE name = ?2");
  if (!stmt.ok()) return false;
  sqlite3_bind_text(stmt->get(), 1, table.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_text(stmt->get(), 2, column.c_str(), -1, SQLITE_TRANSIENT);
  return sqlite3_step(stmt->get()) == SQLITE_ROW;
}

utils::Result<std::vector<OldPlano>> LegacyDB::ReadPlanos() {
  // The indexes below follow the order of this SELECT list, so a column added in the middle shifts
  // all those after it.
  return Collect<OldPlano>(db_.get(),
                           "SELECT id, nome, tipo, bandwidth_mbps, upload_mbps, max_conexoes, max_udp_conns, "
                           "prioridade_kernel, fwmark_base, qdisc_class, ativo FROM planos ORDER BY nome",
                           "plano", [](RowReader& r) {
                             OldPlano p;
                             p.id = r.Text(0);
                             p.nome = r.Text(1);
                             p.tipo = r.Text(2);
                             p.bandwidth_mbps = r.Whole(3);
                             p.upload_mbps = r.Whole(4);
                             p.max_conexoes = r.Whole(5);
                             p.max_udp_conns = r.Whole(6);
                             p.prioridade_kernel = r.Whole(7);
                             p.fwmark_base = r.Whole(8);
                             p.qdisc_class = r.Text(9);
                             p.ativo = r.Flag(10);
                             return p;
                           });
}

utils::Result<LegacyDB::RevendedoresRead> LegacyDB::ReadRevendedores() {
  using Pair = std::pair<OldRevendedor, OldUsuario>;
  // Both halves are read from one joined row, so an unreadable user drops its reseller as well.
  // That keeps the two output lists the same length, with equal positions describing the same
  // reseller.
  auto rows = Collect<Pair>(db_.get(),
                            std::string("SELECT r.id, r.usuario_id, r.creditos, r.ativo, ") + kUserColumns +
                                " FROM revendedores r JOIN usuarios u ON u.id = r.usuario_id ORDER BY u.nome",
                            "revendedor", [](RowReader& r) {
                              OldRevendedor rev;
                              rev.id = r.Text(0);
                              rev.usuario_id = r.Text(1);
                              rev.creditos = r.Whole(2);
                              rev.ativo = r.Flag(3);
                              return Pair{rev, ReadUser(r, 4)};
                            });
  if (!rows.ok()) return rows.error();
  RevendedoresRead out;
  for (auto& [rev, user] : *rows) {
    out.revendedores.push_back(std::move(rev));
    out.usuarios.push_back(std::move(user));
  }
  return out;
}

utils::Result<LegacyDB::RepresentantesRead> LegacyDB::ReadRepresentantes() {
  using Pair = std::pair<OldRepresentante, OldUsuario>;
  // Same pairing as for resellers, but five columns come first, so the user starts at index 5.
  auto rows = Collect<Pair>(db_.get(),
                            std::string("SELECT r.id, r.revendedor_id, r.usuario_id, r.creditos, r.ativo, ") +
                                kUserColumns +
                                " FROM representantes r JOIN usuarios u ON u.id = r.usuario_id ORDER BY u.nome",
                            "representante", [](RowReader& r) {
                              OldRepresentante rep;
                              rep.id = r.Text(0);
                              rep.revendedor_id = r.Text(1);
                              rep.usuario_id = r.Text(2);
                              rep.creditos = r.Whole(3);
                              rep.ativo = r.Flag(4);
                              return Pair{rep, ReadUser(r, 5)};
                            });
  if (!rows.ok()) return rows.error();
  RepresentantesRead out;
  for (auto& [rep, user] : *rows) {
    out.representantes.push_back(std::move(rep));
    out.usuarios.push_back(std::move(user));
  }
  return out;
}

utils::Result<std::vector<OldUsuario>> LegacyDB::ReadClientes() {
  const bool has_perfil = HasColumn("usuarios", "perfil");
  // Naming a column the table lacks would fail the whole query, so NULL takes its place and index
  // 10 exists either way.
  std::string sql = std::string("SELECT ") + kUserColumns + (has_perfil ? ", u.perfil" : ", NULL") +
                    " FROM usuarios u"
                    " WHERE NOT EXISTS (SELECT 1 FROM revendedores r WHERE r.usuario_id = u.id)"
                    " AND NOT EXISTS (SELECT 1 FROM representantes p WHERE p.usuario_id = u.id)"
                    " ORDER BY u.nome";
  return Collect<OldUsuario>(db_.get(), sql, "cliente", [](RowReader& r) {
    OldUsuario u = ReadUser(r, 0);
    // Compared without regard to ASCII case, so "Admin" counts; NULL reads as empty and gives
    // false.
    u.legacy_admin = utils::ToLower(r.NullableText(kUserColumnCount)) == "admin";
    return u;
  });
}

// Unlike the list readers, this returns an unreadable row as an error instead of skipping it, so a
// NULL login fails the call.
utils::Result<std::string> LegacyDB::ResellerLogin(const std::string& legacy_reseller_id) {
  auto stmt = Prepare(db_.get(),
                      "SELECT u.nome FROM revendedores r JOIN usuarios u ON u.id = r.usuario_id WHERE r.id = ?1");
  if (!stmt.ok()) return stmt.error();
  sqlite3_bind_text(stmt->get(), 1, legacy_reseller_id.c_str(), -1, SQLITE_TRANSIENT);
  int rc = sqlite3_step(stmt->get());
  if (rc == SQLITE_ROW) {
    RowReader r(stmt->get());
    std::string login = r.Text(0);
    if (r.ok()) return login;
    return utils::Error(r.error());
  }
  // No match is not an SQLite failure, so the connection has no message for it and the text is
  // given here.
  if (rc == SQLITE_DONE) return utils::Error("sql: no rows in result set");
  return SQLiteError(db_.get());
}

}  // namespace migration

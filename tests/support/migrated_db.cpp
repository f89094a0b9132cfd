/*
 * Prepares a migrated template database and hands out copies of it. The template is named after a
 * hash of the migration scripts, built under a working name and renamed when finished, so finding
 * the final name means that it is usable.
 */
#include "support/migrated_db.hpp"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iostream>

#include <pqxx/pqxx>

#include "internal/migrations/migrations.hpp"

namespace testsupport {

namespace {

std::string ScriptsDigest() {
  uint64_t h = 1469598103934665603ULL;  // FNV-1a
  for (const auto& m : migrations::All()) {
    for (unsigned char c : std::to_string(m.version) + m.name + m.script) {
      h ^= c;
      h *= 1099511628211ULL;
    }
  }
  // Sixteen hex digits plus the terminator.
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(h));
  return buf;
}

void MigrateInto(const std::string& dbname) {
  const auto& server = PgServer::Get();
  database::Config cfg;
  cfg.host = server.host;
  cfg.port = server.port;
  cfg.user = server.user;
  cfg.name = dbname;
  cfg.min_conns = 1;
  auto pool = database::Pool::New(cfg, utils::Deadline::In(std::chrono::seconds(30)));
  if (!pool.ok()) {
    std::cerr << "migrated template: " << pool.error().message << "\n";
    std::abort();
  }
  // The pool is closed before the result is checked, as PostgreSQL refuses to rename a database
  // that still has sessions.
  auto st = migrations::RunAll(**pool);
  (*pool)->Close();
  if (!st.ok()) {
    std::cerr << "migrated template: " << st.error().message << "\n";
    std::abort();
  }
}

std::string BuildTemplate() {
  const std::string name = "lumo_tmpl_" + ScriptsDigest();
  const std::string building = name + "_wip";
  pqxx::connection admin(PgServer::Get().ConnInfo("postgres"));
  pqxx::nontransaction t(admin);
  // Session-level lock: held across the CREATE DATABASE statements, which
  // cannot run inside a transaction.
  t.exec("SELECT pg_advisory_lock(7419001)");
  // Checked under the lock: a process that waited finds the finished template and skips the build.
  if (t.exec_params("SELECT 1 FROM pg_database WHERE datname = $1", name).empty()) {
    // Clears what an interrupted build left behind.
    t.exec("DROP DATABASE IF EXISTS " + building + " WITH (FORCE)");
    t.exec("CREATE DATABASE " + building);
    MigrateInto(building);
    t.exec("ALTER DATABASE " + building + " RENAME TO " + name);
  }
  t.exec("SELECT pg_advisory_unlock(7419001)");
  return name;
}

}  // namespace

const std::string& MigratedTemplate() {
  // Built once per process, even with several threads calling.
  static const std::string name = BuildTemplate();
  return name;
}

std::unique_ptr<TestDatabase> MigratedDatabase() {
  return std::make_unique<TestDatabase>(MigratedTemplate());
}

}  // namespace testsupport

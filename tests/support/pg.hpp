#pragma once
// Access to the private PostgreSQL started for the test run (see
// pg_harness.sh), and throw-away databases for one suite each.
#include <memory>
#include <string>

#include "database/pool.hpp"

namespace testsupport {

struct PgServer {
  std::string host;
  std::string port;
  std::string user;
  // Reads the file named by LUMO_TEST_PG_ENV; aborts the test binary with a
  // clear message when the harness did not run.
  static const PgServer& Get();
  // libpq connection text for a database, as the superuser.
  std::string ConnInfo(const std::string& dbname = "postgres") const;
};

// TestDatabase creates a uniquely named empty database (or a copy of a
// template) and drops it when destroyed.
class TestDatabase {
 public:
  explicit TestDatabase(const std::string& template_name = "");
  ~TestDatabase();
  TestDatabase(const TestDatabase&) = delete;
  TestDatabase& operator=(const TestDatabase&) = delete;

  const std::string& Name() const { return name_; }
  // Settings for the pool or the server (DB_* variables) on this database.
  database::Config Config() const;
  // A pool on this database, created on first use.
  std::shared_ptr<database::Pool> Pool();
  // Exec runs SQL (one or more statements) as the superuser.
  void Exec(const std::string& sql) const;

 private:
  std::string name_;
  std::shared_ptr<database::Pool> pool_;
};

// Exec on any database of the test server as the superuser.
void ExecOn(const std::string& dbname, const std::string& sql);

}  // namespace testsupport

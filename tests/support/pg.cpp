/*
 * Connects tests to the PostgreSQL server described in an environment file and gives each
 * TestDatabase a database of its own. The server settings are read once and shared by the whole
 * process. Databases are created and dropped over short connections to "postgres", while a test's
 * own SQL goes to its uniquely named database. The pool is opened only on demand, and it must be
 * closed before the database is dropped.
 */
#include "support/pg.hpp"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <random>

#include <pqxx/pqxx>

namespace testsupport {

const PgServer& PgServer::Get() {
  static const PgServer server = [] {
    PgServer s;
    const char* path = std::getenv("LUMO_TEST_PG_ENV");
    std::ifstream f(path ? path : "");
    if (!f) {
      std::cerr << "LUMO_TEST_PG_ENV is not set or unreadable: run the tests through ctest, "
                   "which starts the private PostgreSQL first\n";
      std::abort();
    }
    std::string line;
    while (std::getline(f, line)) {
      // Splits at the first '=', so a value may itself contain one; lines without '=' are skipped.
      auto eq = line.find('=');
      if (eq == std::string::npos) continue;
      std::string k = line.substr(0, eq), v = line.substr(eq + 1);
      if (k == "PGHOST") s.host = v;
      if (k == "PGPORT") s.port = v;
      if (k == "PGUSER") s.user = v;
    }
    return s;
  }();
  return server;
}

std::string PgServer::ConnInfo(const std::string& dbname) const {
  return "host=" + host + " port=" + port + " user=" + user + " dbname=" + dbname;
}

void ExecOn(const std::string& dbname, const std::string& sql) {
  pqxx::connection c(PgServer::Get().ConnInfo(dbname));
  // CREATE DATABASE and DROP DATABASE are refused inside a transaction block, so this must stay a
  // nontransaction.
  pqxx::nontransaction t(c);
  t.exec(sql);
  t.commit();
}

namespace {
std::string UniqueName() {
  // The process id keeps parallel test binaries apart, and the random part separates databases
  // within one process.
  std::random_device rd;
  std::mt19937_64 rng(rd());
  return "t_" + std::to_string(::getpid()) + "_" + std::to_string(rng() % 1000000000ULL);
}
}  // namespace

TestDatabase::TestDatabase(const std::string& template_name) : name_(UniqueName()) {
  std::string sql = "CREATE DATABASE " + name_;
  if (!template_name.empty()) sql += " TEMPLATE " + template_name;
  // Copying a template fails while another session is connected to it; retry briefly.
  for (int attempt = 0;; ++attempt) {
    try {
      ExecOn("postgres", sql);
      break;
    } catch (const std::exception&) {
      // Attempts 0 to 49 each sleep 100 ms, about five seconds in all; the 51st failure reaches
      // the caller.
      if (attempt >= 50) throw;
      ::usleep(100 * 1000);
    }
  }
}

TestDatabase::~TestDatabase() {
  if (pool_) pool_->Close();
  pool_.reset();
  try {
    // FORCE ends sessions still connected, which would otherwise block the drop. Errors are
    // swallowed because a destructor must not throw.
    ExecOn("postgres", "DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)");
  } catch (const std::exception&) {
  }
}

database::Config TestDatabase::Config() const {
  const auto& s = PgServer::Get();
  database::Config cfg;
  cfg.host = s.host;
  cfg.port = s.port;
  cfg.user = s.user;
  cfg.name = name_;
  cfg.min_conns = 1;
  cfg.max_conns = 10;
  return cfg;
}

std::shared_ptr<database::Pool> TestDatabase::Pool() {
  if (!pool_) {
    auto p = database::Pool::New(Config(), utils::Deadline::In(std::chrono::seconds(10)));
    if (!p.ok()) {
      std::cerr << "test pool: " << p.error().message << "\n";
      std::abort();
    }
    pool_ = *p;
  }
  return pool_;
}

void TestDatabase::Exec(const std::string& sql) const { ExecOn(name_, sql); }

}  // namespace testsupport

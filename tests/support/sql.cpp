/*
 * Runs each query in a pqxx::work that is never committed, so its destructor rolls the changes
 * back.
 */
#include "support/sql.hpp"

#include <pqxx/pqxx>

namespace testsupport {

std::string Scalar(const std::string& dbname, const std::string& sql) {
  pqxx::connection c(PgServer::Get().ConnInfo(dbname));
  pqxx::work w(c);
  auto r = w.exec(sql);
  if (r.empty() || r.columns() == 0) return "";
  return r[0][0].is_null() ? "NULL" : r[0][0].c_str();
}

std::string SqlState(const std::string& dbname, const std::string& sql) {
  pqxx::connection c(PgServer::Get().ConnInfo(dbname));
  pqxx::work w(c);
  try {
    w.exec(sql);
  } catch (const pqxx::sql_error& e) {
    // Only SQL errors become a return value; a failed connection still throws.
    return e.sqlstate();
  }
  return "";
}

}  // namespace testsupport

#pragma once
// Small SQL helpers for tests: run text against a test database as the
// superuser, each call on its own short-lived connection.
#include <string>

#include "support/pg.hpp"

namespace testsupport {

// Scalar runs sql (one or more statements) in one transaction that is rolled
// back, and returns the first field of the last statement's first row as text
// ("NULL" for a null, "" when there is no row). Throws on a database error.
std::string Scalar(const std::string& dbname, const std::string& sql);

// SqlState runs sql in one transaction that is rolled back, and returns ""
// when it succeeded, else the SQLSTATE of the failure (e.g. "23505").
std::string SqlState(const std::string& dbname, const std::string& sql);

}  // namespace testsupport

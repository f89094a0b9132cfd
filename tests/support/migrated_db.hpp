#pragma once
// Databases that already hold the whole schema, made cheaply.
//
// The first call in a test run builds a template database with every schema
// script applied (once for all test processes: creation is serialised by an
// advisory lock on the "postgres" database, and the template only gets its
// final name when it is complete). Each call then copies the template, which
// takes a few tens of milliseconds.
//
//   auto db = testsupport::MigratedDatabase();      // fresh copy, dropped on destruction
//   auto pool = db->Pool();                          // database::Pool on it
//
// or as a fixture member:  testsupport::TestDatabase db{testsupport::MigratedTemplate()};
//
// The template's name carries a digest of the scripts, so a changed schema
// gets a new template. Never connect to the template itself.
#include <memory>
#include <string>

#include "support/pg.hpp"

namespace testsupport {

// The name of the migrated template database, creating it when needed.
const std::string& MigratedTemplate();

// A new database copied from the migrated template.
std::unique_ptr<TestDatabase> MigratedDatabase();

}  // namespace testsupport

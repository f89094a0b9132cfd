#pragma once
// Creates and upgrades the database schema at every start. The schema is
// carried inside the program as scripts, applied in order and recorded
// in schema_migrations.
//
// Each script runs in one transaction together with its schema_migrations
// row, under a PostgreSQL advisory lock: a failing script leaves nothing
// behind and no record, and two servers starting at once on one database
// apply each script once (the second waits, then finds it applied).
#include <string>
#include <vector>

#include "database/pool.hpp"
#include "internal/utils/result.hpp"

namespace migrations {

struct Migration {
  int version = 0;
  std::string name;
  std::string script;
};

// The fixed, ordered list of the schema's scripts.
const std::vector<Migration>& All();

// RunAll applies every script of All() not yet recorded. Blocks; call it
// from start-up, not from an I/O thread.
utils::Status RunAll(database::Pool& pool);

// Run applies a given list (tests use it with their own lists).
utils::Status Run(database::Pool& pool, const std::vector<Migration>& list);

// checkDuplicates fails when two neighbouring entries share a version.
utils::Status checkDuplicates(const std::vector<Migration>& list);

// The advisory lock key that serialises schema changes.
inline constexpr long long kAdvisoryLockKey = 0x6c756d6f5f6d6967;  // "lumo_mig"

}  // namespace migrations

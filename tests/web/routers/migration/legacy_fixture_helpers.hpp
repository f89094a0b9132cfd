#pragma once
// Builders of the import's sources for tests: a legacy SQLite database and
// plain files.
#include <string>

namespace migration_test {

// WriteSQLite runs sql on the SQLite database at path, creating it.
void WriteSQLite(const std::string& path, const std::string& sql);

// The legacy tables the import reads (with the optional `perfil` column).
const char* LegacySchema();

void WriteFile(const std::string& path, const std::string& content, int mode = 0644);

}  // namespace migration_test

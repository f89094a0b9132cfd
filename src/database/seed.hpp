#pragma once
// The first administrator, created at start-up when missing.
#include <string>

#include "config/config.hpp"
#include "database/pool.hpp"
#include "internal/utils/result.hpp"

namespace database {

// The environment variable holding the initial administrator password used
// when the configuration file carries none.
inline constexpr const char* kAdminInitialPasswordEnv = "LUMO_ADMIN_INITIAL_PASSWORD";
inline constexpr const char* kAdminInitialPasswordDefault = "quill947";

// SeedAdmin creates the administrator (login from the configuration, else
// "admin") unless a live account of role admin with that login exists.
// Errors: "seed: verificando admin existente: %w", "seed: gerando hash: %w",
// "seed: iniciando transação: %w", "seed: inserindo admin: %w", "seed: commit: %w".
utils::Status SeedAdmin(utils::Deadline deadline, Pool& pool, const config::Config& cfg);

}  // namespace database

#pragma once
// What the domain modules share when they run their statements: a thrown
// database error becomes a returned one, and a nullable column reads as an
// optional text.
#include <optional>
#include <string>

#include <pqxx/pqxx>

#include "database/pool.hpp"

namespace contas {

// Tentar runs fn (which returns a utils::Result or utils::Status) and turns
// a thrown error into a returned one with the SQLSTATE as code.
template <class F>
auto Tentar(F&& fn) -> decltype(fn()) {
  try {
    return fn();
  } catch (const std::exception& e) {
    return database::ToError(e);
  }
}

// Opcional reads a nullable column as text.
inline std::optional<std::string> Opcional(const pqxx::field& f) {
  if (f.is_null()) return std::nullopt;
  return std::string(f.c_str());
}

}  // namespace contas

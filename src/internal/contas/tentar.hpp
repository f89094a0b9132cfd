#pragma once
// What the domain modules share when they run their statements: a thrown
// database error becomes a returned one, a nullable column reads as an
// optional text, and unreadable rows are left out of a list.
#include <functional>
#include <optional>
#include <string>
#include <vector>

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

// LerLinhas reads each row with `ler`; a row that throws is left out and its
// reason goes to `ruim` (when given).
template <class T, class F>
std::vector<T> LerLinhas(const pqxx::result& r, F&& ler, const std::function<void(const std::string&)>& ruim) {
  std::vector<T> out;
  out.reserve(r.size());
  for (const auto& row : r) {
    try {
      out.push_back(ler(row));
    } catch (const std::exception& e) {
      if (ruim) ruim(e.what());
    }
  }
  return out;
}

}  // namespace contas

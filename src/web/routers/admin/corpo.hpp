#pragma once
// Request bodies and refusals of the admin handlers.
//
// Wrappers kept for the handlers of revendas.cpp and representantes.cpp over
// the one body reader (httpx::Fields), the one error type (utils::Error with
// its kind, answered by httpx::ErrorAnswer) and the one runner
// (database::RunResult), until those handlers call them directly.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "database/pool.hpp"
#include "database/tx.hpp"
#include "internal/httpx/answer.hpp"
#include "internal/httpx/body.hpp"
#include "internal/httpx/http.hpp"
#include "internal/utils/result.hpp"

namespace admin {

// Corpo is a decoded JSON object body read strictly: a member of the wrong
// type (a fraction or an out-of-range number where an integer is expected, a
// string where a boolean is, an amount with more than two decimals) marks
// the body bad; absent and null members read as none; unknown members are
// ignored.
class Corpo {
 public:
  static std::optional<Corpo> Ler(httpx::Request& req) {
    auto f = httpx::Fields::Read(req);
    if (!f) return std::nullopt;
    return Corpo(std::move(*f));
  }
  bool ok() const { return f_.ok() && !f_.bad_amount(); }

  std::optional<std::string> Texto(const char* chave) { return f_.Text(chave); }
  std::optional<std::int32_t> Int32(const char* chave) { return f_.Int32(chave); }
  std::optional<std::int64_t> Int64(const char* chave) { return f_.Int64(chave); }
  std::optional<bool> Bool(const char* chave) { return f_.Bool(chave); }
  std::optional<std::int64_t> Centavos(const char* chave) { return f_.Cents(chave); }
  std::optional<std::vector<std::string>> Textos(const char* chave) { return f_.Texts(chave); }

 private:
  explicit Corpo(httpx::Fields f) : f_(std::move(f)) {}
  httpx::Fields f_;
};

// Recusa is a refusal: the error of the kind whose status is `status`.
inline utils::Error Recusa(int status, const std::string& erro) {
  return utils::Error::Of(httpx::KindOf(status), erro);
}

// Responder answers an error in the administrator's format.
httpx::Response Responder(const utils::Error& e);

// Sozinho runs fn(pqxx::nontransaction&) (each statement commits alone).
template <class F>
auto Sozinho(database::Pool& pool, utils::Deadline deadline, F&& fn)
    -> std::invoke_result_t<F, pqxx::nontransaction&> {
  return database::RunResult(pool, deadline, std::forward<F>(fn));
}

}  // namespace admin

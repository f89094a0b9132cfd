#pragma once
// Request bodies and refusals of the admin handlers.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "database/pool.hpp"
#include "internal/httpx/http.hpp"
#include "internal/utils/money.hpp"
#include "internal/utils/result.hpp"

namespace admin {

// Corpo is a decoded JSON object body read strictly: a member of the wrong
// type (a fraction or an out-of-range number where an integer is expected, a
// string where a boolean is) marks the body bad; absent and null members
// read as none; unknown members are ignored.
class Corpo {
 public:
  // Ler reads and parses the request body; none when it is unreadable (over
  // the cap), not JSON or not an object.
  static std::optional<Corpo> Ler(httpx::Request& req);

  // False once any accessor met a member of the wrong type.
  bool ok() const { return ok_; }

  std::optional<std::string> Texto(const char* chave);
  std::optional<std::int32_t> Int32(const char* chave);
  std::optional<std::int64_t> Int64(const char* chave);
  std::optional<bool> Bool(const char* chave);
  // An amount in cents from the number's own text (more than two decimals,
  // or a negative zero's sign lost, are bad).
  std::optional<std::int64_t> Centavos(const char* chave);
  // A list of texts (a JSON array of strings).
  std::optional<std::vector<std::string>> Textos(const char* chave);

 private:
  explicit Corpo(utils::JSONBody b) : b_(std::move(b)) {}
  const nlohmann::json* Membro(const char* chave) const;
  utils::JSONBody b_;
  bool ok_ = true;
};

// Recusa is an error that carries the answer of a refusal: its status and
// its "erro" text (code "http:<status>").
utils::Error Recusa(int status, const std::string& erro);

// Responder answers an error: a Recusa with its own status and text, any
// other error 500 "erro interno".
httpx::Response Responder(const utils::Error& e);

// Sozinho runs fn(pqxx::nontransaction&), which returns a utils::Result or
// utils::Status, on the pool (each statement commits alone) and gives back
// that outcome, a failure to borrow a connection included.
template <class F>
auto Sozinho(database::Pool& pool, utils::Deadline deadline, F&& fn)
    -> std::invoke_result_t<F, pqxx::nontransaction&> {
  auto r = pool.Run(deadline, std::forward<F>(fn));
  if (!r.ok()) return r.error();
  return std::move(r).value();
}

}  // namespace admin

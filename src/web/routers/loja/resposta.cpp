/*
 * Serializes a JSON value, appends the line feed and sends it with a fixed status, 200 or 201.
 */
#include "web/routers/loja/resposta.hpp"

#include "internal/utils/json_text.hpp"

namespace loja {

namespace {
httpx::Response Write(int status, const nlohmann::ordered_json& v) {
  return httpx::Response::Json(status, utils::EncodeJSON(v) + "\n", "application/json");
}
}  // namespace

httpx::Response jsonOK(const nlohmann::ordered_json& v) { return Write(200, v); }
httpx::Response jsonCreated(const nlohmann::ordered_json& v) { return Write(201, v); }
const httpx::ErrorFormat& Erros() {
  // Built on the first call and kept until the process ends, so the returned reference stays
  // valid.
  static const httpx::ErrorFormat f{"erro", "application/json", true, false, true, "erro interno"};
  return f;
}

}  // namespace loja

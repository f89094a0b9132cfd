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
httpx::Response jsonErr(int status, const std::string& mensagem) {
  nlohmann::ordered_json v;
  v["erro"] = mensagem;
  return Write(status, v);
}

std::optional<std::map<std::string, std::string>> LerCampos(const std::string& body,
                                                            const std::vector<std::string>& chaves) {
  auto j = nlohmann::json::parse(body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  std::map<std::string, std::string> out;
  for (const auto& k : chaves) {
    auto it = j.find(k);
    if (it == j.end() || it->is_null()) {
      out[k] = "";
    } else if (it->is_string()) {
      out[k] = it->get<std::string>();
    } else {
      return std::nullopt;
    }
  }
  return out;
}

}  // namespace loja

#include "web/routers/admin/corpo.hpp"

#include <limits>

#include "web/routers/admin/handler.hpp"

namespace admin {

std::optional<Corpo> Corpo::Ler(httpx::Request& req) {
  auto body = req.Body();
  if (!body.ok()) return std::nullopt;
  auto parsed = utils::ParseJSONBody(*body);
  if (!parsed.ok() || !parsed->value.is_object()) return std::nullopt;
  return Corpo(std::move(parsed).value());
}

const nlohmann::json* Corpo::Membro(const char* chave) const {
  auto it = b_.value.find(chave);
  if (it == b_.value.end() || it->is_null()) return nullptr;
  return &*it;
}

std::optional<std::string> Corpo::Texto(const char* chave) {
  const auto* m = Membro(chave);
  if (m == nullptr) return std::nullopt;
  if (!m->is_string()) {
    ok_ = false;
    return std::nullopt;
  }
  return m->get<std::string>();
}

std::optional<std::int64_t> Corpo::Int64(const char* chave) {
  const auto* m = Membro(chave);
  if (m == nullptr) return std::nullopt;
  if (m->is_number_unsigned()) {
    auto v = m->get<std::uint64_t>();
    if (v <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return static_cast<std::int64_t>(v);
  } else if (m->is_number_integer()) {
    return m->get<std::int64_t>();
  }
  ok_ = false;
  return std::nullopt;
}

std::optional<std::int32_t> Corpo::Int32(const char* chave) {
  auto v = Int64(chave);
  if (!v) return std::nullopt;
  if (*v < std::numeric_limits<std::int32_t>::min() || *v > std::numeric_limits<std::int32_t>::max()) {
    ok_ = false;
    return std::nullopt;
  }
  return static_cast<std::int32_t>(*v);
}

std::optional<bool> Corpo::Bool(const char* chave) {
  const auto* m = Membro(chave);
  if (m == nullptr) return std::nullopt;
  if (!m->is_boolean()) {
    ok_ = false;
    return std::nullopt;
  }
  return m->get<bool>();
}

std::optional<std::int64_t> Corpo::Centavos(const char* chave) {
  const auto* m = Membro(chave);
  if (m == nullptr) return std::nullopt;
  auto c = b_.Cents(std::string("/") + chave);
  if (!m->is_number() || !c.ok()) {
    ok_ = false;
    return std::nullopt;
  }
  return *c;
}

std::optional<std::vector<std::string>> Corpo::Textos(const char* chave) {
  const auto* m = Membro(chave);
  if (m == nullptr) return std::nullopt;
  if (!m->is_array()) {
    ok_ = false;
    return std::nullopt;
  }
  std::vector<std::string> out;
  for (const auto& e : *m) {
    if (!e.is_string()) {
      ok_ = false;
      return std::nullopt;
    }
    out.push_back(e.get<std::string>());
  }
  return out;
}

utils::Error Recusa(int status, const std::string& erro) { return utils::Error(erro, "http:" + std::to_string(status)); }

httpx::Response Responder(const utils::Error& e) {
  if (e.code.rfind("http:", 0) == 0) return writeJSON(std::stoi(e.code.substr(5)), e.message);
  return writeJSON(500, "erro interno");
}

}  // namespace admin

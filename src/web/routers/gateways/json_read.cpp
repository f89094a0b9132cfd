/*
 * Reads single members of a parsed provider answer by JSON pointer. Each reader goes through At,
 * which folds "absent" and "null" into one case, and then checks the type itself. Callers get an
 * empty text or 0 for a missing member, and an error only for a wrong type or an unusable number.
 */
#include "web/routers/gateways/json_read.hpp"

namespace gateways::jsonread {

namespace {

const nlohmann::json* At(const utils::JSONBody& b, const std::string& ptr) {
  nlohmann::json::json_pointer p(ptr);
  // at() throws on a missing member, so contains() has to come first.
  if (!b.value.contains(p)) return nullptr;
  const auto& v = b.value.at(p);
  return v.is_null() ? nullptr : &v;
}

}  // namespace

utils::Result<std::string> Text(const utils::JSONBody& b, const std::string& ptr) {
  const auto* v = At(b, ptr);
  if (v == nullptr) return std::string();
  if (!v->is_string()) return utils::Error("json: " + ptr + ": tipo inesperado (texto)");
  return v->get<std::string>();
}

utils::Result<std::string> Integer(const utils::JSONBody& b, const std::string& ptr) {
  const auto* v = At(b, ptr);
  if (v == nullptr) return std::string();
  // Unsigned is tested first because is_number_integer() is true for unsigned values too, and
  // those above the int64 range would come out wrong.
  if (v->is_number_unsigned()) return std::to_string(v->get<std::uint64_t>());
  if (v->is_number_integer()) return std::to_string(v->get<std::int64_t>());
  return utils::Error("json: " + ptr + ": tipo inesperado (inteiro)");
}

utils::Result<std::int64_t> Cents(const utils::JSONBody& b, const std::string& ptr) {
  const auto* v = At(b, ptr);
  if (v == nullptr) return std::int64_t{0};
  if (!v->is_number()) return utils::Error("json: " + ptr + ": tipo inesperado (número)");
  auto text = b.NumberText(ptr);
  if (!text) return utils::Error("json: " + ptr + ": número ilegível");
  auto cents = utils::ParseCents(*text);
  if (cents.ok()) return *cents;
  // More than two decimals: keep the whole cents (never round a payment up).
  std::string t = *text;
  auto dot = t.find('.');
  // "10.999" has its dot at 2 and is cut to "10.99". Exponent forms are left out, since cutting
  // "1.2345e2" would drop the exponent and change the amount.
  if (dot != std::string::npos && t.find_first_of("eE") == std::string::npos && t.size() > dot + 3) {
    auto cut = utils::ParseCents(t.substr(0, dot + 3));
    if (cut.ok()) return *cut;
  }
  return utils::Error("json: " + ptr + ": valor inválido");
}

}  // namespace gateways::jsonread

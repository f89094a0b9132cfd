/*
 * Checks the checkout's text fields and returns the first broken rule as a message. Names and
 * e-mails are measured in UTF-8 characters through Caracteres, logins and passwords in bytes.
 */
#include "web/routers/loja/regras.hpp"

#include <vector>

namespace loja {

namespace {

bool IsSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// The views point into s and must not outlive it. Trailing space leaves an empty last run, which
// the length test drops.
std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && IsSpace(static_cast<unsigned char>(s[i]))) i++;
    size_t start = i;
    while (i < s.size() && !IsSpace(static_cast<unsigned char>(s[i]))) i++;
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

}  // namespace

std::size_t Caracteres(std::string_view text) {
  std::size_t n = 0;
  // Counts every byte except UTF-8 continuation bytes (10xxxxxx): "ção" has 5 bytes and counts 3.
  for (unsigned char c : text) n += (c & 0xC0) != 0x80 ? 1 : 0;
  return n;
}

std::optional<std::string> validarNome(std::string_view nome) {
  auto partes = Fields(nome);
  if (partes.size() < 2) return "Informe seu nome e sobrenome completos.";
  for (auto p : partes) {
    if (Caracteres(p) < 2) return "Cada parte do nome deve ter ao menos 2 letras.";
  }
  if (Caracteres(nome) > kNomeMaximo) return "Nome muito longo (máximo 100 caracteres).";
  return std::nullopt;
}

std::optional<std::string> validarUsuario(std::string_view u) {
  // Bytes equal characters for a login that passes, as the loop admits ASCII only. This check also
  // keeps front() and back() below off an empty view.
  if (u.size() < 6) return "O nome de usuário precisa ter pelo menos 6 caracteres.";
  if (u.size() > 50) return "O nome de usuário pode ter no máximo 50 caracteres.";
  for (char c : u) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return "Nome de usuário inválido: use apenas letras minúsculas, números e _.";
  }
  if (u.front() == '_' || u.back() == '_') return "O nome de usuário não pode começar nem terminar com _.";
  return std::nullopt;
}

std::optional<std::string> validarSenha(std::string_view s) {
  // Accented letters weigh more here: "é" counts as 2.
  if (s.size() < 8) return "A senha precisa ter pelo menos 8 caracteres.";
  if (s.size() > 128) return "A senha pode ter no máximo 128 caracteres.";
  return std::nullopt;
}

std::optional<std::string> validarEmail(std::string_view email) {
  if (Caracteres(email) > kEmailMaximo) return "E-mail muito longo (máximo 254 caracteres).";
  return std::nullopt;
}

}  // namespace loja

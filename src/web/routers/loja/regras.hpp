#pragma once
// The store checkout's input rules, as pure functions. Each returns the
// message to show (answered 400), or none when the value passes.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace loja {

inline constexpr std::size_t kNomeMaximo = 100;   // characters (usuarios.nome)
inline constexpr std::size_t kEmailMaximo = 254;  // characters (usuarios.email)

// validarNome: at least two words (split at runs of white space), each of at
// least two characters, at most 100 characters in all.
std::optional<std::string> validarNome(std::string_view nome);
// validarUsuario: 6 to 50 bytes of a-z, 0-9 and _, not starting or ending with _.
std::optional<std::string> validarUsuario(std::string_view usuario);
// validarSenha: 8 to 128 bytes.
std::optional<std::string> validarSenha(std::string_view senha);
// validarEmail: at most 254 characters (the form is not checked).
std::optional<std::string> validarEmail(std::string_view email);

// Characters of a UTF-8 text (a stray byte counts as one).
std::size_t Caracteres(std::string_view text);

}  // namespace loja

#pragma once
// The recovery e-mail: its HTML body and the whole message (headers + body).
#include <string>
#include <string_view>

#include "internal/utils/result.hpp"

namespace auth {

inline constexpr std::string_view kProductName = "LUMO VPN";
inline constexpr int kCodigoValidadeMin = 15;

// EscapeHTML makes text safe inside an HTML element or a quoted attribute.
std::string EscapeHTML(std::string_view text);

// buildDigitCells makes one table cell per character of the code.
std::string buildDigitCells(std::string_view code);

// buildEmailHTML fills the e-mail template with the (escaped) user name, the
// code's digit cells, the validity, the current year and the product name.
std::string buildEmailHTML(std::string_view name, std::string_view code);

// AssuntoRecuperacao is "Recuperação de senha  LUMO VPN" (two blanks).
std::string AssuntoRecuperacao();

// MontarMensagem writes the header lines From, To, Subject, MIME-Version and
// Content-Type (each ended by CR LF), an empty line and the HTML body with
// its line ends written as CR LF. An
// address that is not a valid e-mail address (which could smuggle header
// lines) is refused.
utils::Result<std::string> MontarMensagem(std::string_view remetente, std::string_view destino,
                                          std::string_view html);

}  // namespace auth

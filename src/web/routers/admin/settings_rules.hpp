#pragma once
// The rules of the settings table as the administrator reads and writes it:
// typed values, value and key checks, secret masking, and the administrator's
// payment-gateway row derived from the gateway settings.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace admin {

// CastValor types a stored value by its `tipo` for the read answer: an int
// within 32 bits and a finite numeric become numbers, a bool becomes true for
// "true" or "1" (any other text is false), everything else stays text.
nlohmann::json CastValor(const std::string& valor, const std::string& tipo);

// ValorValido: whether a value may be stored under `tipo`: int a signed
// 32-bit decimal, numeric a finite decimal number, bool one of "true",
// "false", "1", "0"; string (and any other type) anything.
bool ValorValido(const std::string& valor, const std::string& tipo);

// ChaveValida: a key of 1 to 50 characters (UTF-8 code points).
bool ChaveValida(std::string_view chave);

// The text answered in place of a non-empty secret; written back, it keeps
// the stored secret.
inline constexpr const char* kMascara = "••••••••";

// Secret settings (answered masked).
bool IsSecretKey(const std::string& chave);
// The settings whose writing refreshes the administrator's gateway row.
bool IsGatewayKey(const std::string& chave);
// The gateway settings, in a fixed order.
const std::vector<std::string>& GatewayKeys();

// DecimalNumber: an optionally signed decimal with optional fraction and
// exponent whose value is finite ("1.5", "-2", "3e2"); no blanks, no hex, no
// NaN or infinity. The form PostgreSQL's numeric input accepts.
bool DecimalNumber(std::string_view text);

// The administrator's gateway row as the settings give it (NULL as nullopt).
struct GatewayRow {
  std::string gateway;
  std::optional<std::string> chave_pix, nome_recebedor, cidade;
  std::string taxa_sistema;  // decimal text
  std::optional<std::string> webhook_secret, mp_access_token, mp_notification_url, efi_client_id,
      efi_client_secret, efi_pix_chave, efi_cert_path, efi_key_path;
  bool efi_sandbox = false;
  // The settings whose value the BR Code carries cut to its field's limit
  // ("pix_nome_recebedor": 25 characters, "pix_cidade": 15).
  std::vector<std::string> cortes;
};

// DeriveGatewayRow builds the row from the current value of each gateway
// setting (absent keys missing from the map). When the row could not be
// stored (a rate that is not a number, a value longer than its column) it
// answers the setting's key in `bad_key` instead.
std::optional<GatewayRow> DeriveGatewayRow(const std::map<std::string, std::string>& settings,
                                           std::string& bad_key);

}  // namespace admin

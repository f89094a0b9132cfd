/*
 * Holds the rules for settings, which are stored as text: which keys are acceptable, secret or
 * tied to the gateway, whether a value suits its declared type, and how it looks as JSON. Writing
 * is strict and reading is lenient: ValorValido refuses a bad value, while CastValor still shows
 * one that is already stored. DeriveGatewayRow turns the gateway settings into one row and either
 * returns it whole or names the setting that stops it. The functions keep no state beyond constant
 * key tables built on first use.
 */
#include "web/routers/admin/settings_rules.hpp"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <set>
#include <vector>

#include "internal/utils/format.hpp"
#include "web/routers/gateways/brcode.hpp"

namespace admin {

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Int32 reads an optionally signed decimal integer within 32 bits.
std::optional<long> Int32(std::string_view s) {
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  if (i == s.size()) return std::nullopt;
  for (size_t j = i; j < s.size(); ++j) {
    if (!IsDigit(s[j])) return std::nullopt;
  }
  // The cap counts every digit after the sign, leading zeros included, so 0000000000005 is refused
  // although its value is 5.
  if (s.size() - i > 12) return std::nullopt;  // far beyond 32 bits, before strtol
  std::string text(s);
  long v = std::strtol(text.c_str(), nullptr, 10);
  // 2147483647 passes and 2147483648 does not.
  if (v < INT_MIN || v > INT_MAX) return std::nullopt;
  return v;
}

// A finite double from a decimal text (see DecimalNumber).
std::optional<double> Decimal(std::string_view s) {
  if (!DecimalNumber(s)) return std::nullopt;
  // A string_view need not end in a null byte, which strtod relies on to stop.
  std::string text(s);
  return std::strtod(text.c_str(), nullptr);
}

// A JSON number: whole values as integers (5, not 5.0), others as doubles.
nlohmann::json Number(double v) {
  // Below 9e15 a double holds every whole number exactly, and the cast to long long is in range.
  // So 5.0 becomes 5, while 2.5 and 1e20 stay doubles.
  if (std::trunc(v) == v && std::fabs(v) < 9e15) return static_cast<long long>(v);
  return v;
}

// Counts the bytes that do not continue a UTF-8 sequence: "São" has four bytes but counts as 3.
size_t CodePoints(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s) {
    if ((c & 0xC0) != 0x80) ++n;
  }
  return n;
}

// A key listed here is masked when settings are listed, and a mask sent back for it is skipped on
// save. A new secret setting must be added here to get both.
const std::set<std::string>& SecretKeys() {
  static const std::set<std::string> s = {"pix_webhook_secret", "mp_access_token", "efi_client_secret",
                                          "notif_email_senha", "cluster_secret", "notif_webhook_url"};
  return s;
}

// An empty or missing setting as NULL.
std::optional<std::string> OrNull(const std::map<std::string, std::string>& m, const std::string& key) {
  auto it = m.find(key);
  if (it == m.end() || it->second.empty()) return std::nullopt;
  return it->second;
}

// A BR Code field of the row (gateways::CampoBRCode); a cut is noted for
// the administrator under the setting's key.
std::optional<std::string> CampoBRCode(const std::map<std::string, std::string>& m, const char* chave, size_t max,
                                       std::vector<std::string>& cortes) {
  auto v = OrNull(m, chave);
  // Nothing was set, so nothing can have been cut.
  if (!v) return v;
  auto campo = gateways::CampoBRCode(*v, max);
  if (campo.cortado) cortes.push_back(chave);
  return campo.texto;
}

}  // namespace

// Accepts an optional sign, digits with an optional point, and an optional exponent. Digits are
// counted across both sides of the point, so "5." and ".5" pass while "." fails; "1e3" passes and
// "1e" fails. Spaces, "inf" and hexadecimal are refused before strtod, which would take them.
bool DecimalNumber(std::string_view s) {
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  size_t digits = 0;
  while (i < s.size() && IsDigit(s[i])) ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && IsDigit(s[i])) ++i, ++digits;
  }
  if (digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    size_t exp = 0;
    while (i < s.size() && IsDigit(s[i])) ++i, ++exp;
    if (exp == 0) return false;
  }
  if (i != s.size()) return false;
  std::string text(s);
  // strtod sets errno on a range error but does not clear it, so an old value would be mistaken
  // for one. 1e999 is well formed and is refused here.
  errno = 0;
  double v = std::strtod(text.c_str(), nullptr);
  return std::isfinite(v) && errno != ERANGE;
}

// Always yields a value: an int or numeric text that cannot be read is returned as the text
// itself, so one bad row does not break the list.
nlohmann::json CastValor(const std::string& valor, const std::string& tipo) {
  if (tipo == "int") {
    if (auto v = Int32(valor)) return *v;
    return valor;
  }
  if (tipo == "bool") {
    if (valor == "true") return true;
    // "1" gives true; "0", "false", "yes" and an empty text all give false.
    if (valor.size() == 1) return valor == "1";
    return false;
  }
  if (tipo == "numeric") {
    if (auto v = Decimal(valor)) return Number(*v);
    return valor;
  }
  return valor;
}

// UpdateConfiguracoes calls this with the type its upsert returns, so a refusal comes after the
// row was written and relies on the transaction being rolled back. A type not named here accepts
// any text.
bool ValorValido(const std::string& valor, const std::string& tipo) {
  if (tipo == "int") return Int32(valor).has_value();
  if (tipo == "numeric") return DecimalNumber(valor);
  if (tipo == "bool") return valor == "true" || valor == "false" || valor == "1" || valor == "0";
  return true;
}

// The limit is in characters, not bytes: fifty accented letters take a hundred bytes in UTF-8 and
// still pass.
bool ChaveValida(std::string_view chave) {
  size_t n = CodePoints(chave);
  return n >= 1 && n <= 50;
}

bool IsSecretKey(const std::string& chave) { return SecretKeys().count(chave) > 0; }

// These names are also quoted straight into the SQL list that SyncGatewayRow reads, so they must
// stay fixed and free of quotes. "app_base_url" belongs here because the notification URL is built
// from it.
const std::vector<std::string>& GatewayKeys() {
  static const std::vector<std::string> keys = {
      "pix_gateway",     "pix_chave",         "pix_nome_recebedor", "pix_cidade",    "pix_taxa_sistema",
      "pix_webhook_secret", "mp_access_token", "mp_notification_url", "efi_client_id", "efi_client_secret",
      "efi_pix_chave",   "efi_cert_path",     "efi_key_path",       "efi_sandbox",   "app_base_url"};
  return keys;
}

bool IsGatewayKey(const std::string& chave) {
  static const std::set<std::string> s(GatewayKeys().begin(), GatewayKeys().end());
  return s.count(chave) > 0;
}

// On failure the result is empty and bad_key names the setting to report; on success bad_key is
// left alone. Fields that had to be cut are not failures and are listed in row.cortes.
std::optional<GatewayRow> DeriveGatewayRow(const std::map<std::string, std::string>& m, std::string& bad_key) {
  GatewayRow row;
  auto gw = OrNull(m, "pix_gateway");
  row.gateway = gw ? *gw : "proprio";
  row.chave_pix = OrNull(m, "pix_chave");
  // The receiver's name and city are taken as typed: the static code's row
  // keeps what the BR Code carries of them (in ASCII, within the field
  // limits), which also fits the columns.
  row.nome_recebedor = CampoBRCode(m, "pix_nome_recebedor", gateways::kMaxNomeRecebedor, row.cortes);
  row.cidade = CampoBRCode(m, "pix_cidade", gateways::kMaxCidade, row.cortes);
  auto taxa = m.find("pix_taxa_sistema");
  // A missing fee counts as "0", but one stored as empty text stays empty and is refused by the
  // number check below.
  row.taxa_sistema = taxa == m.end() ? "0" : taxa->second;
  row.webhook_secret = OrNull(m, "pix_webhook_secret");
  row.mp_access_token = OrNull(m, "mp_access_token");
  if (auto base = OrNull(m, "app_base_url")) {
    std::string b = *base;
    while (!b.empty() && b.back() == '/') b.pop_back();
    // Trailing slashes were removed so that the path joins with exactly one. A base made only of
    // slashes leaves the URL null.
    if (!b.empty()) row.mp_notification_url = b + "/api/financeiro/webhook/mercadopago/admin";
  }
  row.efi_client_id = OrNull(m, "efi_client_id");
  row.efi_client_secret = OrNull(m, "efi_client_secret");
  row.efi_pix_chave = OrNull(m, "efi_pix_chave");
  row.efi_cert_path = OrNull(m, "efi_cert_path");
  row.efi_key_path = OrNull(m, "efi_key_path");
  auto sandbox = m.find("efi_sandbox");
  row.efi_sandbox = sandbox != m.end() && sandbox->second == "true";

  // The row's UPDATE casts this text to numeric, so it is checked here, where the setting can
  // still be named.
  if (!DecimalNumber(row.taxa_sistema)) {
    bad_key = "pix_taxa_sistema";
    return std::nullopt;
  }
  // Each column's width, named by the setting that fills it.
  struct Width {
    const char* key;
    // Points into `row` or the local copy of the gateway, so the table must not outlive them.
    const std::optional<std::string>* value;
    size_t max;
  };
  // Copied into an optional only to fit the pointer type of the table.
  std::optional<std::string> gateway = row.gateway;
  const Width widths[] = {
      {"pix_gateway", &gateway, 20},
      {"pix_chave", &row.chave_pix, 140},
      {"pix_nome_recebedor", &row.nome_recebedor, 25},
      {"pix_cidade", &row.cidade, 15},
      {"pix_webhook_secret", &row.webhook_secret, 100},
      {"mp_access_token", &row.mp_access_token, 255},
      {"app_base_url", &row.mp_notification_url, 500},
      {"efi_client_id", &row.efi_client_id, 100},
      {"efi_client_secret", &row.efi_client_secret, 200},
      {"efi_pix_chave", &row.efi_pix_chave, 140},
      {"efi_cert_path", &row.efi_cert_path, 500},
      {"efi_key_path", &row.efi_key_path, 500},
  };
  for (const auto& w : widths) {
    // Null values fit any column, and the first oversized one in table order is reported. The
    // notification URL is measured with its 41-character path, so the base address may have at
    // most 459 characters once trailing slashes are gone.
    if (*w.value && CodePoints(**w.value) > w.max) {
      bad_key = w.key;
      return std::nullopt;
    }
  }
  return row;
}

}  // namespace admin

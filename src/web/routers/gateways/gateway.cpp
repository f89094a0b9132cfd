/*
 * Maps the gateway name in an owner's payment settings to a gateway object, and builds the errors
 * that gateways return. RegisterDefaults fills one process-wide map from name to factory, and New
 * looks the name up there and hands the settings to the factory. The map has no lock, so
 * registration must be over before threads call New. New does not check the settings: the provider
 * gateways call Validate themselves at the start of each request.
 */
#include "web/routers/gateways/gateway.hpp"

#include <map>
#include <mutex>

#include "internal/utils/format.hpp"
#include "web/routers/gateways/manual.hpp"
#include "web/routers/gateways/mercadopago.hpp"
#include "web/routers/gateways/template_gateway.hpp"

namespace gateways {

namespace {

std::map<std::string, FactoryFn>& Registry() {
  static std::map<std::string, FactoryFn> r;
  return r;
}

}  // namespace

std::string ErrConfigInvalida::Text() const {
  return "gateway " + Gateway + ": campo obrigatório ausente: " + Campo;
}

std::string GatewayError::Text() const {
  // A positive status means the provider answered, so the text shows up to 200 bytes of its body;
  // otherwise the transport error is all there is.
  if (StatusCode > 0) {
    return "[" + Gateway + "] " + Op + ": status=" + std::to_string(StatusCode) + " body=" + Body.substr(0, 200);
  }
  return "[" + Gateway + "] " + Op + ": " + Err;
}

Error Error::Config(ErrConfigInvalida e) {
  Error out;
  out.kind = Kind::kConfig;
  // The text must be built before e is moved from, because the move leaves its strings with
  // unspecified content.
  out.message = e.Text();
  out.config = std::move(e);
  return out;
}

Error Error::Gateway(GatewayError e) {
  Error out;
  out.kind = Kind::kGateway;
  out.message = e.Text();
  out.gateway = std::move(e);
  return out;
}

Error Error::Other(std::string text) {
  Error out;
  out.message = std::move(text);
  return out;
}

void Register(const std::vector<std::string>& names, FactoryFn fn) {
  for (const auto& n : names) Registry()[utils::ToLower(utils::TrimSpace(n))] = fn;
}

void RegisterDefaults() {
  static std::once_flag once;
  std::call_once(once, [] {
    Register({"mercadopago"}, [](const GatewayConfig& c) { return NewMercadoPagoGateway(c); });
    Register({"template"}, [](const GatewayConfig& c) { return NewTemplateGateway(c); });
  });
}

std::unique_ptr<PixGateway> New(const GatewayConfig& cfg) {
  auto it = Registry().find(utils::ToLower(cfg.Gateway));
  if (it != Registry().end()) return it->second(cfg);
  return NewManualGateway(cfg);
}

std::optional<ErrConfigInvalida> Validate(const GatewayConfig& cfg) {
  std::vector<std::pair<const char*, const std::string*>> campos;
  const std::string& g = cfg.Gateway;
  if (g == "efi" || g == "efibank" || g == "gerencianet") {
    campos = {{"efi_client_id", &cfg.EfiClientID},
              {"efi_client_secret", &cfg.EfiClientSecret},
              {"efi_pix_chave", &cfg.EfiChavePix},
              {"efi_cert_path", &cfg.EfiCertPath},
              {"efi_key_path", &cfg.EfiKeyPath}};
  } else if (g == "mercadopago") {
    campos = {{"mp_access_token", &cfg.MPAccessToken}};
  } else if (g == "proprio") {
    campos = {{"chave_pix", &cfg.ChavePix}, {"nome_recebedor", &cfg.NomeRecebedor}};
  }
  // List order decides which gap is reported: "proprio" with both settings empty names
  // "chave_pix". A name with no branch above leaves the list empty and passes.
  for (const auto& [campo, valor] : campos) {
    if (valor->empty()) return ErrConfigInvalida{g, campo};
  }
  return std::nullopt;
}

}  // namespace gateways

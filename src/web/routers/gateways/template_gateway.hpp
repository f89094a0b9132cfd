#pragma once
// TemplateGateway: the skeleton of a client for a further provider
// (registered as "template"). Its base address is a placeholder.
#include <chrono>
#include <memory>
#include <string>

#include "web/routers/gateways/gateway.hpp"
#include "web/routers/gateways/http_client.hpp"

namespace gateways {

inline constexpr const char* kTemplateBaseURL = "https://api.gateway-exemplo.invalid";

class TemplateGateway : public PixGateway {
 public:
  explicit TemplateGateway(GatewayConfig cfg, std::string base_url = kTemplateBaseURL,
                           std::chrono::milliseconds timeout = std::chrono::seconds(30));
  Result<CobrancaStatus> ConsultarCobranca(const std::string& txid) override;
  Result<CobrancaResponse> GerarCobranca(const CobrancaRequest& req) override;
  std::string Nome() const override { return "Template"; }

 private:
  BaseHTTP http_;
  GatewayConfig cfg_;
  std::string base_;
};

std::unique_ptr<PixGateway> NewTemplateGateway(const GatewayConfig& cfg);

}  // namespace gateways

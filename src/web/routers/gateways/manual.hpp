#pragma once
// ManualGateway: the static PIX BR Code of the receiver's own key with its QR
// image. It needs no provider and never reports a charge as paid.
#include <memory>

#include "web/routers/gateways/gateway.hpp"

namespace gateways {

class ManualGateway : public PixGateway {
 public:
  explicit ManualGateway(GatewayConfig cfg) : cfg_(std::move(cfg)) {}
  Result<CobrancaStatus> ConsultarCobranca(const std::string& txid) override;
  Result<CobrancaResponse> GerarCobranca(const CobrancaRequest& req) override;
  std::string Nome() const override { return "PIX estático (BR Code)"; }
  size_t TxIDLength() const override { return 25; }

 private:
  GatewayConfig cfg_;
};

std::unique_ptr<PixGateway> NewManualGateway(const GatewayConfig& cfg);

}  // namespace gateways

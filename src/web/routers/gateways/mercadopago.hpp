#pragma once
// The Mercado Pago payments API client: PIX charges (POST /v1/payments),
// their state by the store's txid (the external reference) and a payment by
// the provider's id (for notifications).
#include <chrono>
#include <memory>
#include <string>

#include "web/routers/gateways/gateway.hpp"
#include "web/routers/gateways/http_client.hpp"

namespace gateways {

// The payer address sent when the buyer gave none.
inline constexpr const char* kDefaultPayerEmail = "pagador@example.com";

class MercadoPagoGateway : public PixGateway {
 public:
  explicit MercadoPagoGateway(GatewayConfig cfg, std::string base_url = PaymentBaseURL(),
                              std::chrono::milliseconds timeout = std::chrono::seconds(30));

  Result<CobrancaStatus> ConsultarCobranca(const std::string& txid) override;
  Result<CobrancaResponse> GerarCobranca(const CobrancaRequest& req) override;
  std::string Nome() const override { return "Mercado Pago"; }
  // The payment with the provider's id (one escaped path segment). TxID is
  // its external reference; Pago is true exactly for "approved".
  Result<CobrancaStatus> ConsultarPorPaymentID(const std::string& payment_id);

 private:
  HTTPRequest Authorized(HTTPRequest r) const;

  BaseHTTP http_;
  GatewayConfig cfg_;
  std::string base_;
};

std::unique_ptr<PixGateway> NewMercadoPagoGateway(const GatewayConfig& cfg);

}  // namespace gateways

/*
 * Produces a PIX charge locally, with no network call: the receiver's settings, the amount and the
 * txid become the payment text, and that text becomes the QR image. A status query only echoes the
 * txid with "MANUAL" and leaves Pago false, so payment has to be confirmed elsewhere.
 */
#include "web/routers/gateways/manual.hpp"

#include "internal/utils/money.hpp"
#include "internal/utils/rfc3339.hpp"
#include "web/routers/gateways/brcode.hpp"

namespace gateways {

Result<CobrancaStatus> ManualGateway::ConsultarCobranca(const std::string& txid) {
  CobrancaStatus st;
  st.TxID = txid;
  st.Status = "MANUAL";
  return st;
}

Result<CobrancaResponse> ManualGateway::GerarCobranca(const CobrancaRequest& req) {
  if (cfg_.ChavePix.empty()) return Error::Other("chave PIX não configurada (pix_chave)");
  if (cfg_.ChavePix.size() > kMaxChavePix) return Error::Other("chave PIX muito longa (pix_chave)");
  if (cfg_.NomeRecebedor.empty()) return Error::Other("nome do recebedor não configurado (pix_nome_recebedor)");
  // Without a positive expiry the charge gets 86400 s, one day. The time is only reported in
  // ExpiraEm; the payload is built without it.
  int validade = req.Expiracao > 0 ? req.Expiracao : 86400;
  auto expira = std::chrono::system_clock::now() + std::chrono::seconds(validade);
  auto payload = Gerar(NewEMVPayload(cfg_.NomeRecebedor, cfg_.ChavePix, utils::CentsText(req.ValorCentavos),
                                     cfg_.Cidade, req.TxID));
  if (!payload.ok()) return Error::Other(payload.error().message);
  auto qr = GerarQRBase64(*payload, 300);
  if (!qr.ok()) return Error::Other("gerar QR Code: " + qr.error().message);
  CobrancaResponse out;
  out.TxID = req.TxID;
  out.QRCodeBase64 = std::move(*qr);
  // Moved only now, because the QR image above is drawn from this same text.
  out.PayloadEMV = std::move(*payload);
  out.ExpiraEm = utils::FormatRFC3339(expira);
  return out;
}

std::unique_ptr<PixGateway> NewManualGateway(const GatewayConfig& cfg) {
  return std::make_unique<ManualGateway>(cfg);
}

}  // namespace gateways

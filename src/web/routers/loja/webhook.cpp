#include "web/routers/loja/webhook.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <nlohmann/json.hpp>

#include "internal/httpx/answer.hpp"
#include "internal/httpx/body.hpp"
#include "internal/utils/format.hpp"
#include "internal/utils/hex.hpp"
#include "internal/utils/address.hpp"
#include "internal/utils/log.hpp"
#include "internal/utils/log_repeat.hpp"
#include "internal/utils/money.hpp"
#include "internal/utils/slog.hpp"
#include "internal/utils/uuid.hpp"
#include "middleware/auth.hpp"
#include "middleware/ratelimit.hpp"
#include "web/routers/gateways/config.hpp"
#include "web/routers/gateways/mercadopago.hpp"
#include "web/routers/loja/confirmar.hpp"
#include "web/routers/loja/resposta.hpp"

namespace loja {

namespace {

httpx::Response Status(int code) {
  httpx::Response r;
  r.status = code;
  return r;
}

bool ConstantEqual(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// A member that must be text when present and not null.
bool Texto(const nlohmann::json& obj, const char* key, std::string* out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  *out = it->get<std::string>();
  return true;
}

struct NotificacaoMP {
  std::string type, topic, data_id, resource;
};

std::optional<NotificacaoMP> LerNotificacaoMP(const std::string& body) {
  auto j = nlohmann::json::parse(body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  NotificacaoMP n;
  if (!Texto(j, "type", &n.type) || !Texto(j, "topic", &n.topic) || !Texto(j, "resource", &n.resource)) {
    return std::nullopt;
  }
  auto data = j.find("data");
  if (data != j.end() && !data->is_null()) {
    if (!data->is_object() || !Texto(*data, "id", &n.data_id)) return std::nullopt;
  }
  return n;
}

struct EntradaPix {
  std::string e2eid, txid, valor;
};

std::optional<std::vector<EntradaPix>> LerNotificacaoEFI(const std::string& body) {
  auto j = nlohmann::json::parse(body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  std::vector<EntradaPix> out;
  auto pix = j.find("pix");
  if (pix == j.end() || pix->is_null()) return out;
  if (!pix->is_array()) return std::nullopt;
  for (const auto& e : *pix) {
    if (e.is_null()) {
      out.push_back({});
      continue;
    }
    if (!e.is_object()) return std::nullopt;
    EntradaPix p;
    std::string horario;
    if (!Texto(e, "endToEndId", &p.e2eid) || !Texto(e, "txid", &p.txid) || !Texto(e, "valor", &p.valor) ||
        !Texto(e, "horario", &horario)) {
      return std::nullopt;
    }
    out.push_back(std::move(p));
  }
  return out;
}

// The payment id of a notification: data.id, else the piece after the one
// "/payments/" of resource.
std::string PaymentID(const NotificacaoMP& n) {
  if (!n.data_id.empty()) return n.data_id;
  const std::string sep = "/payments/";
  auto first = n.resource.find(sep);
  if (first == std::string::npos) return "";
  if (n.resource.find(sep, first + sep.size()) != std::string::npos) return "";
  return utils::TrimSpace(n.resource.substr(first + sep.size()));
}

// How a notification answers a confirmation that did not happen. A
// provider retries every answer but 2xx, so 200 goes to what a retry cannot
// change: no order carries the txid (the static key receives every PIX, not
// only the store's), the amount is below the price, or the order cannot be
// provisioned as it stands (logged for the administrator). The database
// failing or the order still held by another road answers 503: the retry
// comes when it may succeed.
int StatusDaFalha(const ErroConfirmacao& falha) {
  return falha.tipo == FalhaConfirmacao::Falhou || falha.tipo == FalhaConfirmacao::Ocupado ? 503 : 200;
}

// The log line of a confirmation that did not happen (the amount check logs
// its own): the road's tag, the txid and the provider's reference under its
// road's key ("payment_id", "e2eid").
void LogFalha(const std::string& road, const ErroConfirmacao& falha, const std::string& txid, const char* ref_key,
              const std::string& ref) {
  if (falha.tipo == FalhaConfirmacao::AbaixoDoValor) return;
  if (falha.tipo == FalhaConfirmacao::NaoEncontrado) {
    utils::SlogInfo(road + ": txid sem pedido", {{"txid", txid}, {ref_key, ref}});
    return;
  }
  utils::SlogError(road + ": confirmarPedido", {{"txid", txid}, {ref_key, ref}, {"err", falha.mensagem}});
}

}  // namespace

std::string HMACSHA256Hex(std::string_view key, std::string_view data) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), mac, &len);
  return utils::HexLower(std::string_view(reinterpret_cast<const char*>(mac), len));
}

bool validarAssinaturaMP(std::string_view assinatura, std::string_view request_id, std::string_view payment_id,
                         std::string_view segredo) {
  if (assinatura.empty()) return false;
  std::string ts, v1;
  for (const auto& parte : utils::Split(assinatura, ',')) {
    auto eq = parte.find('=');
    if (eq == std::string::npos) continue;
    std::string k = utils::TrimSpace(parte.substr(0, eq));
    std::string v = utils::TrimSpace(parte.substr(eq + 1));
    if (k == "ts") ts = v;
    if (k == "v1") v1 = v;
  }
  if (ts.empty() || v1.empty()) return false;
  std::string manifesto = "id:" + std::string(payment_id) + ";request-id:" + std::string(request_id) + ";ts:" + ts;
  return ConstantEqual(v1, HMACSHA256Hex(segredo, manifesto));
}

bool validarHMACSimples(std::string_view cabecalho, std::string_view corpo, std::string_view segredo) {
  std::string h = utils::TrimSpace(std::string(cabecalho));
  if (segredo.empty() || h.empty()) return false;
  return ConstantEqual(h, HMACSHA256Hex(segredo, corpo));
}

std::optional<std::string> donoIDFromURL(std::string_view segmento) {
  if (segmento.empty() || segmento == "admin") return std::nullopt;
  return utils::ParseUUID(segmento);
}

std::shared_ptr<WebhookHandler> NewWebhookHandler(std::shared_ptr<database::Pool> db, WebhookOptions opts) {
  gateways::RegisterDefaults();
  return std::make_shared<WebhookHandler>(std::move(db), opts);
}

void WebhookHandler::logWebhook(utils::Deadline d, const httpx::Request& req, const char* origem,
                                const char* evento) {
  (void)db_->Run(d, [&](pqxx::nontransaction& t) {
    t.exec_params(
        "INSERT INTO webhook_logs (id, origem, evento, ip, sucesso, erro, criado_em) "
        "VALUES (gen_random_uuid(), $1, $2, $3, true, NULL, now())",
        origem, evento, req.remote_addr);
  });
}

httpx::Response WebhookHandler::MercadoPago(httpx::Request& req) {
  auto d = req.deadline.Within(opts_.prazo_notificacao);
  req.body_limit = kLimiteCorpoNotificacao;
  auto body = req.Body();
  if (!body.ok()) {
    utils::SlogWarn("webhook/mp: leitura body", {{"err", body.error().message}});
    return Status(400);
  }
  auto n = LerNotificacaoMP(*body);
  if (!n) {
    utils::SlogWarn("webhook/mp: parse payload", {{"err", "corpo não é uma notificação válida"}});
    return Status(400);
  }
  std::string payment_id = PaymentID(*n);
  if ((n->type != "payment" && n->topic != "payment") || payment_id.empty()) return Status(200);

  auto cfg = gateways::LoadConfig(d, *db_, donoIDFromURL(req.PathValue("dono_id")));
  if (!cfg.ok()) {
    utils::SlogError("webhook/mp: LoadConfig", {{"err", cfg.error().message}});
    return Status(503);
  }
  if (!cfg->WebhookSecret.empty() &&
      !validarAssinaturaMP(req.headers.Get("x-signature"), req.headers.Get("x-request-id"), payment_id,
                           cfg->WebhookSecret)) {
    // Anyone can send these: one line per address and period.
    utils::LogRepeats().Log("webhook/mp: assinatura inválida ip=" + utils::CutForLog(utils::AddressKey(middleware::ExtractIP(req))),
                            [&] { utils::SlogWarn("webhook/mp: assinatura inválida", {{"payment_id", payment_id}}); });
    return Status(401);
  }
  auto gw = gateways::New(*cfg);
  auto* mp = dynamic_cast<gateways::MercadoPagoGateway*>(gw.get());
  if (mp == nullptr) return Status(200);

  auto pagamento = mp->ConsultarPorPaymentID(payment_id);
  if (!pagamento.ok()) {
    utils::SlogError("webhook/mp: ConsultarPorPaymentID",
                     {{"payment_id", payment_id}, {"err", pagamento.error().message}});
    return Status(502);
  }
  if (!pagamento->Pago) {
    utils::SlogInfo("webhook/mp: pagamento não confirmado ainda",
                    {{"payment_id", payment_id}, {"status", pagamento->Status}});
    return Status(200);
  }
  auto falha = ConfirmarPedido(*db_, d, pagamento->TxID, payment_id, "mercadopago", pagamento->ValorCentavos);
  if (falha) {
    LogFalha("webhook/mp", *falha, pagamento->TxID, "payment_id", payment_id);
    return Status(StatusDaFalha(*falha));
  }
  utils::SlogInfo("webhook/mp: pedido confirmado", {{"txid", pagamento->TxID},
                                                    {"payment_id", payment_id},
                                                    {"valor", utils::CentsText(pagamento->ValorCentavos)}});
  logWebhook(d, req, "mercadopago", "payment.approved");
  return Status(200);
}

httpx::Response WebhookHandler::EFI(httpx::Request& req) {
  auto d = req.deadline.Within(opts_.prazo_notificacao);
  req.body_limit = kLimiteCorpoNotificacao;
  auto body = req.Body();
  if (!body.ok()) {
    utils::SlogWarn("webhook/efi: leitura body", {{"err", body.error().message}});
    return Status(400);
  }
  auto cfg = gateways::LoadConfig(d, *db_, donoIDFromURL(req.PathValue("dono_id")));
  if (!cfg.ok()) {
    utils::SlogError("webhook/efi: LoadConfig", {{"err", cfg.error().message}});
    return Status(503);
  }
  if (!validarHMACSimples(req.headers.Get("x-signature-hmac-sha256"), *body, cfg->WebhookSecret)) {
    utils::LogRepeats().Log("webhook/efi: assinatura inválida ip=" + utils::CutForLog(utils::AddressKey(middleware::ExtractIP(req))),
                            [] { utils::SlogWarn("webhook/efi: assinatura inválida"); });
    return Status(401);
  }
  auto entradas = LerNotificacaoEFI(*body);
  if (!entradas) {
    utils::SlogWarn("webhook/efi: parse payload", {{"err", "corpo não é uma notificação válida"}});
    return Status(400);
  }
  bool confirmou = false, repetir = false;
  for (const auto& e : *entradas) {
    if (e.txid.empty()) continue;
    // An amount that does not read as one ("10,50", or none) is never taken
    // for R$ 0: the entry is left unconfirmed, and a retry would carry the
    // same text.
    auto valor = utils::ParseCents(e.valor);
    if (!valor.ok()) {
      utils::SlogWarn("webhook/efi: valor ilegível, pedido não confirmado",
                      {{"txid", e.txid}, {"e2eid", e.e2eid}, {"valor", e.valor}, {"err", valor.error().message}});
      continue;
    }
    auto falha = ConfirmarPedido(*db_, d, e.txid, e.e2eid, "efibank", *valor);
    if (falha) {
      LogFalha("webhook/efi", *falha, e.txid, "e2eid", e.e2eid);
      repetir = repetir || StatusDaFalha(*falha) != 200;
      continue;
    }
    confirmou = true;
    utils::SlogInfo("webhook/efi: pedido confirmado", {{"txid", e.txid}, {"e2eid", e.e2eid}, {"valor", e.valor}});
  }
  // An entry the database could not look up or confirm (or whose order
  // another road still held at the deadline) is retried by the provider: the
  // whole notification answers 503 and logs nothing (the entries confirmed
  // meanwhile are found paid on the retry).
  if (repetir) return Status(503);
  // Success is logged only when an order was confirmed.
  if (confirmou) logWebhook(d, req, "efibank", "pix.received");
  return Status(200);
}

httpx::Response WebhookHandler::Manual(httpx::Request& req) {
  auto d = req.deadline.Within(opts_.prazo_manual);
  auto campos = httpx::Fields::ReadStrings(req, {"txid", "pedido_id"});
  if (!campos) return httpx::Fail(req, utils::Error::Invalid("body inválido"));
  const std::string& txid = (*campos)["txid"];
  const std::string& pedido_id = (*campos)["pedido_id"];
  Confirmacao falha;
  if (!txid.empty()) {
    falha = ConfirmarPedido(*db_, d, txid, "", "manual", std::nullopt);
  } else if (!pedido_id.empty()) {
    falha = confirmarPedidoPorID(*db_, d, pedido_id);
  } else {
    return httpx::Fail(req, utils::Error::Invalid("informe txid ou pedido_id"));
  }
  if (falha) {
    utils::SlogError("webhook/manual: confirmarPedido", {{"err", falha->mensagem}});
    if (falha->tipo == FalhaConfirmacao::Ocupado) {
      return httpx::Fail(req, utils::Error::Unavailable("pedido em confirmação por outra via; tente novamente"));
    }
    return httpx::Fail(req, utils::Error::NotFound("pedido não encontrado ou já confirmado"));
  }
  utils::SlogInfo("webhook/manual: pedido confirmado manualmente", {{"txid", txid}, {"pedido_id", pedido_id}});
  logWebhook(d, req, "proprio", "manual.approved");
  nlohmann::ordered_json out;
  out["status"] = "pago";
  out["mensagem"] = "pedido confirmado com sucesso";
  // A plan order names the login its account got: the one it held, or the
  // variant made when an account had taken it.
  auto login = LoginEntregue(*db_, d, txid, pedido_id);
  if (login.ok() && *login) out["usuario"] = **login;
  return jsonOK(out);
}

}  // namespace loja

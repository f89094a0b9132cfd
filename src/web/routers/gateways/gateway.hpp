#pragma once
// The PIX gateway layer: the store's two questions (charge this amount by
// PIX; has this charge been paid) as calls on the gateway that an owner's
// payment settings choose.
//
// Amounts are integer cents end to end. Gateway values are made per call by
// New and hold their own HTTP client; the registry is filled once at start-up
// (RegisterDefaults) and only read afterwards.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace gateways {

// The payment settings of one owner (a plain value, copied into each gateway).
struct GatewayConfig {
  std::optional<std::string> DonoID;  // absent for the global settings
  std::string Gateway;                // "proprio", "mercadopago", "efibank", "template", ...
  double TaxaSistema = 0;             // per cent; carried, used by nothing
  std::string WebhookSecret;
  std::string ChavePix;
  std::string NomeRecebedor;
  std::string Cidade;
  std::string MPAccessToken;
  std::string MPNotificationURL;
  std::string EfiClientID, EfiClientSecret, EfiChavePix, EfiCertPath, EfiKeyPath;
  bool EfiSandbox = false;
};

// A charge to create. TxID is the store's transaction id.
struct CobrancaRequest {
  std::string TxID;
  std::int64_t ValorCentavos = 0;
  std::string Descricao;
  int Expiracao = 0;  // seconds; 0 or less: the gateway's default
  std::string DevNome;
  std::string DevEmail;
};

struct CobrancaResponse {
  std::string TxID;
  std::string QRCodeBase64;  // PNG, standard base64
  std::string PayloadEMV;    // copy-and-paste text
  std::string LocationURL;
  std::string ExternalID;    // the provider's id of the charge
  std::string ExpiraEm;      // RFC 3339, local zone
};

struct CobrancaStatus {
  std::string TxID;
  std::string Status;
  std::int64_t ValorCentavos = 0;
  bool Pago = false;
  std::string EndToEndID;
};

// ErrConfigInvalida: a required setting is missing.
struct ErrConfigInvalida {
  std::string Gateway;
  std::string Campo;
  std::string Text() const;  // "gateway %s: campo obrigatório ausente: %s"
};

// GatewayError: a provider call failed (StatusCode 0: no answer).
struct GatewayError {
  std::string Gateway;
  std::string Op;
  int StatusCode = 0;
  std::string Body;  // the whole answer body
  std::string Err;   // the underlying error's text
  std::string Text() const;
};

// Error of a gateway operation: one of the two typed errors, or a plain text
// (decoding failures, the static gateway's checks).
struct Error {
  enum class Kind { kConfig, kGateway, kOther };
  Kind kind = Kind::kOther;
  std::string message;
  ErrConfigInvalida config;
  GatewayError gateway;

  static Error Config(ErrConfigInvalida e);
  static Error Gateway(GatewayError e);
  static Error Other(std::string text);
};

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T v) : v_(std::in_place_index<0>, std::move(v)) {}  // NOLINT
  Result(Error e) : v_(std::in_place_index<1>, std::move(e)) {}  // NOLINT
  bool ok() const { return v_.index() == 0; }
  T& value() { return std::get<0>(v_); }
  const T& value() const { return std::get<0>(v_); }
  T* operator->() { return &value(); }
  const Error& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

class PixGateway {
 public:
  virtual ~PixGateway() = default;
  virtual Result<CobrancaStatus> ConsultarCobranca(const std::string& txid) = 0;
  virtual Result<CobrancaResponse> GerarCobranca(const CobrancaRequest& req) = 0;
  virtual std::string Nome() const = 0;
  // A static code carries at most 25 characters of reference: the store
  // gives its orders a txid of that length so the reference is the txid.
  virtual size_t TxIDLength() const { return 32; }
};

using FactoryFn = std::function<std::unique_ptr<PixGateway>(const GatewayConfig&)>;

// Register stores the factory under each name (trimmed, lower-cased); a later
// registration of a name replaces the earlier one. Call before serving only.
void Register(const std::vector<std::string>& names, FactoryFn fn);

// RegisterDefaults registers "mercadopago" and "template" (idempotent).
void RegisterDefaults();

// New: the registered gateway of the lower-cased (not trimmed) name, else the
// static PIX gateway. Never fails.
std::unique_ptr<PixGateway> New(const GatewayConfig& cfg);

// Validate: the required settings of the configuration's gateway name
// (compared exactly). The first empty one gives an ErrConfigInvalida.
std::optional<ErrConfigInvalida> Validate(const GatewayConfig& cfg);

}  // namespace gateways

/*
 * Serves the public catalogue, turns a plan or package purchase into a PIX charge plus a
 * 'pendente' row, and settles that row when a status poll finds the charge paid. Both checkouts
 * take the same path: read the fields, resolve the owner, read the price, load the gateway
 * settings, pass the address bound, create the charge, store it. The txid made here ties the steps
 * together: it goes to the gateway, into the row, and back to the gateway from StatusPedido. No
 * lock spans the separate database steps, so ComprarPlano repeats its login and pending-order
 * checks inside the inserting transaction. The two checkouts share one address limiter, so their
 * purchases count together.
 */
#include "web/routers/loja/loja.hpp"

#include <openssl/rand.h>

#include "database/tx.hpp"
#include "internal/catalogo/catalogo.hpp"
#include "internal/contas/contas.hpp"
#include "internal/contas/logins.hpp"
#include "internal/creditos/creditos.hpp"
#include "internal/httpx/answer.hpp"
#include "internal/httpx/body.hpp"
#include "internal/utils/address.hpp"
#include "internal/utils/format.hpp"
#include "internal/utils/log.hpp"
#include "internal/utils/log_repeat.hpp"
#include "internal/utils/money.hpp"
#include "internal/utils/rfc3339.hpp"
#include "internal/utils/slog.hpp"
#include "internal/utils/uuid.hpp"
#include "middleware/auth.hpp"
#include "middleware/password.hpp"
#include "middleware/ratelimit.hpp"
#include "web/routers/gateways/config.hpp"
#include "web/routers/gateways/gateway.hpp"
#include "web/routers/loja/confirmar.hpp"
#include "web/routers/loja/regras.hpp"
#include "web/routers/loja/resposta.hpp"

namespace loja {

namespace {

using nlohmann::ordered_json;
using utils::LogAttr;

// A live pending order for the login or the e-mail: the account module's
// text for a held login, which every road that creates accounts answers.
constexpr const char* kPendenteExiste = contas::kTextoLoginReservado;
// Markers that the insert transaction of ComprarPlano puts in the error's code, so that the code
// after it can tell a refusal from a database failure. They share that field with SQLSTATE values
// such as 23505 and must not look like one.
constexpr const char* kCodigoPendente = "loja:pendente";
constexpr const char* kCodigoLoginEmUso = "loja:login_em_uso";
constexpr const char* kLoginEmUso = "Este nome de usuário já está em uso. Escolha outro.";
// What an anonymous buyer hears when the store's owner cannot pay for the
// sale in credits: the owner's balance and needs stay in its panel.
constexpr const char* kDonoSemCreditos = "Este plano não está disponível para compra no momento.";
constexpr const char* kMuitasCompras = "Muitas compras a partir deste endereço. Tente novamente mais tarde.";

// Keeps the key in the answer with a JSON null when the column has no value. Both branches are
// built as ordered_json because the conditional operator needs one common type.
ordered_json IntOrNull(std::optional<std::int32_t> v) { return v ? ordered_json(*v) : ordered_json(nullptr); }

// The plan's feature texts, in a fixed order; null when there are none.
ordered_json FeaturesPlano(const catalogo::PlanoAVenda& r) {
  // A limit that is absent or zero adds no text, so the list only names what the plan states. One
  // connection and 30 days give "1 conexão simultânea" and "30 dias de validade"; three
  // connections take the plural form. The numbers are widened to long long to match %lld.
  ordered_json out = ordered_json::array();
  long long conexoes = r.maximo_conexoes.value_or(0);
  long long dias = r.maximo_dias;
  long long download = r.download_mbps.value_or(0);
  if (conexoes > 0) {
    out.push_back(conexoes == 1 ? std::string("1 conexão simultânea")
                                : utils::Format("%lld conexões simultâneas", conexoes));
  }
  if (dias > 0) out.push_back(utils::Format("%lld dias de validade", dias));
  if (download > 0) out.push_back(utils::Format("Download até %lld Mbps", download));
  if (r.protocolo_ssh) out.push_back("Protocolo SSH");
  if (r.protocolo_v2ray) out.push_back("Protocolo V2Ray");
  if (r.protocolo_udp) out.push_back("Protocolo UDP");
  return out.empty() ? ordered_json(nullptr) : out;
}

// The stored JSON list of a package's features, as texts.
ordered_json FeaturesPacote(const std::optional<std::string>& f) {
  ordered_json out = ordered_json::array();
  if (!f) return out;
  // The last argument turns exceptions off: malformed text yields a discarded value, which is not
  // an array, so it ends as an empty list like a missing column does. Elements that are not
  // strings are skipped. Unlike FeaturesPlano, the empty result stays [] and does not become null.
  auto v = nlohmann::json::parse(*f, nullptr, false);
  if (!v.is_array()) return out;
  for (const auto& e : v) {
    if (e.is_string()) out.push_back(e.get<std::string>());
  }
  return out;
}

// The administrator account (the oldest live admin), if there is one.
std::optional<std::string> Admin(pqxx::transaction_base& t) {
  // A failed lookup and the absence of an administrator both come back as none; callers cannot
  // tell them apart.
  auto a = contas::AdminMaisAntigo(t);
  return a.ok() ? std::optional<std::string>(*a) : std::nullopt;
}

// A dono_id that parses as a UUID must name a live, active account that can
// own a sale. A text that does not parse means no owner.
struct Dono {
  // Three states come out of LerDono: no id (a sale without owner), an id with invalido set (the
  // checkouts answer 400), and an id with its perfil. Check invalido before using perfil, which
  // stays empty in the other two states.
  std::optional<std::string> id;
  bool invalido = false;
  std::string perfil;  // of a valid owner
};

// An error result means that the database failed, which is kept apart from an owner that does not
// qualify: the first is answered 500, the second 400.
utils::Result<Dono> LerDono(database::Pool& pool, utils::Deadline d, const std::string& texto) {
  Dono dono;
  dono.id = utils::ParseUUID(texto);
  if (!dono.id) return dono;
  auto perfil = pool.Run(d, [&](pqxx::nontransaction& t) -> std::optional<std::string> {
    auto r = t.exec_params(
        "SELECT perfil::text FROM usuarios WHERE id = $1 AND deletado_em IS NULL AND ativo "
        "AND perfil IN ('admin', 'revenda', 'representante')",
        *dono.id);
    if (r.empty()) return std::nullopt;
    return std::string(r[0][0].c_str());
  });
  if (!perfil.ok()) return perfil.error();
  // No row covers every reason at once (unknown, deleted, inactive or another profile), so the
  // caller learns only that the owner is not valid.
  dono.invalido = !perfil->has_value();
  if (!dono.invalido) dono.perfil = **perfil;
  return dono;
}

// A sale owned by a reseller or a representative costs the owner the
// client's limit in credits, as a creation from its panel does: the refusal
// text (answered 402) when its balance cannot cover it now.
utils::Result<std::optional<std::string>> RecusaDoDono(database::Pool& pool, utils::Deadline d, const Dono& dono,
                                                       const std::string& plano_id) {
  // Without an owner, or with a profile that maps to no credit account, there is nothing to check
  // and the empty optional means "not refused". The outer Result carries failures, the inner
  // optional carries the refusal text.
  auto conta = creditos::ContaDoPerfil(dono.perfil);
  if (!dono.id || !conta) return std::optional<std::string>{};
  return database::TxResult(pool, d, [&](pqxx::work& w) -> utils::Result<std::optional<std::string>> {
    auto limites = contas::LimiteDoPlano(w, plano_id);
    if (!limites.ok()) return limites.error();
    return creditos::Admitir(w, *dono.id, *conta, limites->limite_conexoes);
  });
}

// The charge's expiry for the pix_expira_em column: the gateway's RFC 3339
// text when it reads as one, else none (NULL).
std::optional<std::string> parseExpiraEm(const std::string& texto) {
  // Checked before it reaches the ::timestamptz cast in the insert: a text that PostgreSQL could
  // not read would fail the whole statement after the charge already exists.
  if (texto.empty() || !utils::ParseRFC3339(texto)) return std::nullopt;
  return texto;
}

void LogErro(const char* msg, std::initializer_list<LogAttr> attrs) { utils::SlogError(msg, attrs); }

// The txid travels beside the gateway's response because it is generated here and the order row
// must store the same one that the gateway received.
struct Cobranca {
  std::string txid;
  gateways::CobrancaResponse resp;
};

// Makes the charge through the owner's gateway; the error is logged by the caller.
gateways::Result<Cobranca> Cobrar(const gateways::GatewayConfig& cfg, std::int64_t valor, std::string descricao,
                                  const std::string& email) {
  auto gw = gateways::New(cfg);
  Cobranca c;
  // The length depends on the gateway in use, so the id is made only after the gateway object
  // exists.
  c.txid = newTxID(gw->TxIDLength());
  auto r = gw->GerarCobranca({c.txid, valor, std::move(descricao), 0, "", email});
  if (!r.ok()) return r.error();
  c.resp = std::move(r.value());
  return c;
}

}  // namespace

std::string newTxID(size_t n) {
  unsigned char raw[32];
  // Failing here is deliberate: the buffer would otherwise hold no random data and ids could
  // repeat between charges.
  if (RAND_bytes(raw, sizeof raw) != 1) throw std::runtime_error("newTxID: random source failed");
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  // Each byte gives two digits, high half first, and the second test stops an odd length in the
  // middle of a byte: for n = 25, twelve bytes give 24 digits and the thirteenth gives only its
  // high half. The 32 bytes cap the result at 64 characters, however large n is.
  for (size_t i = 0; out.size() < n && i < sizeof raw; i++) {
    out.push_back(kHex[raw[i] >> 4]);
    if (out.size() < n) out.push_back(kHex[raw[i] & 0xF]);
  }
  return out;
}

// limite_ is built from opts_, not from the parameter, which has been moved from by then. This
// relies on opts_ being declared before limite_ in the class, since members are initialised in
// declaration order.
PublicStoreHandler::PublicStoreHandler(std::shared_ptr<database::Pool> db, StoreOptions opts)
    : db_(std::move(db)), opts_(std::move(opts)), limite_(opts_.limite) {
  // An empty hash function, as NewPublicStoreHandler passes, is replaced by the real one; a caller
  // that supplies its own keeps it.
  if (!opts_.hash) opts_.hash = [](std::string_view senha) { return middleware::HashPassword(senha); };
}

std::shared_ptr<PublicStoreHandler> NewPublicStoreHandler(std::shared_ptr<database::Pool> db) {
  // Registers the gateways before a request can reach gateways::New.
  gateways::RegisterDefaults();
  return std::make_shared<PublicStoreHandler>(std::move(db), StoreOptions{LimiteCheckoutDoAmbiente(), nullptr});
}

// Calling this spends one of the address's admissions when there is room, so call it once per
// checkout and only when the charge is about to be made. A returned response must be sent as it
// is.
std::optional<httpx::Response> PublicStoreHandler::Limitar(httpx::Request& req, const char* rota) {
  // The client's address as the limiter reads it (behind a trusted proxy,
  // the forwarded one), counted under the limiter's key (an IPv6 client as
  // its /64).
  std::string endereco = middleware::ExtractIP(req);
  auto espera = limite_.Admitir(utils::AddressKey(endereco));
  if (!espera) return std::nullopt;
  // The key joins the route and the address key, so refusals are told apart per route and per
  // address. The address is cut before it enters the key because it can come from a forwarded
  // header.
  utils::LogRepeats().Log(
      std::string(rota) + ": limite de compras por endereço ip=" + utils::CutForLog(utils::AddressKey(endereco)),
      [&] { utils::SlogWarn(std::string(rota) + ": limite de compras por endereço", {{"ip", endereco}}); });
  auto r = httpx::ErrorAnswer(Erros(), 429, kMuitasCompras);
  // Retry-After takes whole seconds, which is the unit that Admitir returns.
  r.headers.Set("Retry-After", std::to_string(espera->count()));
  return r;
}

httpx::Response PublicStoreHandler::ListPlanos(httpx::Request& req) {
  auto ruim = [](const std::string& e) { LogErro("ListPlanos: scan", {{"err", e}}); };
  auto rows = db_->Run(req.deadline, [&](pqxx::nontransaction& t) {
    return catalogo::PlanosAVenda(t, Admin(t), catalogo::OrdemPlanos::Loja, ruim);
  });
  // There are two layers of result here: the outer one from running on the pool, the inner one
  // from the catalogue's query. The inner error is lifted to the outer level so that a single
  // check below handles both.
  if (rows.ok() && !rows->ok()) rows = rows->error();
  if (!rows.ok()) {
    LogErro("ListPlanos: query", {{"err", rows.error().message}});
    return httpx::Fail(req, utils::Error::Internal("Erro ao buscar planos."));
  }
  ordered_json out = ordered_json::array();
  for (const auto& r : rows->value()) {
    ordered_json p;
    p["id"] = r.id;
    p["nome"] = r.nome;
    p["descricao"] = r.descricao;
    p["tag"] = r.tag;
    p["maximo_conexoes"] = IntOrNull(r.maximo_conexoes);
    p["maximo_dias"] = r.maximo_dias;
    p["download_mbps"] = IntOrNull(r.download_mbps);
    p["upload_mbps"] = IntOrNull(r.upload_mbps);
    p["destaque"] = r.destaque;
    p["protocolo_ssh"] = r.protocolo_ssh;
    p["protocolo_v2ray"] = r.protocolo_v2ray;
    p["protocolo_udp"] = r.protocolo_udp;
    // A plan without a price is listed with 0, and ComprarPlano refuses to sell it.
    p["preco"] = utils::CentsToJSON(r.preco_centavos.value_or(0));
    p["features"] = FeaturesPlano(r);
    out.push_back(std::move(p));
  }
  return jsonOK(out);
}

httpx::Response PublicStoreHandler::ListPacotes(httpx::Request& req) {
  auto ruim = [](const std::string& e) { LogErro("ListPacotes: scan", {{"err", e}}); };
  auto rows = db_->Run(req.deadline, [&](pqxx::nontransaction& t) { return catalogo::PacotesAtivos(t, ruim); });
  if (rows.ok() && !rows->ok()) rows = rows->error();
  if (!rows.ok()) {
    LogErro("ListPacotes: query", {{"err", rows.error().message}});
    return httpx::Fail(req, utils::Error::Internal("Erro ao buscar pacotes."));
  }
  ordered_json out = ordered_json::array();
  for (const auto& r : rows->value()) {
    ordered_json p;
    p["id"] = r.id;
    p["nome"] = r.nome;
    // Absent texts are sent as empty strings here, not as null.
    p["descricao"] = r.descricao.value_or("");
    p["slug"] = r.slug.value_or("");
    p["badge"] = r.badge.value_or("");
    p["periodo"] = r.periodo.value_or("");
    p["features"] = FeaturesPacote(r.features_json);
    p["creditos"] = utils::CentsToJSON(r.creditos_centavos);
    p["preco_brl"] = utils::CentsToJSON(r.preco_centavos);
    p["destaque"] = r.destaque;
    p["ordem"] = r.ordem;
    out.push_back(std::move(p));
  }
  return jsonOK(out);
}

httpx::Response PublicStoreHandler::ComprarPlano(httpx::Request& req) {
  auto campos = httpx::Fields::ReadStrings(req, {"plano_id", "nome", "usuario", "senha", "email", "dono_id"});
  if (!campos) return httpx::Fail(req, utils::Error::Invalid("JSON inválido."));
  auto& c = *campos;
  // Normalised before validation, since the same values are later compared with stored accounts
  // and orders and then saved. "Maria_01 " becomes "maria_01" and passes validarUsuario, which
  // accepts lower case only. The password is used exactly as typed, spaces included.
  std::string email = utils::TrimSpace(utils::ToLower(c["email"]));
  std::string nome = utils::TrimSpace(c["nome"]);
  std::string usuario = utils::ToLower(utils::TrimSpace(c["usuario"]));
  const std::string& senha = c["senha"];
  const std::string& plano_texto = c["plano_id"];
  if (plano_texto.empty() || email.empty() || nome.empty() || usuario.empty() || senha.empty()) {
    return httpx::Fail(req,
        utils::Error::Invalid("Todos os campos (plano, nome, usuario, senha e email) são obrigatórios."));
  }
  // All four rules run while the list is built; the loop then answers with the first failure in
  // this order.
  for (auto erro : {validarNome(nome), validarUsuario(usuario), validarSenha(senha), validarEmail(email)}) {
    if (erro) return httpx::Fail(req, utils::Error::Invalid(*erro));
  }
  auto plano_id = utils::ParseUUID(plano_texto);
  if (!plano_id) return httpx::Fail(req, utils::Error::Invalid("plano_id inválido."));

  auto dono = LerDono(*db_, req.deadline, c["dono_id"]);
  if (!dono.ok()) {
    LogErro("ComprarPlano: check dono", {{"err", dono.error().message}});
    return httpx::Fail(req, utils::Error::Internal("Erro interno."));
  }
  if (dono->invalido) return httpx::Fail(req, utils::Error::Invalid("dono_id inválido."));

  // Login and e-mail taken (deleted accounts included: their rows keep both),
  // and a live pending order for either.
  struct Ocupado {
    bool usuario = false, email = false, pendente = false;
  };
  // An early look without locks, so that a buyer with a taken login hears it before any charge is
  // made. It cannot settle a race between two checkouts; the transaction at the end does that.
  auto ocupado = db_->Run(req.deadline, [&](pqxx::nontransaction& t) {
    auto r = t.exec_params(
        "SELECT EXISTS (SELECT 1 FROM usuarios WHERE usuario = $1), "
        "EXISTS (SELECT 1 FROM usuarios WHERE email = $2), "
        "EXISTS (SELECT 1 FROM pedidos_planos_publicos WHERE status = 'pendente' AND pix_expira_em > now() "
        "AND (usuario = $1 OR contato_email = $2))",
        usuario, email);
    return Ocupado{r[0][0].as<bool>(), r[0][1].as<bool>(), r[0][2].as<bool>()};
  });
  if (!ocupado.ok()) {
    LogErro("ComprarPlano: check usuario", {{"err", ocupado.error().message}});
    return httpx::Fail(req, utils::Error::Internal("Erro interno."));
  }
  if (ocupado->usuario) return httpx::Fail(req, utils::Error::Conflict(kLoginEmUso));
  if (ocupado->email) return httpx::Fail(req, utils::Error::Conflict("Já existe uma conta associada a este e-mail."));
  if (ocupado->pendente) return httpx::Fail(req, utils::Error::Conflict(kPendenteExiste));

  struct Plano {
    std::string nome;
    std::int64_t preco = 0;
  };
  auto plano = db_->Run(req.deadline, [&](pqxx::nontransaction& t) -> std::optional<Plano> {
    // The price comes from the owner of the sale when there is one, otherwise from the
    // administrator, the same source that ListPlanos shows.
    std::optional<std::string> preco_de = dono->id ? dono->id : Admin(t);
    auto r = catalogo::PlanoAVendaPorID(t, *plano_id, preco_de);
    // The lambda can only return a plan or none, so a failed read leaves it as an exception.
    if (!r.ok()) throw std::runtime_error(r.error().message);
    if (!*r) return std::nullopt;
    return Plano{(*r)->nome, (*r)->preco_centavos.value_or(0)};
  });
  // A failed read and a missing plan get the same 404; only the logged "err" tells them apart.
  if (!plano.ok() || !plano->has_value()) {
    LogErro("ComprarPlano: buscarPlano",
            {{"plano_id", *plano_id}, {"err", plano.ok() ? "no rows in result set" : plano.error().message}});
    return httpx::Fail(req, utils::Error::NotFound("Plano não encontrado ou sem preço configurado."));
  }
  const Plano& p = **plano;
  // A missing price was read as 0 above, so this also stops a plan with no price from reaching the
  // gateway as a zero charge.
  if (p.preco <= 0) return httpx::Fail(req, utils::Error::Unprocessable("Este plano não possui preço configurado."));

  auto recusa = RecusaDoDono(*db_, req.deadline, *dono, *plano_id);
  if (!recusa.ok()) {
    // dono->id holds a value here and in the refusal below: RecusaDoDono returns early, with
    // neither error nor refusal, when there is no owner.
    LogErro("ComprarPlano: créditos do dono", {{"dono_id", *dono->id}, {"err", recusa.error().message}});
    return httpx::Fail(req, utils::Error::Internal("Erro interno."));
  }
  if (*recusa) {
    utils::SlogInfo("ComprarPlano: dono sem créditos para a venda", {{"dono_id", *dono->id}, {"plano_id", *plano_id}});
    // The refusal text from creditos is dropped on purpose and the neutral message is sent with
    // its status kind.
    return httpx::Fail(req, utils::Error::Of(httpx::KindOf(creditos::kStatusRecusa), kDonoSemCreditos));
  }

  auto cfg = gateways::LoadConfig(req.deadline, *db_, dono->id);
  if (!cfg.ok()) {
    LogErro("ComprarPlano: LoadConfig", {{"err", cfg.error().message}});
    return httpx::Fail(req, utils::Error::Internal("Gateway de pagamento não configurado."));
  }
  // Placed after the refusals above so that a mistyped form or a taken login does not use up the
  // address's admissions. From here on the attempt counts, even if the charge fails.
  if (auto limitado = Limitar(req, "ComprarPlano")) return *limitado;
  // The charge must come before the insert because the row stores what the gateway returns:
  // payload, QR code, expiry and external id.
  auto cobranca = Cobrar(*cfg, p.preco, "Plano " + p.nome, email);
  if (!cobranca.ok()) {
    LogErro("ComprarPlano: GerarCobranca", {{"err", cobranca.error().message}});
    return httpx::Fail(req, utils::Error::BadGateway("Falha ao gerar PIX. Tente novamente."));
  }
  auto hash = opts_.hash(senha);
  if (!hash.ok()) {
    LogErro("ComprarPlano: argon2id hash", {{"err", hash.error().message}});
    return httpx::Fail(req, utils::Error::Internal("Erro ao processar senha."));
  }
  const auto& cob = cobranca->resp;
  const std::string& txid = cobranca->txid;

  // The pending-order rule once more, atomically with the insert: one
  // checkout per login and per e-mail at a time; and the login not taken by
  // an account meanwhile (under the login's lock, which every account
  // creation takes: from the commit on, the order holds the login).
  auto pedido = database::TxResult(*db_, req.deadline, [&](pqxx::work& w) -> utils::Result<std::string> {
    // The login lock comes first and the e-mail lock second. Keep this order: two checkouts with
    // the same login and e-mail then queue up, whereas opposite orders could leave each waiting
    // for the other.
    if (auto lock = contas::TravarLogin(w, usuario); !lock.ok()) return lock.error();
    // Held until the transaction ends, so a second checkout with this e-mail waits and then runs
    // its check after the first has finished. Two different e-mails with the same hash merely wait
    // for each other.
    w.exec_params("SELECT pg_advisory_xact_lock(2, hashtext($1))", email);
    auto dup = w.exec_params(
        "SELECT EXISTS (SELECT 1 FROM pedidos_planos_publicos WHERE status = 'pendente' AND pix_expira_em > now() "
        "AND (usuario = $1 OR contato_email = $2)), EXISTS (SELECT 1 FROM usuarios WHERE usuario = $1)",
        usuario, email);
    if (dup[0][0].as<bool>()) return utils::Error(kPendenteExiste, kCodigoPendente);
    if (dup[0][1].as<bool>()) return utils::Error(kLoginEmUso, kCodigoLoginEmUso);
    // The price is sent as text and cast to numeric, which avoids floating point. A sale without
    // owner stores a NULL dono_id.
    auto r = w.exec_params(
        "INSERT INTO pedidos_planos_publicos (id, dono_id, contato_email, plano_id, valor_brl, status, pix_payload, "
        "qrcode_base64, pix_txid, pix_expira_em, external_id, nome, usuario, senha_hash) VALUES (gen_random_uuid(), "
        "$1, $2, $3, $4::numeric, 'pendente', $5, $6, $7, $8::timestamptz, $9, $10, $11, $12) RETURNING id",
        dono->id, email, *plano_id, utils::CentsText(p.preco), cob.PayloadEMV, cob.QRCodeBase64, txid,
        parseExpiraEm(cob.ExpiraEm), cob.ExternalID, nome, usuario, *hash);
    return std::string(r[0][0].c_str());
  });
  if (!pedido.ok()) {
    if (pedido.error().code == kCodigoLoginEmUso) return httpx::Fail(req, utils::Error::Conflict(kLoginEmUso));
    // 23505 is PostgreSQL's unique violation: a clash caught by an index at insert time is
    // answered like a pending order found by the query.
    if (pedido.error().code == kCodigoPendente || pedido.error().code == "23505") {
      return httpx::Fail(req, utils::Error::Conflict(kPendenteExiste));
    }
    LogErro("ComprarPlano: insert pedido", {{"err", pedido.error().message}});
    return httpx::Fail(req, utils::Error::Internal("Erro ao registrar pedido."));
  }
  utils::SlogInfo("ComprarPlano: PIX gerado", {{"pedido_id", *pedido},
                                               {"plano", p.nome},
                                               {"valor", utils::CentsText(p.preco)},
                                               {"email", email},
                                               {"txid", txid}});
  ordered_json out;
  out["id"] = *pedido;
  out["valor_brl"] = utils::CentsToJSON(p.preco);
  out["qrcode_base64"] = cob.QRCodeBase64;
  out["pix_payload"] = cob.PayloadEMV;
  // The buyer gets the gateway's own expiry text, even when parseExpiraEm stored NULL for it.
  out["pix_expira_em"] = cob.ExpiraEm;
  out["status"] = "pendente";
  return jsonCreated(out);
}

// Shorter than the plan checkout: a package order carries no login or password, so there is
// nothing to hash or reserve, and neither pending orders nor the owner's credits are checked here.
httpx::Response PublicStoreHandler::ComprarPacote(httpx::Request& req) {
  auto campos = httpx::Fields::ReadStrings(req, {"pacote_id", "email", "dono_id"});
  if (!campos) return httpx::Fail(req, utils::Error::Invalid("JSON inválido."));
  auto& c = *campos;
  std::string email = utils::TrimSpace(utils::ToLower(c["email"]));
  if (c["pacote_id"].empty() || email.empty()) {
    return httpx::Fail(req, utils::Error::Invalid("pacote_id e email são obrigatórios."));
  }
  if (auto erro = validarEmail(email)) return httpx::Fail(req, utils::Error::Invalid(*erro));
  auto pacote_id = utils::ParseUUID(c["pacote_id"]);
  if (!pacote_id) return httpx::Fail(req, utils::Error::Invalid("pacote_id inválido."));

  auto dono = LerDono(*db_, req.deadline, c["dono_id"]);
  if (!dono.ok()) {
    LogErro("ComprarPacote: check dono", {{"err", dono.error().message}});
    return httpx::Fail(req, utils::Error::Internal("Erro interno."));
  }
  if (dono->invalido) return httpx::Fail(req, utils::Error::Invalid("dono_id inválido."));

  struct Pacote {
    std::string nome;
    std::int64_t creditos = 0;
    std::int64_t preco = 0;
  };
  auto pacote = db_->Run(req.deadline, [&](pqxx::nontransaction& t) -> std::optional<Pacote> {
    auto r = catalogo::PacoteAtivo(t, *pacote_id);
    if (!r.ok()) throw std::runtime_error(r.error().message);
    if (!*r) return std::nullopt;
    // Credits are stored in hundredths and integer division gives whole ones: 5000 becomes 50. The
    // price stays in cents.
    return Pacote{(*r)->nome, (*r)->creditos_centavos / 100, (*r)->preco_centavos};
  });
  if (!pacote.ok() || !pacote->has_value()) {
    LogErro("ComprarPacote: buscarPacote",
            {{"pacote_id", *pacote_id}, {"err", pacote.ok() ? "no rows in result set" : pacote.error().message}});
    return httpx::Fail(req, utils::Error::NotFound("Pacote não encontrado."));
  }
  const Pacote& pk = **pacote;

  auto cfg = gateways::LoadConfig(req.deadline, *db_, dono->id);
  if (!cfg.ok()) {
    LogErro("ComprarPacote: LoadConfig", {{"err", cfg.error().message}});
    return httpx::Fail(req, utils::Error::Internal("Gateway de pagamento não configurado."));
  }
  if (auto limitado = Limitar(req, "ComprarPacote")) return *limitado;
  auto cobranca = Cobrar(*cfg, pk.preco, utils::Format("%s — %lld créditos", pk.nome.c_str(),
                                                       static_cast<long long>(pk.creditos)),
                         email);
  if (!cobranca.ok()) {
    LogErro("ComprarPacote: GerarCobranca", {{"err", cobranca.error().message}});
    return httpx::Fail(req, utils::Error::BadGateway("Falha ao gerar PIX. Tente novamente."));
  }
  const auto& cob = cobranca->resp;
  const std::string& txid = cobranca->txid;
  // One statement with no check before it, so it needs no explicit transaction, unlike the insert
  // in ComprarPlano.
  auto pedido = db_->Run(req.deadline, [&](pqxx::nontransaction& t) {
    auto r = t.exec_params(
        "INSERT INTO pedidos_publicos (id, dono_id, contato_email, pacote_id, valor_brl, status, pix_payload, "
        "qrcode_base64, pix_txid, pix_expira_em, external_id) VALUES (gen_random_uuid(), $1, $2, $3, $4::numeric, "
        "'pendente', $5, $6, $7, $8::timestamptz, $9) RETURNING id",
        dono->id, email, *pacote_id, utils::CentsText(pk.preco), cob.PayloadEMV, cob.QRCodeBase64, txid,
        parseExpiraEm(cob.ExpiraEm), cob.ExternalID);
    return std::string(r[0][0].c_str());
  });
  if (!pedido.ok()) {
    LogErro("ComprarPacote: insert pedido", {{"err", pedido.error().message}});
    return httpx::Fail(req, utils::Error::Internal("Erro ao registrar pedido."));
  }
  utils::SlogInfo("ComprarPacote: PIX gerado", {{"pedido_id", *pedido},
                                                {"pacote", pk.nome},
                                                {"creditos", std::to_string(pk.creditos)},
                                                {"valor", utils::CentsText(pk.preco)},
                                                {"email", email},
                                                {"txid", txid}});
  ordered_json out;
  out["id"] = *pedido;
  out["valor_brl"] = utils::CentsToJSON(pk.preco);
  out["creditos"] = pk.creditos;
  out["qrcode_base64"] = cob.QRCodeBase64;
  out["pix_payload"] = cob.PayloadEMV;
  out["pix_expira_em"] = cob.ExpiraEm;
  out["status"] = "pendente";
  return jsonCreated(out);
}

namespace {

// An error means that the read failed; an empty optional means that no order has this id.
// StatusPedido uses it before and after confirming.
utils::Result<std::optional<catalogo::EstadoPedidoLoja>> LerPedido(database::Pool& pool, utils::Deadline d,
                                                                  const std::string& id) {
  return database::RunResult(pool, d, [&](pqxx::nontransaction& t) { return catalogo::LerEstadoPedidoLoja(t, id); });
}

}  // namespace

httpx::Response PublicStoreHandler::StatusPedido(httpx::Request& req) {
  auto id = utils::ParseUUID(req.PathValue("id"));
  if (!id) return httpx::Fail(req, utils::Error::Invalid("ID inválido."));
  auto lido = LerPedido(*db_, req.deadline, *id);
  if (!lido.ok()) {
    LogErro("StatusPedido: scan plano", {{"err", lido.error().message}});
    return httpx::Fail(req, utils::Error::Internal("Erro interno."));
  }
  if (!lido->has_value()) return httpx::Fail(req, utils::Error::NotFound("Pedido não encontrado."));
  // A copy, so that the reread after a confirmation can replace it.
  catalogo::EstadoPedidoLoja pedido = **lido;

  // Only a pending order with a txid leads to a gateway call; for other states the stored row is
  // the answer.
  if (pedido.status == "pendente" && !pedido.txid.empty()) {
    auto cfg = gateways::LoadConfig(req.deadline, *db_, pedido.dono_id);
    std::optional<gateways::CobrancaStatus> st;
    // Failures to load the settings or reach the gateway leave st empty and are not reported: the
    // buyer sees the stored status, and the next poll asks again.
    if (cfg.ok()) {
      auto consulta = gateways::New(*cfg)->ConsultarCobranca(pedido.txid);
      if (consulta.ok()) st = consulta.value();
    }
    if (st && st->Pago) {
      // Confirms with the amount that the gateway reports as paid, not the order's price. A
      // payment below the price is an expected outcome and is left out of the error log; other
      // failures are logged, but none of them changes the answer to an error.
      auto falha = ConfirmarPedido(*db_, req.deadline, pedido.txid, "", "polling", st->ValorCentavos);
      if (falha && falha->tipo != FalhaConfirmacao::AbaixoDoValor) {
        LogErro("StatusPedido: ConfirmarPedido",
                {{"txid", pedido.txid}, {"tipo", pedido.pacote ? "pacote" : "plano"}, {"err", falha->mensagem}});
      }
      // Whatever the confirmation did (or another one holding the row is
      // doing), the answer is the state stored now.
      auto relido = LerPedido(*db_, req.deadline, *id);
      // If the reread fails, the answer falls back to the state read at the start.
      if (relido.ok() && relido->has_value()) pedido = **relido;
    }
  }
  ordered_json out;
  out["id"] = *id;
  out["status"] = pedido.status;
  if (pedido.pacote && pedido.creditos > 0) out["creditos"] = pedido.creditos;
  // A paid plan order: the login its account was given (the buyer's choice,
  // or a variant of it when another account had taken it).
  if (!pedido.pacote && pedido.status == "pago" && !pedido.usuario.empty()) out["usuario"] = pedido.usuario;
  return jsonOK(out);
}

}  // namespace loja

// The reseller's representatives: list, create (with initial credits and a
// first subscription), change (credit transfers both ways, renewals) and
// remove (the balance returns to the reseller).
#include <limits>

#include "internal/contas/contas.hpp"
#include "internal/contas/senhas.hpp"
#include "internal/creditos/creditos.hpp"
#include "internal/utils/format.hpp"
#include "internal/utils/log.hpp"
#include "internal/utils/uuid.hpp"
#include "middleware/auth.hpp"
#include "middleware/password.hpp"
#include "web/routers/revenda/revenda.hpp"

namespace revenda {

namespace {

using painel::Erro;
using painel::Exec;
using painel::Json;
using painel::Ok;

constexpr int64_t kI64Max = std::numeric_limits<int64_t>::max();
constexpr int64_t kI32Max = std::numeric_limits<int32_t>::max();

void Logf(const char* what, const utils::Error& e) {
  utils::Logf("[revenda/afiliados] %s: %s", what, e.message.c_str());
}

std::string Insuficiente(int64_t saldo, int64_t n) {
  return utils::Format("saldo insuficiente: %lld crédito(s) disponível(is), tentando transferir %lld",
                       static_cast<long long>(saldo), static_cast<long long>(n));
}

// Whether the first row's boolean answer is true (false on any failure, as
// for an expiry beyond what a timestamp holds).
bool True(const utils::Result<pqxx::result>& r) {
  return r.ok() && !r->empty() && !(*r)[0][0].is_null() && (*r)[0][0].as<bool>();
}

// Whether now plus d calendar days stays before year 10000.
bool NewExpiryInRange(pqxx::work& tx, int64_t d) {
  return True(Exec(tx, "SELECT now()::timestamp + make_interval(days => $1) < '10000-01-01'",
                   static_cast<int>(d)));
}

// The same for a renewal of the representative's latest 'ativo' subscription.
bool RenewalInRange(pqxx::work& tx, const std::string& id, int64_t d) {
  return True(Exec(tx,
                   "SELECT GREATEST(now()::timestamp, COALESCE((SELECT max(expira_em) FROM "
                   "assinaturas_usuarios WHERE usuario_id = $1 AND status = 'ativo'), "
                   "now()::timestamp)) + make_interval(days => $2) < '10000-01-01'",
                   id, static_cast<int>(d)));
}

}  // namespace

bool Handler::representanteBelongsTo(utils::Deadline dl, const std::string& id,
                                     const std::string& revenda_id) {
  auto r = db_->Run(dl, [&](pqxx::nontransaction& t) {
    return !t
                .exec_params("SELECT 1 FROM representantes r JOIN usuarios u ON u.id = r.id "
                             "WHERE r.id = $1 AND r.revenda_id = $2 AND u.deletado_em IS NULL",
                             id, revenda_id)
                .empty();
  });
  return r.ok() && *r;
}

utils::Result<std::vector<Json>> Handler::queryRepresentantes(utils::Deadline dl,
                                                              const std::string& revenda_id) {
  auto r = db_->Run(dl, [&](pqxx::nontransaction& t) {
    std::vector<Json> out;
    auto rows = t.exec_params(
        "SELECT id::text, nome, usuario, COALESCE(email, ''), ativo, saldo_creditos::bigint, "
        "total_recebido::bigint, total_consumido::bigint, COALESCE(limite_credito, 0)::bigint, "
        "COALESCE(uso_pct, 0)::int, total_clientes, to_char(criado_em, 'DD/MM/YYYY'), "
        "status_assinatura::text, assinatura_expira_em::text, dias_restantes "
        "FROM v_representantes_saldo WHERE revenda_id = $1 ORDER BY criado_em DESC",
        revenda_id);
    for (const auto& row : rows) {
      try {
        Json j;
        j["id"] = row[0].c_str();
        j["nome"] = row[1].c_str();
        j["login"] = row[2].c_str();
        j["email"] = row[3].c_str();
        j["status"] = row[4].as<bool>() ? "ativo" : "inativo";
        j["creditos"] = row[5].as<int64_t>();
        j["saldo_creditos"] = row[5].as<int64_t>();
        j["total_recebido"] = row[6].as<int64_t>();
        j["total_consumido"] = row[7].as<int64_t>();
        j["limite"] = row[8].as<int64_t>();
        j["limite_credito"] = row[8].as<int64_t>();
        j["usoPct"] = row[9].as<int>();
        j["clientes"] = row[10].as<int64_t>();
        j["criado_em"] = row[11].c_str();
        j["assinatura_status"] = row[12].is_null() ? Json(nullptr) : Json(row[12].c_str());
        if (row[13].is_null()) {
          j["assinatura_expira_em"] = nullptr;
          j["assinatura_dias_rest"] = nullptr;
        } else {
          j["assinatura_expira_em"] = painel::TimestampJSON(row[13].c_str());
          j["assinatura_dias_rest"] = database::Get<int>(row[14], 0);
        }
        out.push_back(std::move(j));
      } catch (const std::exception& e) {
        utils::Logf("[revenda/afiliados] queryRepresentantes scan: %s", e.what());
      }
    }
    return out;
  });
  if (!r.ok()) return r.error().Wrap("queryRepresentantes: ");
  return r;
}

httpx::Response Handler::ListRepresentantes(httpx::Request& req) {
  auto caller = painel::userFromCtx(req);
  if (!caller) return Erro(401, "não autenticado");
  auto rows = queryRepresentantes(painel::RouteDeadline(req, std::chrono::seconds(6)), caller->id);
  if (!rows.ok()) {
    Logf("ListRepresentantes", rows.error());
    return Erro(500, "erro interno");
  }
  Json a = Json::array();
  for (auto& x : *rows) a.push_back(std::move(x));
  return Ok(200, a);
}

httpx::Response Handler::CreateRepresentante(httpx::Request& req) {
  auto caller = painel::userFromCtx(req);
  if (!caller) return Erro(401, "não autenticado");
  auto campos = painel::Campos::Parse(req);
  if (!campos) return Erro(400, "body inválido");
  std::string nome = campos->Texto("nome", 100).value_or("");
  std::string usuario = campos->Texto("usuario", 50).value_or("");
  std::string senha = campos->Texto("senha").value_or("");
  std::string email = campos->Texto("email", 254).value_or("");
  int64_t limite = campos->Inteiro("limite_credito", -kI64Max, kI64Max).value_or(0);
  int64_t iniciais = campos->Inteiro("creditos_iniciais", -kI64Max, kI64Max).value_or(0);
  int64_t dias = campos->Inteiro("dias_assinatura", -kI32Max - 1, kI32Max).value_or(0);
  if (!campos->ok()) return Erro(400, "body inválido");
  if (nome.empty() || usuario.empty() || senha.empty()) {
    return Erro(400, "nome, usuario e senha são obrigatórios");
  }
  if (senha.size() < 6) return Erro(400, "senha mínimo 6 caracteres");
  const int64_t n = iniciais > 0 ? iniciais : 0;
  auto hash = middleware::HashPassword(senha);
  if (!hash.ok()) return Erro(500, "erro ao processar senha");

  std::string novo_id;
  auto dl = painel::RouteDeadline(req, std::chrono::seconds(10));
  auto resp = painel::RunTx(*db_, dl, caller->id, [&](pqxx::work& tx) -> httpx::Response {
    if (dias > 0 && !NewExpiryInRange(tx, dias)) {
      return Erro(400, "body inválido");
    }
    if (n > 0) {
      if (!creditos::LockUsuario(tx, caller->id).ok()) return Erro(500, "erro interno");
      auto info = creditos::GetCreditoInfo(tx, caller->id, creditos::Conta::Revenda);
      if (!info.ok()) {
        Logf("CreateRepresentante getCreditoInfo", info.error());
        return Erro(500, "erro ao verificar créditos");
      }
      if (info->Saldo < n) return Erro(402, Insuficiente(info->Saldo, n));
    }
    auto u = Exec(tx,
                  "INSERT INTO usuarios (nome, usuario, email, senha_hash, perfil, criado_por, ativo) "
                  "VALUES ($1, $2, $3, $4, 'representante', $5, true) RETURNING id::text",
                  nome, usuario, email.empty() ? std::nullopt : std::optional<std::string>(email),
                  *hash, caller->id);
    if (!u.ok()) {
      if (u.error().code == "23505") return Erro(409, "login já existe");
      Logf("CreateRepresentante usuarios", u.error());
      return Erro(500, "erro interno");
    }
    novo_id = (*u)[0][0].c_str();
    auto rp = Exec(tx,
                   "INSERT INTO representantes (id, revenda_id, limite_credito, ativo) "
                   "VALUES ($1, $2, $3::bigint, true)",
                   novo_id, caller->id, limite);
    if (!rp.ok()) {
      Logf("CreateRepresentante representantes", rp.error());
      return Erro(500, "erro interno");
    }
    if (dias > 0) {
      auto a = Exec(tx,
                    "INSERT INTO assinaturas_usuarios (usuario_id, inicia_em, expira_em, status, "
                    "criado_por, observacao) VALUES ($1, now(), now()::timestamp + "
                    "make_interval(days => $2), 'ativo', $3, 'Assinatura inicial via painel revenda')",
                    novo_id, static_cast<int>(dias), caller->id);
      if (!a.ok()) {
        Logf("CreateRepresentante assinatura", a.error());
        return Erro(500, "erro ao registrar assinatura");
      }
    }
    if (n > 0) {
      auto rows = creditos::CreditosIniciaisRepresentante(caller->id, novo_id, usuario, n);
      if (!rows.ok()) return Erro(400, "body inválido");
      if (auto st = creditos::Registrar(tx, {(*rows)[0]}); !st.ok()) {
        Logf("CreateRepresentante debito revenda", st.error());
        return Erro(500, "erro ao debitar créditos da revenda");
      }
      if (auto st = creditos::Registrar(tx, {(*rows)[1]}); !st.ok()) {
        Logf("CreateRepresentante credito rep", st.error());
        return Erro(500, "erro ao creditar representante");
      }
    }
    Json j;
    j["id"] = novo_id;
    j["status"] = "criado";
    j["creditos_transferidos"] = n;
    j["assinatura_criada"] = dias > 0;
    return Ok(201, j);
  });
  if (resp.status == 201) {
    utils::Logf("[revenda/afiliados] representante criado id=%s transferencia=%lld assinatura_dias=%lld",
                novo_id.c_str(), static_cast<long long>(n), static_cast<long long>(dias));
  }
  return resp;
}

httpx::Response Handler::UpdateRepresentante(httpx::Request& req) {
  auto caller = painel::userFromCtx(req);
  if (!caller) return Erro(401, "não autenticado");
  auto id = utils::ParseUUID(req.PathValue("id"));
  auto dl = painel::RouteDeadline(req, std::chrono::seconds(8));
  if (!id || !representanteBelongsTo(dl, *id, caller->id)) return Erro(404, "não encontrado");
  auto campos = painel::Campos::Parse(req);
  if (!campos) return Erro(400, "body inválido");
  auto nome = campos->Texto("nome", 100);
  auto ativo = campos->Bool("ativo");
  auto senha = campos->Texto("senha");
  auto limite = campos->Inteiro("limite_credito", -kI64Max, kI64Max);
  const int64_t a = campos->Inteiro("ajuste_creditos", -kI64Max, kI64Max).value_or(0);
  const int64_t dias = campos->Inteiro("renovar_dias", -kI32Max - 1, kI32Max).value_or(0);
  if (!campos->ok()) return Erro(400, "body inválido");
  // A new password: the representative role's rule and the hash, before any lock.
  std::optional<contas::SenhaNova> nova_senha;
  if (senha) {
    auto h = contas::PrepararSenha("representante", *senha);
    if (!h.ok() && contas::SenhaRecusada(h.error())) {
      return Erro(400, utils::Format("senha mínimo %zu caracteres", contas::SenhaMinima("representante")));
    }
    if (!h.ok()) {
      Logf("UpdateRepresentante hash", h.error());
      return Erro(500, "erro ao processar senha");
    }
    nova_senha = std::move(*h);
  }

  auto resp = painel::RunTx(*db_, dl, caller->id, [&](pqxx::work& tx) -> httpx::Response {
    // Reseller first, then the representative; then make sure it is still ours.
    if (!creditos::LockUsuario(tx, caller->id).ok()) return Erro(500, "erro interno");
    auto rep = creditos::LockUsuario(tx, *id);
    if (!rep.ok()) return Erro(500, "erro interno");
    if (!rep->existe || rep->deletado) return Erro(404, "não encontrado");
    if (a > 0) {
      auto info = creditos::GetCreditoInfo(tx, caller->id, creditos::Conta::Revenda);
      if (!info.ok()) {
        Logf("UpdateRepresentante getCreditoInfo", info.error());
        return Erro(500, "erro ao verificar créditos");
      }
      if (info->Saldo < a) return Erro(402, Insuficiente(info->Saldo, a));
    } else if (a < 0) {
      auto saldo = creditos::Saldo(tx, *id);
      if (!saldo.ok()) {
        Logf("UpdateRepresentante getCreditoInfo", saldo.error());
        return Erro(500, "erro ao verificar créditos");
      }
      if (*saldo < -a) return Erro(402, Insuficiente(*saldo, -a));
    }
    if (dias > 0 && !RenewalInRange(tx, *id, dias)) return Erro(400, "body inválido");
    if (nome) {
      auto r = Exec(tx, "UPDATE usuarios SET nome = $2, atualizado_em = now() WHERE id = $1", *id,
                    *nome);
      if (!r.ok()) {
        Logf("UpdateRepresentante nome", r.error());
        return Erro(500, "erro interno");
      }
    }
    if (ativo) {
      auto r = Exec(tx, "UPDATE usuarios SET ativo = $2, atualizado_em = now() WHERE id = $1", *id,
                    *ativo);
      if (!r.ok()) {
        Logf("UpdateRepresentante ativo usuarios", r.error());
        return Erro(500, "erro interno");
      }
      r = Exec(tx, "UPDATE representantes SET ativo = $2 WHERE id = $1", *id, *ativo);
      if (!r.ok()) {
        Logf("UpdateRepresentante ativo representantes", r.error());
        return Erro(500, "erro interno");
      }
      if (!*ativo) {
        if (!contas::EncerrarSessoesWeb(tx, *id).ok()) return Erro(500, "erro interno");
      }
    }
    if (limite) {
      auto r = Exec(tx, "UPDATE representantes SET limite_credito = $2::bigint WHERE id = $1", *id,
                    *limite);
      if (!r.ok()) {
        Logf("UpdateRepresentante limite", r.error());
        return Erro(500, "erro interno");
      }
    }
    if (nova_senha) {
      // Every web session of the representative ends with the change.
      auto r = contas::GravarSenha(tx, *id, *nova_senha);
      if (!r.ok() || !*r) {
        if (!r.ok()) Logf("UpdateRepresentante senha", r.error());
        return Erro(500, "erro interno");
      }
    }
    if (a != 0) {
      auto rows = creditos::AjusteRepresentante(caller->id, *id, a);
      if (!rows.ok()) return Erro(400, "body inválido");
      if (auto st = creditos::Registrar(tx, {(*rows)[0]}); !st.ok()) {
        Logf("UpdateRepresentante ledger revenda", st.error());
        return Erro(500, "erro ao lançar créditos");
      }
      if (auto st = creditos::Registrar(tx, {(*rows)[1]}); !st.ok()) {
        Logf("UpdateRepresentante ledger rep", st.error());
        return Erro(500, "erro ao lançar créditos");
      }
    }
    if (dias > 0) {
      auto atual = Exec(tx,
                        "SELECT id::text FROM assinaturas_usuarios WHERE usuario_id = $1 AND "
                        "status = 'ativo' ORDER BY expira_em DESC LIMIT 1",
                        *id);
      if (atual.ok() && !atual->empty()) {
        auto r = Exec(tx,
                      "UPDATE assinaturas_usuarios SET expira_em = GREATEST(expira_em, "
                      "now()::timestamp) + make_interval(days => $2), renovado_em = now(), status "
                      "= 'ativo' WHERE id = $1",
                      std::string((*atual)[0][0].c_str()), static_cast<int>(dias));
        if (!r.ok()) {
          Logf("UpdateRepresentante renovar assinatura", r.error());
          return Erro(500, "erro ao renovar assinatura");
        }
      } else {
        if (!atual.ok()) return Erro(500, "erro interno");
        auto r = Exec(tx,
                      "INSERT INTO assinaturas_usuarios (usuario_id, inicia_em, expira_em, status, "
                      "criado_por, observacao) VALUES ($1, now(), now()::timestamp + "
                      "make_interval(days => $2), 'ativo', $3, 'Renovação via painel revenda')",
                      *id, static_cast<int>(dias), caller->id);
        if (!r.ok()) {
          Logf("UpdateRepresentante nova assinatura", r.error());
          return Erro(500, "erro ao criar assinatura");
        }
      }
    }
    Json j;
    j["status"] = "atualizado";
    return Ok(200, j);
  });
  if (resp.status == 200 && ativo && !*ativo) contas::FecharTuneis(*id);
  return resp;
}

httpx::Response Handler::DeleteRepresentante(httpx::Request& req) {
  auto caller = painel::userFromCtx(req);
  if (!caller) return Erro(401, "não autenticado");
  auto id = utils::ParseUUID(req.PathValue("id"));
  auto dl = painel::RouteDeadline(req, std::chrono::seconds(8));
  if (!id || !representanteBelongsTo(dl, *id, caller->id)) return Erro(404, "não encontrado");
  int64_t s = 0;
  auto resp = painel::RunTx(*db_, dl, caller->id, [&](pqxx::work& tx) -> httpx::Response {
    if (!creditos::LockUsuario(tx, caller->id).ok()) return Erro(500, "erro interno");
    auto rep = creditos::LockUsuario(tx, *id);
    if (!rep.ok()) return Erro(500, "erro interno");
    if (!rep->existe || rep->deletado) return Erro(404, "não encontrado");
    auto saldo = creditos::Saldo(tx, *id);
    if (!saldo.ok()) return Erro(500, "erro interno");
    s = *saldo;
    auto r = Exec(tx,
                  "UPDATE usuarios SET deletado_em = now(), atualizado_em = now(), ativo = false "
                  "WHERE id = $1 AND deletado_em IS NULL",
                  *id);
    if (!r.ok()) {
      Logf("DeleteRepresentante usuarios", r.error());
      return Erro(500, "erro interno");
    }
    r = Exec(tx, "UPDATE representantes SET ativo = false WHERE id = $1", *id);
    if (!r.ok()) {
      Logf("DeleteRepresentante representantes", r.error());
      return Erro(500, "erro interno");
    }
    r = Exec(tx,
             "UPDATE assinaturas_usuarios SET status = 'cancelado' WHERE usuario_id = $1 AND "
             "status IN ('ativo', 'expirado')",
             *id);
    if (!r.ok()) {
      Logf("DeleteRepresentante cancelar assinatura", r.error());
      return Erro(500, "erro interno");
    }
    if (!contas::EncerrarSessoesWeb(tx, *id).ok()) return Erro(500, "erro interno");
    if (s > 0) {
      auto rows = creditos::EstornoExclusaoRepresentante(caller->id, *id, s);
      if (!rows.ok()) return Erro(500, "erro interno");
      if (auto st = creditos::Registrar(tx, {(*rows)[0]}); !st.ok()) {
        Logf("DeleteRepresentante debito rep", st.error());
        return Erro(500, "erro ao estornar créditos do representante");
      }
      if (auto st = creditos::Registrar(tx, {(*rows)[1]}); !st.ok()) {
        Logf("DeleteRepresentante credito revenda", st.error());
        return Erro(500, "erro ao devolver créditos à revenda");
      }
    }
    Json j;
    j["status"] = "removido";
    j["creditos_estorno"] = s;
    return Ok(200, j);
  });
  if (resp.status == 200) {
    contas::FecharTuneis(*id);
    utils::Logf("[revenda/afiliados] representante removido id=%s estorno_creditos=%lld",
                id->c_str(), static_cast<long long>(s));
  }
  return resp;
}

}  // namespace revenda

// GET and PUT /api/admin/configuracoes: the settings table, secrets masked,
// with the administrator's gateway row kept equal to the gateway settings.
// The PUT may also carry the administrator's own password change
// ("senha_atual", "nova_senha", never stored as settings): checked first,
// then written with the settings, all or nothing.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "database/tx.hpp"
#include "internal/cluster/join_guard.hpp"
#include "internal/httpx/body.hpp"
#include "internal/utils/format.hpp"
#include "internal/utils/log.hpp"
#include "web/routers/admin/handler.hpp"
#include "web/routers/admin/senha.hpp"
#include "web/routers/admin/servicos.hpp"
#include "web/routers/admin/settings_rules.hpp"
#include "web/routers/gateways/brcode.hpp"

namespace admin {

namespace {

using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;
using namespace std::chrono_literals;


// The body as key -> value; the refusal when it is not an object of texts
// (or is empty).
utils::Result<std::map<std::string, std::string>> DecodeBody(httpx::Request& req) {
  auto body = req.Body();
  if (!body.ok()) return utils::Error::Invalid("body inválido");
  auto fields = httpx::Fields::Parse(*body);
  if (!fields) {
    bool null = json::parse(*body, nullptr, false).is_null();
    return utils::Error::Invalid(null ? "nenhuma configuração enviada" : "body inválido");
  }
  auto out = fields->AllStrings();
  if (!out) return utils::Error::Invalid("body inválido");
  if (out->empty()) return utils::Error::Invalid("nenhuma configuração enviada");
  for (auto& [k, v] : *out) {
    if (!ChaveValida(k)) return utils::Error::Invalid("chave inválida");
  }
  return std::move(*out);
}

std::string InList() {
  std::string list;
  for (const auto& k : GatewayKeys()) list += (list.empty() ? "'" : ", '") + k + "'";
  return list;
}

// What the administrator is told of a BR Code field that was cut.
std::vector<std::string> AvisosDeCorte(const GatewayRow& g) {
  std::vector<std::string> out;
  for (const auto& chave : g.cortes) {
    bool nome = chave == "pix_nome_recebedor";
    out.push_back(utils::Format("%s cortado para %zu caracteres no código PIX: %s", chave.c_str(),
                                nome ? gateways::kMaxNomeRecebedor : gateways::kMaxCidade,
                                (nome ? g.nome_recebedor : g.cidade).value_or("").c_str()));
  }
  return out;
}

// Refreshes the administrator's gateway row from the settings as they stand
// inside the transaction; refuses (rolling back) when the row could not hold
// them. No row: nothing to refresh. `avisos`: the BR Code fields cut.
utils::Status SyncGatewayRow(pqxx::work& w, std::vector<std::string>& avisos) {
  static const std::string select = "SELECT chave, valor FROM configuracoes WHERE chave IN (" + InList() + ")";
  std::map<std::string, std::string> settings;
  for (const auto& row : w.exec(select)) settings[row[0].as<std::string>()] = row[1].as<std::string>();
  std::string bad;
  auto g = DeriveGatewayRow(settings, bad);
  if (!g) return utils::Error::Invalid("valor inválido: " + bad);
  avisos = AvisosDeCorte(*g);
  w.exec_params(
      "UPDATE gateway_configs SET gateway = $1, chave_pix = $2, nome_recebedor = $3, cidade = $4, "
      "taxa_sistema = $5::numeric, webhook_secret = $6, mp_access_token = $7, mp_notification_url = $8, "
      "efi_client_id = $9, efi_client_secret = $10, efi_pix_chave = $11, efi_cert_path = $12, "
      "efi_key_path = $13, efi_sandbox = $14, atualizado_em = now() WHERE dono_id IS NULL",
      g->gateway, g->chave_pix, g->nome_recebedor, g->cidade, g->taxa_sistema, g->webhook_secret,
      g->mp_access_token, g->mp_notification_url, g->efi_client_id, g->efi_client_secret, g->efi_pix_chave,
      g->efi_cert_path, g->efi_key_path, g->efi_sandbox);
  return utils::Status::Ok();
}

}  // namespace

Response Handler::ListConfiguracoes(Request& req) {
  Servicos& s = *servicos;
  std::string grupo = httpx::QueryValue(req, "grupo");
  struct Row {
    std::string valor, tipo, descricao, atualizado_em;
  };
  auto rows = s.db().Run(req.Budget(4s), [&](pqxx::nontransaction& t) {
    std::map<std::string, Row> out;
    auto r = t.exec_params(
        "SELECT chave, valor, tipo::text, COALESCE(descricao, ''), "
        "to_char(atualizado_em, 'DD/MM/YYYY HH24:MI') FROM configuracoes "
        "WHERE $1 = '' OR chave LIKE $1 || '%' ORDER BY chave",
        grupo);
    for (const auto& row : r) {
      out[row[0].as<std::string>()] = {row[1].as<std::string>(), row[2].as<std::string>(),
                                       row[3].as<std::string>(), row[4].as<std::string>()};
    }
    return out;
  });
  if (!rows.ok()) {
    utils::Logf("[admin/configuracoes] list error: %s", rows.error().message.c_str());
    return httpx::Fail(req, utils::Error::Internal("erro interno"));
  }
  ordered_json answer = ordered_json::object();
  for (const auto& [chave, row] : *rows) {
    json valor = IsSecretKey(chave) && !row.valor.empty() ? json(kMascara) : CastValor(row.valor, row.tipo);
    answer[chave] = ordered_json{{"valor", valor},
                                 {"tipo", row.tipo},
                                 {"descricao", row.descricao},
                                 {"atualizado_em", row.atualizado_em}};
  }
  return writeOrderedJSON(answer);
}

Response Handler::UpdateConfiguracoes(Request& req) {
  Servicos& s = *servicos;
  auto body = DecodeBody(req);
  if (!body.ok()) return httpx::Fail(req, body.error());
  // A password change rides along: its members are not settings.
  std::optional<std::string> atual, nova;
  if (auto it = body->find("senha_atual"); it != body->end()) atual = it->second, body->erase(it);
  if (auto it = body->find("nova_senha"); it != body->end()) nova = it->second, body->erase(it);
  const bool troca = atual || nova;
  for (const auto& [k, v] : *body) {
    if (v.find('\0') != std::string::npos) return httpx::Fail(req, utils::Error::Invalid("valor inválido: " + k));
  }
  // The members that are written (a returned mask keeps the stored secret).
  std::map<std::string, std::string> writes;
  bool gateway = false;
  for (const auto& [k, v] : *body) {
    if (IsSecretKey(k) && v == kMascara) continue;
    // The cluster's shared secret has a minimum once set (empty unsets it).
    if (k == "cluster_secret" && !v.empty()) {
      if (auto st = cluster::ValidarSecret(v); !st.ok()) return httpx::Fail(req, st.error());
    }
    writes[k] = v;
    gateway = gateway || IsGatewayKey(k);
  }

  // The password is checked and hashed before anything is written; a
  // refused one leaves the settings as they were.
  std::optional<middleware::User> user;
  std::optional<contas::SenhaNova> senha;
  if (troca) {
    user = middleware::UserFromContext(req);
    if (!user) return httpx::Fail(req, utils::Error::Denied("não autenticado"));
    auto pronta = PrepararPropriaSenha(s, req, *user, atual.value_or(""), nova.value_or(""), "admin/configuracoes");
    if (!pronta.ok()) return httpx::Fail(req, pronta.error());
    senha = std::move(*pronta);
  }

  std::string failed_key;
  std::vector<std::string> avisos;
  auto st = database::TxResult(s.db(), req.Budget(6s), [&](pqxx::work& w) -> utils::Status {
    // Every gateway writer takes the administrator's row first, so the
    // row always ends equal to the last committed gateway settings.
    if (gateway) w.exec("SELECT 1 FROM gateway_configs WHERE dono_id IS NULL FOR UPDATE");
    for (const auto& [k, v] : writes) {  // key order: concurrent writers lock rows alike
      failed_key = k;
      auto r = w.exec_params(
          "INSERT INTO configuracoes (chave, valor, tipo, descricao) VALUES ($1, $2, 'string', '') "
          "ON CONFLICT (chave) DO UPDATE SET valor = EXCLUDED.valor, atualizado_em = now() "
          "RETURNING tipo::text",
          k, v);
      if (!ValorValido(v, r[0][0].as<std::string>())) return utils::Error::Invalid("valor inválido: " + k);
    }
    failed_key.clear();
    if (gateway) {
      if (auto synced = SyncGatewayRow(w, avisos); !synced.ok()) return synced;
    }
    if (!senha) return utils::Status::Ok();
    // The new password, and the end of every web session of the account
    // (this one included), commit with the settings.
    auto gravada = GravarPropriaSenha(w, *user, *senha);
    if (!gravada.ok()) return gravada.error();
    if (!*gravada) return utils::Error::Internal("usuário não encontrado");
    return utils::Status::Ok();
  });
  if (!st.ok() && st.error().kind != utils::ErrorKind::kInternal) return httpx::Fail(req, st.error());
  if (!st.ok()) {
    if (!failed_key.empty()) {
      utils::Logf("[admin/configuracoes] upsert %s error: %s", utils::Quote(utils::CutForLog(failed_key)).c_str(),
                  st.error().message.c_str());
    } else {
      utils::Logf("[admin/configuracoes] save error: %s", st.error().message.c_str());
    }
    return httpx::Fail(req, utils::Error::Internal("erro interno"));
  }
  if (gateway) utils::Log("[admin/configuracoes] gateway_configs sincronizado");
  utils::Logf("[admin/configuracoes] atualizadas=%zu", writes.size());
  if (senha) utils::Logf("[admin/configuracoes] senha alterada user=%s", user->ID.c_str());
  for (const auto& a : avisos) utils::Logf("[admin/configuracoes] %s", utils::Quote(utils::CutForLog(a)).c_str());
  ordered_json answer{{"message", "configurações salvas"}, {"atualizadas", writes.size()}};
  if (!avisos.empty()) answer["avisos"] = avisos;
  return writeOrderedJSON(answer);
}

}  // namespace admin

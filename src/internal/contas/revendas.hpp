#pragma once
// Reseller and representative accounts as the administrator reads and writes
// them: the balance views, the account rows and their own subscriptions
// (assinaturas_usuarios). Credits are booked through internal/creditos.
//
// Every function runs in the caller's transaction and returns database
// failures as values (SQLSTATE as code); after a failure a pqxx::work must be
// rolled back.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <pqxx/pqxx>

#include "internal/utils/result.hpp"

namespace contas {

// The latest subscription by expiry as the views give it; every member
// absent when the account has none.
struct AssinaturaConta {
  std::optional<std::string> id;
  std::optional<std::string> inicia_em;  // dd/mm/yyyy
  std::optional<std::string> expira_em;  // dd/mm/yyyy
  std::optional<std::string> status;
  std::optional<std::int32_t> dias_restantes;
};

struct Revenda {
  std::string id, nome, usuario, email;  // email "" when none
  bool ativo = false;
  std::string criado_em;  // of the revendas row, dd/mm/yyyy
  std::int64_t saldo = 0, recebido = 0, consumido = 0, limite_credito = 0;
  std::int32_t dias_bonus = 0;
  std::int32_t uso_pct = 0;  // fraction dropped
  AssinaturaConta assinatura;
  std::int64_t clientes = 0, representantes = 0;  // lists only
};

struct Representante {
  std::string id, nome, usuario, email;
  bool ativo = false;
  std::string criado_em;
  std::string revenda_id;
  std::string revenda_nome;  // lists only
  std::int64_t total_clientes = 0, saldo = 0, limite_credito = 0;
  std::int32_t uso_pct = 0;
  AssinaturaConta assinatura;
};

using LinhaRuim = std::function<void(const std::string&)>;

// Live resellers, newest first (with the client and representative counts).
utils::Result<std::vector<Revenda>> ListarRevendas(pqxx::transaction_base& tx, const LinhaRuim& ruim = nullptr);
utils::Result<std::optional<Revenda>> LerRevenda(pqxx::transaction_base& tx, const std::string& id);

// Live representatives, newest first, of one reseller when given.
utils::Result<std::vector<Representante>> ListarRepresentantes(pqxx::transaction_base& tx,
                                                               const std::optional<std::string>& revenda_id,
                                                               const LinhaRuim& ruim = nullptr);
utils::Result<std::optional<Representante>> LerRepresentante(pqxx::transaction_base& tx, const std::string& id);

// InserirConta inserts the active usuarios row of a reseller or a
// representative (an empty e-mail is NULL).
utils::Status InserirConta(pqxx::transaction_base& tx, const std::string& id, const std::string& nome,
                           const std::string& usuario, const std::string& email, const std::string& senha_hash,
                           const std::string& perfil);
utils::Status InserirRevenda(pqxx::transaction_base& tx, const std::string& id, std::int64_t limite_credito,
                             std::int32_t dias_bonus);
// A revenda_id of no reseller fails with SQLSTATE 23503.
utils::Status InserirRepresentante(pqxx::transaction_base& tx, const std::string& id, const std::string& revenda_id);

// AtualizarConta sets nome and ativo (each kept when absent) and
// atualizado_em on the account of that perfil; a deactivation also deletes
// its web sessions.
utils::Status AtualizarConta(pqxx::transaction_base& tx, const std::string& id, const std::string& perfil,
                             const std::optional<std::string>& nome, const std::optional<bool>& ativo);
utils::Status AtualizarRevenda(pqxx::transaction_base& tx, const std::string& id,
                               const std::optional<std::int64_t>& limite_credito,
                               const std::optional<std::int32_t>& dias_bonus);

// IniciarAssinaturaConta starts a subscription now, ending `dias` calendar
// days later (local time), 'ativo', with the actor and the note; returns the
// expiry as dd/mm/yyyy.
utils::Result<std::string> IniciarAssinaturaConta(pqxx::transaction_base& tx, const std::string& usuario_id,
                                                  std::int32_t dias, const std::string& observacao,
                                                  const std::optional<std::string>& ator);
// UltimaAssinaturaConta: the latest subscription that is not 'cancelado'.
utils::Result<std::optional<std::string>> UltimaAssinaturaConta(pqxx::transaction_base& tx,
                                                                const std::string& usuario_id);
// RenovarAssinaturaConta: expiry max(expiry, now) + dias, renovado_em now,
// 'ativo', the actor (kept when none) and the note.
utils::Status RenovarAssinaturaConta(pqxx::transaction_base& tx, const std::string& assinatura_id, std::int32_t dias,
                                     const std::string& observacao, const std::optional<std::string>& ator);
// CancelarAssinaturasConta: 'cancelado' and the note on every subscription of
// the account not cancelled yet.
utils::Status CancelarAssinaturasConta(pqxx::transaction_base& tx, const std::string& usuario_id,
                                       const std::string& observacao);

// ---------------------------------------------------------------------------
// The reseller's own settings (its panel's profile and showcase screens).

// The name and e-mail live on the account; the showcase flag in
// revendas.landing_page_ativa; the webhook address, the showcase colour and
// its welcome text as keys of revendas.config_painel.
struct PerfilRevenda {
  std::string nome;
  std::string email;  // "" when none
  bool landing_ativa = false;
  std::string webhook_url, cor_destaque, mensagem_boas_vindas;  // "" when unset
};

// LerPerfilRevenda reads the settings of a live reseller; none when the
// account has no revendas row (an administrator).
utils::Result<std::optional<PerfilRevenda>> LerPerfilRevenda(pqxx::transaction_base& tx, const std::string& id);

// A change of those settings: absent members are kept; an empty e-mail
// removes it, an empty text clears its key.
struct MudancaPerfilRevenda {
  std::optional<std::string> nome, email, webhook_url, cor_destaque, mensagem_boas_vindas;
  std::optional<bool> landing_ativa;
};

// Error code of AtualizarPerfilRevenda when another live account holds the
// e-mail (compared without letter case).
inline constexpr const char* kCodigoEmailEmUso = "contas:email_em_uso";

// AtualizarPerfilRevenda applies the change to the live reseller `id` (its
// revendas row locked first); false when it has no revendas row.
utils::Result<bool> AtualizarPerfilRevenda(pqxx::transaction_base& tx, const std::string& id,
                                           const MudancaPerfilRevenda& m);

}  // namespace contas

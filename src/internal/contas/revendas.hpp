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
#include <string_view>
#include <vector>

#include <pqxx/pqxx>

#include "internal/contas/contas.hpp"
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

// What both kinds of panel account show first.
struct ContaPainel {
  std::string id, nome, usuario, email;  // email "" when none
  bool ativo = false;
  std::string criado_em;  // dd/mm/yyyy
};

struct Revenda : ContaPainel {
  std::int64_t saldo = 0, recebido = 0, consumido = 0, limite_credito = 0;
  std::int32_t dias_bonus = 0;
  std::int32_t uso_pct = 0;  // fraction dropped
  AssinaturaConta assinatura;
  std::int64_t clientes = 0, representantes = 0;  // lists only
};

struct Representante : ContaPainel {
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

// ---------------------------------------------------------------------------
// Writers of reseller and representative accounts.
//
// The administrator writes both kinds; a reseller writes its own
// representatives from its panel; the import writes both from the legacy
// rows (ImportarRevenda, ImportarRepresentante after ImportarUsuario). The
// first two pass their PoliticaConta; the records differ only in these
// fields.
struct PoliticaConta {
  Chamador chamador;
  // Account id: a v4 UUID the caller made (admin) or the column default (panel).
  bool id_do_chamador;
  // usuarios.criado_por: the creator (panel) or NULL (admin).
  bool grava_criado_por;
  // representantes.ativo follows the account's flag on update and deletion (panel).
  bool espelha_ativo_representante;
  // A renewal runs on the latest subscription that is not cancelled (admin)
  // or on the latest 'ativo' one (panel).
  bool renova_so_ativa;
  // A renewal writes its note and actor on the renewed row (admin); the
  // panel keeps the row's own.
  bool renovacao_anota;
  // Deletion cancels every subscription not cancelled yet and writes the note
  // (admin), or cancels the 'ativo' and 'expirado' ones and keeps their notes
  // (panel).
  bool exclusao_anota;
};

const PoliticaConta& ContaPeloAdmin();
const PoliticaConta& ContaPelaRevenda();

struct ContaNova {
  std::string id;  // PoliticaConta::id_do_chamador only
  std::string nome, usuario;
  std::string email;  // "" is NULL
  std::string senha_hash;
  std::string perfil;      // 'revenda' or 'representante'
  std::string criado_por;  // PoliticaConta::grava_criado_por only
};

// InserirConta inserts the active usuarios row of a reseller or a
// representative by the policy and returns its id. A taken login or e-mail
// fails with SQLSTATE 23505 (kCodigoConflito; EmailTomado tells a taken
// e-mail apart), a login held by a pending store order with
// kCodigoLoginReservado (logins.hpp).
utils::Result<std::string> InserirConta(pqxx::transaction_base& tx, const PoliticaConta& p, const ContaNova& c);
// The administrator's form: the id is the caller's.
utils::Status InserirConta(pqxx::transaction_base& tx, const std::string& id, const std::string& nome,
                           const std::string& usuario, const std::string& email, const std::string& senha_hash,
                           const std::string& perfil);
utils::Status InserirRevenda(pqxx::transaction_base& tx, const std::string& id, std::int64_t limite_credito,
                             std::int32_t dias_bonus);
// A revenda_id of no reseller fails with SQLSTATE 23503.
utils::Status InserirRepresentante(pqxx::transaction_base& tx, const std::string& id, const std::string& revenda_id,
                                   std::int64_t limite_credito = 0);

// AtualizarConta sets nome and ativo (each kept when absent) and
// atualizado_em on the account of that perfil (by the policy, ativo also on
// the representantes row); a deactivation also deletes its web sessions.
utils::Status AtualizarConta(pqxx::transaction_base& tx, const PoliticaConta& p, const std::string& id,
                             const std::string& perfil, const std::optional<std::string>& nome,
                             const std::optional<bool>& ativo);
// The administrator's form.
utils::Status AtualizarConta(pqxx::transaction_base& tx, const std::string& id, const std::string& perfil,
                             const std::optional<std::string>& nome, const std::optional<bool>& ativo);
utils::Status AtualizarRevenda(pqxx::transaction_base& tx, const std::string& id,
                               const std::optional<std::int64_t>& limite_credito,
                               const std::optional<std::int32_t>& dias_bonus);
utils::Status AtualizarRepresentante(pqxx::transaction_base& tx, const std::string& id,
                                     const std::optional<std::int64_t>& limite_credito);

// ExcluirConta soft-deletes the live account (see contas.hpp), then by the
// policy sets its representantes row inactive and cancels its subscriptions
// (CancelarAssinaturasConta); false when no live account matched. Close its
// tunnels after commit.
utils::Result<bool> ExcluirConta(pqxx::transaction_base& tx, const PoliticaConta& p, const std::string& id,
                                 std::string_view perfil, const std::string& observacao);

// The account's own subscriptions (assinaturas_usuarios).

// AssinaturaCabe: whether a subscription of `dias` calendar days from now
// (no renewed account given), or the renewal of the account's latest 'ativo'
// one by `dias`, ends before the year 10000. A check that fails is false.
bool AssinaturaCabe(pqxx::transaction_base& tx, const std::optional<std::string>& renovada, std::int32_t dias);

// IniciarAssinaturaConta starts a subscription now, ending `dias` calendar
// days later (local time), 'ativo', with the actor and the note; returns the
// expiry as dd/mm/yyyy.
utils::Result<std::string> IniciarAssinaturaConta(pqxx::transaction_base& tx, const std::string& usuario_id,
                                                  std::int32_t dias, const std::string& observacao,
                                                  const std::optional<std::string>& ator);
// UltimaAssinaturaConta: the subscription a renewal runs on by the policy
// (latest by expiry); none when there is none.
utils::Result<std::optional<std::string>> UltimaAssinaturaConta(pqxx::transaction_base& tx, const PoliticaConta& p,
                                                                const std::string& usuario_id);
// The administrator's form.
utils::Result<std::optional<std::string>> UltimaAssinaturaConta(pqxx::transaction_base& tx,
                                                                const std::string& usuario_id);
// RenovarAssinaturaConta: expiry max(expiry, now) + dias, renovado_em now,
// 'ativo'; by the policy also the actor (kept when none) and the note.
utils::Status RenovarAssinaturaConta(pqxx::transaction_base& tx, const PoliticaConta& p,
                                     const std::string& assinatura_id, std::int32_t dias,
                                     const std::string& observacao, const std::optional<std::string>& ator);
// The administrator's form.
utils::Status RenovarAssinaturaConta(pqxx::transaction_base& tx, const std::string& assinatura_id, std::int32_t dias,
                                     const std::string& observacao, const std::optional<std::string>& ator);
// CancelarAssinaturasConta: 'cancelado' on the account's subscriptions the
// policy names, with the note when the policy writes it.
utils::Status CancelarAssinaturasConta(pqxx::transaction_base& tx, const PoliticaConta& p,
                                       const std::string& usuario_id, const std::string& observacao);
// The administrator's form.
utils::Status CancelarAssinaturasConta(pqxx::transaction_base& tx, const std::string& usuario_id,
                                       const std::string& observacao);

// Import (row by row: pass a pqxx::nontransaction). ImportarRevenda and
// ImportarRepresentante insert the row of an imported account or, when it
// exists, replace its flag (and the representative's reseller) and its
// credit cap only while that is 0.
utils::Status ImportarRevenda(pqxx::transaction_base& tx, const std::string& id, std::int64_t limite_credito,
                              bool ativo);
utils::Status ImportarRepresentante(pqxx::transaction_base& tx, const std::string& id, const std::string& revenda_id,
                                    bool ativo, std::int64_t limite_credito);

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

// EmailTomado: the error is a refused write of a usuarios row because
// another account (deleted ones included) holds the e-mail, rather than the
// login: a unique violation on the e-mail's constraint.
bool EmailTomado(const utils::Error& e);

// AtualizarPerfilRevenda applies the change to the live reseller `id` (its
// revendas row locked first); false when it has no revendas row.
utils::Result<bool> AtualizarPerfilRevenda(pqxx::transaction_base& tx, const std::string& id,
                                           const MudancaPerfilRevenda& m);

// The representative's own setting: its webhook address, a key of
// representantes.config_painel (an empty text is stored as given).
utils::Status AtualizarWebhookRepresentante(pqxx::transaction_base& tx, const std::string& id,
                                            const std::string& webhook_url);

}  // namespace contas

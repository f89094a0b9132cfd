#pragma once
// The own subscriptions of resellers and representatives
// (assinaturas_usuarios): the summary merged into their answers, creation,
// renewal and cancellation.
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>
#include <pqxx/pqxx>

#include "internal/utils/result.hpp"

namespace admin {

// assinaturaInfo: the latest subscription as the balance views give it;
// every member absent when the account has none.
struct assinaturaInfo {
  std::optional<std::string> ID;
  std::optional<std::string> IniciaEm;  // dd/mm/yyyy
  std::optional<std::string> ExpiraEm;  // dd/mm/yyyy
  std::optional<std::string> Status;
  std::optional<std::int32_t> DiasRestantes;

  // toMap merges "assinatura_id", "status_assinatura", "dias_restantes",
  // "assinatura_inicia_em", "assinatura_expira_em" (null when absent) into out.
  void toMap(nlohmann::json& out) const;

  // The five view columns, in the order FromRow reads them, for the view
  // aliased `v`.
  static const char* kColunas;
  // Reads the five columns starting at index `primeira`.
  static assinaturaInfo FromRow(const pqxx::row& row, int primeira);
};

// InserirAssinaturaUsuario starts a subscription now, ending `dias` calendar
// days later (local time), status 'ativo'. Returns the expiry as dd/mm/yyyy.
// Errors: a Recusa 400 "body inválido" when the expiry leaves PostgreSQL's
// range, else 500 `erro` (logged with `tag` " insert assinatura error: %v").
utils::Result<std::string> InserirAssinaturaUsuario(pqxx::transaction_base& tx, const std::string& usuario_id,
                                                    std::int32_t dias, const std::string& observacao,
                                                    const std::optional<std::string>& ator, const char* tag);

// RenovarAssinaturaUsuario: the latest subscription that is not 'cancelado'
// moves to max(expiry, now) + dias, renovado_em now, 'ativo', the actor
// (kept when none) and the note; without one a new subscription starts.
utils::Status RenovarAssinaturaUsuario(pqxx::transaction_base& tx, const std::string& usuario_id,
                                       std::int32_t dias, const std::string& observacao,
                                       const std::optional<std::string>& ator, const char* tag);

// CancelarAssinaturasUsuario sets 'cancelado' and the note on every
// subscription of the account that is not cancelled yet.
utils::Status CancelarAssinaturasUsuario(pqxx::transaction_base& tx, const std::string& usuario_id,
                                         const std::string& observacao, const char* tag);

// InserirUsuarioConta inserts the usuarios row of a reseller or a
// representative (v4 id given). A taken login or e-mail: Recusa 409
// "usuário já existe"; other failures 500 (logged " insert usuario error: %v").
utils::Status InserirUsuarioConta(pqxx::transaction_base& tx, const std::string& id, const std::string& nome,
                                  const std::string& usuario, const std::string& email,
                                  const std::string& senha_hash, const char* perfil, const char* tag);

// AtualizarUsuarioConta sets nome and ativo (each kept when absent) and
// atualizado_em on the account of that perfil; deactivation also deletes its
// web sessions.
utils::Status AtualizarUsuarioConta(pqxx::transaction_base& tx, const std::string& id, const char* perfil,
                                    const std::optional<std::string>& nome, const std::optional<bool>& ativo,
                                    const char* tag);

// A database error's class 22 (data exception: a value out of range, a text
// too long): the request's values were refused.
bool ErroDeDado(const utils::Error& e);

}  // namespace admin

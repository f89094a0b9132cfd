#pragma once
// What the reseller and representative handlers share: the subscription
// summary of their answers and the steps whose failures have their own
// answers and log lines.
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>
#include <pqxx/pqxx>

#include "internal/contas/revendas.hpp"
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

  static assinaturaInfo De(const contas::AssinaturaConta& a);

  // toMap merges "assinatura_id", "status_assinatura", "dias_restantes",
  // "assinatura_inicia_em", "assinatura_expira_em" (null when absent) into out.
  void toMap(nlohmann::json& out) const;
};

// The steps below return their failures as utils::Error of the kind whose
// status is named (httpx::Fail answers them) and log them with `tag` ("[admin/revendas]", ...).

// The usuarios row: 409 "usuário já existe" for a taken login or e-mail, 400
// "body inválido" for a value the database refuses, else 500 "erro interno"
// (log " insert usuario error: %v").
utils::Status InserirUsuarioConta(pqxx::transaction_base& tx, const std::string& id, const std::string& nome,
                                  const std::string& usuario, const std::string& email,
                                  const std::string& senha_hash, const char* perfil, const char* tag);

// nome / ativo: 400 "body inválido" for a refused value, else 500
// (log " update usuarios error: %v").
utils::Status AtualizarUsuarioConta(pqxx::transaction_base& tx, const std::string& id, const char* perfil,
                                    const std::optional<std::string>& nome, const std::optional<bool>& ativo,
                                    const char* tag);

// A new subscription: returns its expiry (dd/mm/yyyy); 400 "body inválido"
// when the expiry leaves PostgreSQL's range, else 500 "erro ao criar
// assinatura" (log " insert assinatura error: %v").
utils::Result<std::string> InserirAssinaturaUsuario(pqxx::transaction_base& tx, const std::string& usuario_id,
                                                    std::int32_t dias, const std::string& observacao,
                                                    const std::optional<std::string>& ator, const char* tag);

// The renewal: the latest subscription not cancelled is renewed (500 "erro
// ao renovar assinatura"), else a new one starts; logs " assinatura renovada
// id=%s dias=%d".
utils::Status RenovarAssinaturaUsuario(pqxx::transaction_base& tx, const std::string& usuario_id,
                                       std::int32_t dias, const std::string& observacao,
                                       const std::optional<std::string>& ator, const char* tag);

// Cancelling the subscriptions of a deleted account (log " cancel assinatura
// error: %v"; the answer is 500).
utils::Status CancelarAssinaturasUsuario(pqxx::transaction_base& tx, const std::string& usuario_id,
                                         const std::string& observacao, const char* tag);

// A database error's class 22 (data exception: a value out of range, a text
// too long): the request's values were refused.
bool ErroDeDado(const utils::Error& e);

}  // namespace admin

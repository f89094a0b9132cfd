#pragma once
// The update both the reseller and the representative routes share: the
// body's common members (nome, ativo, renovar_dias, observacao), the live
// account locked and checked, its name and flag, the role's own step, the
// renewal of its subscription; its tunnels closed after a deactivation.
#include <chrono>
#include <functional>
#include <string>

#include <nlohmann/json.hpp>
#include <pqxx/pqxx>

#include "internal/contas/revendas.hpp"
#include "internal/httpx/body.hpp"
#include "internal/utils/result.hpp"
#include "web/routers/admin/handler.hpp"

namespace admin {

// ContaJSON: the members every reseller and representative answer starts
// with (id, nome, usuario, email, ativo, status, criado_em).
nlohmann::json ContaJSON(const contas::ContaPainel& c);

// The members every new reseller and representative body carries (absent:
// empty).
struct NovaContaCorpo {
  std::string nome, usuario, senha, email;
};
NovaContaCorpo LerNovaConta(httpx::Fields& corpo);

struct AtualizacaoConta {
  const char* perfil;          // "revenda" or "representante"
  const char* nao_encontrado;  // the 404 text
  const char* tag;             // log tag
  const char* mensagem;        // the success message
  std::chrono::seconds prazo;  // the transaction's budget
};

// The role's own step, run in the transaction after the name and flag.
using PassoConta = std::function<utils::Status(pqxx::work& w, const std::string& id)>;

// AtualizarContaPainel answers the update; `ler` reads the role's own
// members from the body (before its ok() is checked) and gives the step, or
// nothing.
Response AtualizarContaPainel(
    Handler& h, Request& req, const AtualizacaoConta& a,
    const std::function<PassoConta(httpx::Fields& corpo, const std::string& observacao)>& ler);

}  // namespace admin

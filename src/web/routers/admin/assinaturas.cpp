#include "web/routers/admin/assinaturas.hpp"

#include "database/pool.hpp"
#include "internal/contas/contas.hpp"
#include "internal/utils/log.hpp"
#include "web/routers/admin/corpo.hpp"

namespace admin {

namespace {

template <class F>
auto Tentar(F&& fn) -> decltype(fn()) {
  try {
    return fn();
  } catch (const std::exception& e) {
    return database::ToError(e);
  }
}

std::optional<std::string> Opcional(const pqxx::field& f) {
  if (f.is_null()) return std::nullopt;
  return std::string(f.c_str());
}

}  // namespace

const char* assinaturaInfo::kColunas =
    "v.assinatura_id::text, to_char(v.assinatura_inicia_em, 'DD/MM/YYYY'), "
    "to_char(v.assinatura_expira_em, 'DD/MM/YYYY'), v.status_assinatura::text, v.dias_restantes";

assinaturaInfo assinaturaInfo::FromRow(const pqxx::row& row, int primeira) {
  assinaturaInfo a;
  a.ID = Opcional(row[primeira]);
  if (!a.ID) return a;
  a.IniciaEm = Opcional(row[primeira + 1]);
  a.ExpiraEm = Opcional(row[primeira + 2]);
  a.Status = Opcional(row[primeira + 3]);
  if (!row[primeira + 4].is_null()) a.DiasRestantes = row[primeira + 4].as<std::int32_t>();
  return a;
}

void assinaturaInfo::toMap(nlohmann::json& out) const {
  auto valor = [](const auto& v) -> nlohmann::json {
    if (!v) return nullptr;
    return *v;
  };
  out["assinatura_id"] = valor(ID);
  out["status_assinatura"] = valor(Status);
  out["dias_restantes"] = valor(DiasRestantes);
  out["assinatura_inicia_em"] = valor(IniciaEm);
  out["assinatura_expira_em"] = valor(ExpiraEm);
}

bool ErroDeDado(const utils::Error& e) { return contas::Classificar(e) == contas::Falha::DadoInvalido; }

utils::Result<std::string> InserirAssinaturaUsuario(pqxx::transaction_base& tx, const std::string& usuario_id,
                                                    std::int32_t dias, const std::string& observacao,
                                                    const std::optional<std::string>& ator, const char* tag) {
  auto r = Tentar([&]() -> utils::Result<std::string> {
    auto res = tx.exec_params(
        "INSERT INTO assinaturas_usuarios (usuario_id, inicia_em, expira_em, status, criado_por, observacao) "
        "VALUES ($1, now()::timestamp, now()::timestamp + make_interval(days => $2::int), 'ativo', $3, $4) "
        "RETURNING to_char(expira_em, 'DD/MM/YYYY')",
        usuario_id, dias, ator, observacao);
    return std::string(res[0][0].c_str());
  });
  if (r.ok()) return r;
  utils::Logf("%s insert assinatura error: %s", tag, r.error().message.c_str());
  if (ErroDeDado(r.error())) return Recusa(400, "body inválido");
  return Recusa(500, "erro ao criar assinatura");
}

utils::Status RenovarAssinaturaUsuario(pqxx::transaction_base& tx, const std::string& usuario_id,
                                       std::int32_t dias, const std::string& observacao,
                                       const std::optional<std::string>& ator, const char* tag) {
  auto achada = Tentar([&]() -> utils::Result<std::optional<std::string>> {
    auto r = tx.exec_params(
        "SELECT id::text FROM assinaturas_usuarios WHERE usuario_id = $1 AND status <> 'cancelado' "
        "ORDER BY expira_em DESC LIMIT 1",
        usuario_id);
    if (r.empty()) return std::optional<std::string>();
    return std::optional<std::string>(r[0][0].c_str());
  });
  if (!achada.ok()) {
    utils::Logf("%s insert assinatura error: %s", tag, achada.error().message.c_str());
    return Recusa(500, "erro ao criar assinatura");
  }
  if (!*achada) {
    auto nova = InserirAssinaturaUsuario(tx, usuario_id, dias, observacao, ator, tag);
    if (!nova.ok()) return nova.error();
  } else {
    auto st = Tentar([&]() -> utils::Status {
      tx.exec_params(
          "UPDATE assinaturas_usuarios SET expira_em = GREATEST(expira_em, now()::timestamp) + "
          "make_interval(days => $2::int), renovado_em = now(), status = 'ativo', "
          "criado_por = COALESCE($3, criado_por), observacao = $4 WHERE id = $1",
          **achada, dias, ator, observacao);
      return utils::Status::Ok();
    });
    if (!st.ok()) {
      utils::Logf("%s renovar assinatura error: %s", tag, st.error().message.c_str());
      if (ErroDeDado(st.error())) return Recusa(400, "body inválido");
      return Recusa(500, "erro ao renovar assinatura");
    }
  }
  utils::Logf("%s assinatura renovada id=%s dias=%d", tag, usuario_id.c_str(), dias);
  return utils::Status::Ok();
}

utils::Status CancelarAssinaturasUsuario(pqxx::transaction_base& tx, const std::string& usuario_id,
                                         const std::string& observacao, const char* tag) {
  auto st = Tentar([&]() -> utils::Status {
    tx.exec_params(
        "UPDATE assinaturas_usuarios SET status = 'cancelado', observacao = $2 "
        "WHERE usuario_id = $1 AND status <> 'cancelado'",
        usuario_id, observacao);
    return utils::Status::Ok();
  });
  if (!st.ok()) utils::Logf("%s cancel assinatura error: %s", tag, st.error().message.c_str());
  return st;
}

utils::Status InserirUsuarioConta(pqxx::transaction_base& tx, const std::string& id, const std::string& nome,
                                  const std::string& usuario, const std::string& email,
                                  const std::string& senha_hash, const char* perfil, const char* tag) {
  auto st = Tentar([&]() -> utils::Status {
    std::optional<std::string> mail;
    if (!email.empty()) mail = email;
    tx.exec_params(
        "INSERT INTO usuarios (id, nome, usuario, email, senha_hash, perfil, ativo) "
        "VALUES ($1, $2, $3, $4, $5, $6::perfil_usuario, true)",
        id, nome, usuario, mail, senha_hash, std::string(perfil));
    return utils::Status::Ok();
  });
  if (st.ok()) return st;
  utils::Logf("%s insert usuario error: %s", tag, st.error().message.c_str());
  if (st.error().code == contas::kCodigoConflito) return Recusa(409, "usuário já existe");
  if (ErroDeDado(st.error())) return Recusa(400, "body inválido");
  return st;
}

utils::Status AtualizarUsuarioConta(pqxx::transaction_base& tx, const std::string& id, const char* perfil,
                                    const std::optional<std::string>& nome, const std::optional<bool>& ativo,
                                    const char* tag) {
  if (!nome && !ativo) return utils::Status::Ok();
  auto st = Tentar([&]() -> utils::Status {
    tx.exec_params(
        "UPDATE usuarios SET nome = COALESCE($3, nome), ativo = COALESCE($4, ativo), atualizado_em = now() "
        "WHERE id = $1 AND perfil = $2::perfil_usuario",
        id, std::string(perfil), nome, ativo);
    return utils::Status::Ok();
  });
  if (!st.ok()) {
    utils::Logf("%s update usuarios error: %s", tag, st.error().message.c_str());
    if (ErroDeDado(st.error())) return Recusa(400, "body inválido");
    return st;
  }
  if (ativo && !*ativo) return contas::EncerrarSessoesWeb(tx, id);
  return st;
}

}  // namespace admin

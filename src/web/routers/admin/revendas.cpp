// Resellers: list, read, create, update, soft delete.
#include "database/tx.hpp"
#include "internal/contas/contas.hpp"
#include "internal/creditos/creditos.hpp"
#include "internal/utils/log.hpp"
#include "internal/utils/uuid.hpp"
#include "middleware/password.hpp"
#include "web/routers/admin/assinaturas.hpp"
#include "web/routers/admin/corpo.hpp"
#include "web/routers/admin/handler.hpp"

namespace admin {

namespace {

constexpr const char* kTag = "[admin/revendas]";
constexpr std::int64_t kLimitePadrao = 5000;

std::string SelectRevendas(bool contagens) {
  return std::string(
             "SELECT v.id::text, v.nome, v.usuario, COALESCE(v.email, ''), v.ativo, "
             "to_char(v.criado_em, 'DD/MM/YYYY'), v.saldo_creditos::bigint, v.total_recebido::bigint, "
             "v.total_consumido::bigint, v.limite_credito::bigint, v.dias_bonus, trunc(v.uso_pct)::int, ") +
         assinaturaInfo::kColunas +
         (contagens ? ", v.total_clientes, v.total_representantes" : "") + " FROM v_revendas_saldo v";
}

nlohmann::json RevendaJSON(const pqxx::row& r, bool contagens) {
  nlohmann::json o;
  o["id"] = r[0].c_str();
  o["nome"] = r[1].c_str();
  o["usuario"] = r[2].c_str();
  o["email"] = r[3].c_str();
  bool ativo = r[4].as<bool>();
  o["ativo"] = ativo;
  o["status"] = ativo ? "ativo" : "inativo";
  o["criado_em"] = r[5].c_str();
  auto saldo = r[6].as<std::int64_t>();
  o["saldo_creditos"] = saldo;
  o["creditos"] = saldo;
  o["total_recebido"] = r[7].as<std::int64_t>();
  o["total_consumido"] = r[8].as<std::int64_t>();
  auto limite = r[9].as<std::int64_t>();
  o["limite_credito"] = limite;
  o["limite"] = limite;
  o["diasBonus"] = r[10].as<std::int32_t>();
  o["usoPct"] = r[11].as<std::int32_t>();
  assinaturaInfo::FromRow(r, 12).toMap(o);
  if (contagens) {
    o["clientes"] = r[17].as<std::int64_t>();
    o["reps"] = r[18].as<std::int64_t>();
  }
  return o;
}

}  // namespace

Response Handler::ListRevendas(Request& req) {
  auto rows = db->Run(deadlineFor(req, std::chrono::seconds(6)), [&](pqxx::nontransaction& t) {
    return t.exec(SelectRevendas(true) + " ORDER BY v.criado_em DESC, v.id");
  });
  if (!rows.ok()) {
    utils::Logf("%s list error: %s", kTag, rows.error().message.c_str());
    return writeJSON(500, "erro interno");
  }
  auto out = nlohmann::json::array();
  for (const auto& r : *rows) {
    try {
      out.push_back(RevendaJSON(r, true));
    } catch (const std::exception& e) {
      utils::Logf("%s scan error: %s", kTag, e.what());
    }
  }
  return writeJSONData(out);
}

Response Handler::GetRevenda(Request& req) {
  auto id = pathID(req);
  if (!id) return writeJSON(400, "ID inválido");
  auto obj = db->Run(deadlineFor(req, std::chrono::seconds(4)), [&](pqxx::nontransaction& t) {
    auto r = t.exec_params(SelectRevendas(false) + " WHERE v.id = $1", *id);
    if (r.empty()) throw std::runtime_error("revenda não encontrada");
    return RevendaJSON(r[0], false);
  });
  if (!obj.ok()) return writeJSON(404, "revenda não encontrada");
  (*obj)["id"] = *id;
  return writeJSONData(*obj);
}

Response Handler::CreateRevenda(Request& req) {
  auto corpo = Corpo::Ler(req);
  if (!corpo) return writeJSON(400, "body inválido");
  std::string nome = corpo->Texto("nome").value_or("");
  std::string usuario = corpo->Texto("usuario").value_or("");
  std::string email = corpo->Texto("email").value_or("");
  std::string senha = corpo->Texto("senha").value_or("");
  std::int64_t limite = corpo->Int64("limite_credito").value_or(0);
  std::int32_t dias_bonus = corpo->Int32("dias_bonus").value_or(0);
  std::int32_t duracao = corpo->Int32("duracao_dias").value_or(0);
  std::int64_t creditos = corpo->Int64("creditos_iniciais").value_or(0);
  std::string observacao = corpo->Texto("observacao").value_or("");
  if (!corpo->ok()) return writeJSON(400, "body inválido");
  if (nome.empty() || usuario.empty() || senha.empty()) {
    return writeJSON(400, "nome, usuario e senha são obrigatórios");
  }
  if (senha.size() < contas::kSenhaMinima) return writeJSON(400, "senha precisa ter mínimo 6 caracteres");
  if (duracao < 1) return writeJSON(400, "duracao_dias é obrigatório e deve ser maior que zero");
  if (limite <= 0) limite = kLimitePadrao;

  auto hash = middleware::HashPassword(senha);
  if (!hash.ok()) return writeJSON(500, "erro interno");
  auto id = utils::NewUUID();
  if (!id.ok()) return writeJSON(500, "erro interno");
  auto ator = adminIDFromRequest(req);

  auto expira = database::TxResult(*db, deadlineFor(req, std::chrono::seconds(8)), [&](pqxx::work& w)
                                                                                        -> utils::Result<std::string> {
    auto st = InserirUsuarioConta(w, *id, nome, usuario, email, *hash, "revenda", kTag);
    if (!st.ok()) return st.error();
    try {
      w.exec_params("INSERT INTO revendas (id, limite_credito, dias_bonus) VALUES ($1, $2, $3)", *id, limite,
                    dias_bonus);
    } catch (const std::exception& e) {
      utils::Logf("%s insert revenda error: %s", kTag, e.what());
      return Recusa(500, "erro interno");
    }
    auto exp = InserirAssinaturaUsuario(w, *id, duracao,
                                        observacao.empty() ? "Assinatura criada junto com a revenda" : observacao,
                                        ator, kTag);
    if (!exp.ok()) return exp.error();
    if (creditos > 0) {
      auto b = creditos::BookCreditosIniciaisRevenda(w, *id, creditos, observacao);
      if (!b.ok()) {
        utils::Logf("%s insert creditos_iniciais error: %s", kTag, b.error().message.c_str());
        return Recusa(500, "erro ao lançar créditos iniciais");
      }
    }
    return exp;
  });
  if (!expira.ok()) return Responder(expira.error());
  utils::Logf("%s criada id=%s usuario=%s duracao=%dd expira=%s", kTag, id->c_str(), usuario.c_str(), duracao,
              expira->c_str());
  return writeCreated({{"id", *id},
                       {"message", "revenda criada"},
                       {"expira_em", *expira},
                       {"creditos_iniciais", creditos}});
}

Response Handler::UpdateRevenda(Request& req) {
  auto id = pathID(req);
  if (!id) return writeJSON(400, "ID inválido");
  auto corpo = Corpo::Ler(req);
  if (!corpo) return writeJSON(400, "body inválido");
  auto nome = corpo->Texto("nome");
  auto ativo = corpo->Bool("ativo");
  auto limite = corpo->Int64("limite_credito");
  auto dias_bonus = corpo->Int32("dias_bonus");
  auto ajuste = corpo->Int64("creditos_adicionar");
  auto renovar = corpo->Int32("renovar_dias");
  std::string observacao = corpo->Texto("observacao").value_or("");
  if (!corpo->ok()) return writeJSON(400, "body inválido");
  auto ator = adminIDFromRequest(req);

  auto st = database::TxResult(*db, deadlineFor(req, std::chrono::seconds(8)), [&](pqxx::work& w) -> utils::Status {
    auto viva = contas::ContaViva(w, *id, "revenda");
    if (!viva.ok()) return viva.error();
    if (!*viva) return Recusa(404, "revenda não encontrada");
    auto u = AtualizarUsuarioConta(w, *id, "revenda", nome, ativo, kTag);
    if (!u.ok()) return u;
    if (limite || dias_bonus) {
      try {
        w.exec_params(
            "UPDATE revendas SET limite_credito = COALESCE($2, limite_credito), "
            "dias_bonus = COALESCE($3, dias_bonus) WHERE id = $1",
            *id, limite, dias_bonus);
      } catch (const std::exception& e) {
        utils::Logf("%s update revendas error: %s", kTag, e.what());
        return Recusa(500, "erro interno");
      }
    }
    if (ajuste && *ajuste != 0) {
      auto b = creditos::BookAjusteAdmin(w, *id, *ajuste, observacao);
      if (!b.ok()) {
        utils::Logf("%s ledger error: %s", kTag, b.error().message.c_str());
        return Recusa(500, "erro ao lançar créditos");
      }
    }
    if (renovar && *renovar > 0) {
      auto r = RenovarAssinaturaUsuario(w, *id, *renovar,
                                        observacao.empty() ? "Renovação manual pelo admin" : observacao, ator, kTag);
      if (!r.ok()) return r;
    }
    return utils::Status::Ok();
  });
  if (!st.ok()) return Responder(st.error());
  if (ativo && !*ativo) contas::FecharTuneis(*id);
  return writeJSONData({{"message", "revenda atualizada"}});
}

Response Handler::DeleteRevenda(Request& req) {
  auto id = pathID(req);
  if (!id) return writeJSON(400, "ID inválido");
  auto st = database::TxResult(*db, deadlineFor(req, std::chrono::seconds(4)), [&](pqxx::work& w) -> utils::Status {
    auto feito = contas::ExcluirConta(w, *id, "revenda");
    if (!feito.ok()) return feito.error();
    if (!*feito) return Recusa(404, "revenda não encontrada");
    return CancelarAssinaturasUsuario(w, *id, "Revenda removida pelo admin", kTag);
  });
  if (!st.ok()) return Responder(st.error());
  contas::FecharTuneis(*id);
  utils::Logf("%s soft-delete id=%s", kTag, id->c_str());
  return writeJSONData({{"message", "revenda removida"}});
}

}  // namespace admin

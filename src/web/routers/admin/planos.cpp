// Plans and the administrator's own price for each.
#include "database/tx.hpp"
#include "internal/contas/contas.hpp"
#include "internal/utils/log.hpp"
#include "internal/utils/money.hpp"
#include "internal/utils/uuid.hpp"
#include "web/routers/admin/assinaturas.hpp"
#include "web/routers/admin/corpo.hpp"
#include "web/routers/admin/handler.hpp"

namespace admin {

namespace {

constexpr const char* kTag = "[admin/planos]";
constexpr auto kPrazo = std::chrono::seconds(4);

// The plan members of the creation and update bodies.
struct CorpoPlano {
  std::optional<std::string> nome, tag, descricao;
  std::optional<std::int32_t> maximo_dias, maximo_conexoes, download_mbps, upload_mbps;
  std::optional<bool> protocolo_ssh, protocolo_v2ray, protocolo_udp, destaque, ativo;

  static std::optional<CorpoPlano> Ler(Corpo& c) {
    CorpoPlano p;
    p.nome = c.Texto("nome");
    p.tag = c.Texto("tag");
    p.descricao = c.Texto("descricao");
    p.maximo_dias = c.Int32("maximo_dias");
    p.maximo_conexoes = c.Int32("maximo_conexoes");
    p.download_mbps = c.Int32("download_mbps");
    p.upload_mbps = c.Int32("upload_mbps");
    p.protocolo_ssh = c.Bool("protocolo_ssh");
    p.protocolo_v2ray = c.Bool("protocolo_v2ray");
    p.protocolo_udp = c.Bool("protocolo_udp");
    p.destaque = c.Bool("destaque");
    p.ativo = c.Bool("ativo");
    if (!c.ok()) return std::nullopt;
    return p;
  }
};

nlohmann::json PlanoJSON(const pqxx::row& r) {
  nlohmann::json o;
  o["id"] = r[0].c_str();
  o["nome"] = r[1].c_str();
  if (!r[2].is_null()) o["tag"] = r[2].c_str();
  if (!r[3].is_null()) o["descricao"] = r[3].c_str();
  o["maximo_dias"] = r[4].as<std::int32_t>();
  o["maximo_conexoes"] = r[5].as<std::int32_t>();  // NULL: a scan error, the row is left out
  if (!r[6].is_null()) o["download_mbps"] = r[6].as<std::int32_t>();
  if (!r[7].is_null()) o["upload_mbps"] = r[7].as<std::int32_t>();
  o["protocolo_ssh"] = r[8].as<bool>();
  o["protocolo_v2ray"] = r[9].as<bool>();
  o["protocolo_udp"] = r[10].as<bool>();
  o["destaque"] = r[11].as<bool>();
  o["ativo"] = r[12].as<bool>();
  o["criado_em"] = r[13].c_str();
  auto preco = utils::ParseCents(r[14].c_str());
  if (!preco.ok()) throw std::runtime_error("preco: " + preco.error().message);
  o["preco_brl"] = utils::CentsToJSON(*preco);
  return o;
}

// The oldest live administrator: the owner of the administrator's prices.
const char* kAdminDono =
    "(SELECT id FROM usuarios WHERE perfil = 'admin' AND deletado_em IS NULL ORDER BY criado_em, id LIMIT 1)";

}  // namespace

Response Handler::ListPlanos(Request& req) {
  auto rows = db->Run(deadlineFor(req, kPrazo), [&](pqxx::nontransaction& t) {
    return t.exec(std::string(
                      "SELECT p.id::text, p.nome, p.tag, p.descricao, p.maximo_dias, p.maximo_conexoes, "
                      "p.download_mbps, p.upload_mbps, p.protocolo_ssh, p.protocolo_v2ray, p.protocolo_udp, "
                      "p.destaque, p.ativo, to_char(p.criado_em, 'DD/MM/YYYY'), COALESCE(pp.preco, 0)::text "
                      "FROM planos p LEFT JOIN precos_planos pp ON pp.plano_id = p.id AND pp.ativo "
                      "AND pp.dono_id = ") +
                  kAdminDono + " WHERE p.deletado_em IS NULL ORDER BY p.criado_em, p.id");
  });
  if (!rows.ok()) {
    utils::Logf("%s list error: %s", kTag, rows.error().message.c_str());
    return writeJSON(500, "erro interno");
  }
  auto out = nlohmann::json::array();
  for (const auto& r : *rows) {
    try {
      out.push_back(PlanoJSON(r));
    } catch (const std::exception& e) {
      utils::Logf("%s scan error: %s", kTag, e.what());
    }
  }
  return writeJSONData(out);
}

Response Handler::CreatePlano(Request& req) {
  auto corpo = Corpo::Ler(req);
  if (!corpo) return writeJSON(400, "body inválido");
  auto p = CorpoPlano::Ler(*corpo);
  if (!p) return writeJSON(400, "body inválido");
  if (p->nome.value_or("").empty() || p->maximo_dias.value_or(0) <= 0) {
    return writeJSON(400, "nome e maximo_dias são obrigatórios");
  }
  std::int32_t conexoes = std::max<std::int32_t>(1, p->maximo_conexoes.value_or(0));
  auto id = utils::NewUUID();
  if (!id.ok()) return writeJSON(500, "erro interno");
  auto st = db->Run(deadlineFor(req, kPrazo), [&](pqxx::nontransaction& t) {
    t.exec_params(
        "INSERT INTO planos (id, nome, tag, descricao, maximo_dias, maximo_conexoes, download_mbps, upload_mbps, "
        "protocolo_ssh, protocolo_v2ray, protocolo_udp, destaque, ativo) "
        "VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, true)",
        *id, *p->nome, p->tag, p->descricao, *p->maximo_dias, conexoes, p->download_mbps, p->upload_mbps,
        p->protocolo_ssh.value_or(false), p->protocolo_v2ray.value_or(false), p->protocolo_udp.value_or(false),
        p->destaque.value_or(false));
  });
  if (!st.ok()) {
    utils::Logf("%s insert error: %s", kTag, st.error().message.c_str());
    return writeJSON(409, "plano já existe ou dados inválidos");
  }
  utils::Logf("%s criado id=%s nome=%s", kTag, id->c_str(), p->nome->c_str());
  return writeCreated({{"id", *id}, {"message", "plano criado"}});
}

Response Handler::UpdatePlano(Request& req) {
  auto id = pathID(req);
  if (!id) return writeJSON(400, "ID inválido");
  auto corpo = Corpo::Ler(req);
  if (!corpo) return writeJSON(400, "body inválido");
  auto p = CorpoPlano::Ler(*corpo);
  if (!p) return writeJSON(400, "body inválido");
  if ((p->nome && p->nome->empty()) || (p->maximo_dias && *p->maximo_dias <= 0)) {
    return writeJSON(400, "nome e maximo_dias são obrigatórios");
  }
  if (p->maximo_conexoes && *p->maximo_conexoes < 1) p->maximo_conexoes = 1;
  auto st = db->Run(deadlineFor(req, kPrazo), [&](pqxx::nontransaction& t) {
    t.exec_params(
        "UPDATE planos SET nome = COALESCE($2, nome), tag = COALESCE($3, tag), "
        "descricao = COALESCE($4, descricao), maximo_dias = COALESCE($5, maximo_dias), "
        "maximo_conexoes = COALESCE($6, maximo_conexoes), download_mbps = COALESCE($7, download_mbps), "
        "upload_mbps = COALESCE($8, upload_mbps), protocolo_ssh = COALESCE($9, protocolo_ssh), "
        "protocolo_v2ray = COALESCE($10, protocolo_v2ray), protocolo_udp = COALESCE($11, protocolo_udp), "
        "destaque = COALESCE($12, destaque), ativo = COALESCE($13, ativo), atualizado_em = now() "
        "WHERE id = $1 AND deletado_em IS NULL",
        *id, p->nome, p->tag, p->descricao, p->maximo_dias, p->maximo_conexoes, p->download_mbps, p->upload_mbps,
        p->protocolo_ssh, p->protocolo_v2ray, p->protocolo_udp, p->destaque, p->ativo);
  });
  if (!st.ok()) {
    utils::Logf("%s update error: %s", kTag, st.error().message.c_str());
    if (ErroDeDado(st.error())) return writeJSON(400, "body inválido");
    return writeJSON(500, "erro interno");
  }
  return writeJSONData({{"message", "plano atualizado"}});
}

Response Handler::DeletePlano(Request& req) {
  auto id = pathID(req);
  if (!id) return writeJSON(400, "ID inválido");
  auto st = db->Run(deadlineFor(req, kPrazo), [&](pqxx::nontransaction& t) {
    t.exec_params("UPDATE planos SET deletado_em = now(), ativo = false WHERE id = $1 AND deletado_em IS NULL", *id);
  });
  if (!st.ok()) return writeJSON(500, "erro interno");
  return writeJSONData({{"message", "plano removido"}});
}

Response Handler::SetPrecoPlano(Request& req) {
  auto id = pathID(req);
  if (!id) return writeJSON(400, "ID inválido");
  auto corpo = Corpo::Ler(req);
  if (!corpo) return writeJSON(400, "body inválido");
  std::int64_t preco = corpo->Centavos("preco").value_or(0);
  if (!corpo->ok()) return writeJSON(400, "body inválido");
  if (preco < 0) return writeJSON(400, "preço não pode ser negativo");
  const auto prazo = deadlineFor(req, kPrazo);

  auto dono = db->Run(prazo, [&](pqxx::nontransaction& t) { return contas::AdminMaisAntigo(t); });
  if (!dono.ok() || !dono->ok()) {
    utils::Logf("%s set_preco: admin não encontrado: %s", kTag,
                (dono.ok() ? dono->error() : dono.error()).message.c_str());
    return writeJSON(500, "erro interno");
  }
  const std::string dono_id = **dono;
  auto existe = db->Run(prazo, [&](pqxx::nontransaction& t) {
    return !t.exec_params("SELECT 1 FROM planos WHERE id = $1 AND deletado_em IS NULL", *id).empty();
  });
  if (!existe.ok() || !*existe) return writeJSON(404, "plano não encontrado");
  auto st = db->Run(prazo, [&](pqxx::nontransaction& t) {
    t.exec_params(
        "INSERT INTO precos_planos (plano_id, dono_id, preco) VALUES ($1, $2, $3::numeric) "
        "ON CONFLICT (plano_id, dono_id) DO UPDATE SET preco = EXCLUDED.preco, atualizado_em = now()",
        *id, dono_id, utils::CentsText(preco));
  });
  if (!st.ok()) {
    utils::Logf("%s set_preco error: %s", kTag, st.error().message.c_str());
    return writeJSON(500, "erro interno");
  }
  utils::Logf("%s preco definido plano=%s dono=%s preco=%s", kTag, id->c_str(), dono_id.c_str(),
              utils::CentsText(preco).c_str());
  return writeJSONData({{"message", "preço definido"}, {"plano_id", *id}, {"preco", utils::CentsToJSON(preco)}});
}

}  // namespace admin

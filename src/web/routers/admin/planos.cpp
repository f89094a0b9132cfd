// Plans and the administrator's own price for each.
#include "internal/catalogo/catalogo.hpp"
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

std::optional<catalogo::DadosPlano> LerPlano(Corpo& c) {
  catalogo::DadosPlano p;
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

nlohmann::json PlanoJSON(const catalogo::Plano& p) {
  nlohmann::json o = {
      {"id", p.id},
      {"nome", p.nome},
      {"maximo_dias", p.maximo_dias},
      {"maximo_conexoes", p.maximo_conexoes},
      {"protocolo_ssh", p.protocolo_ssh},
      {"protocolo_v2ray", p.protocolo_v2ray},
      {"protocolo_udp", p.protocolo_udp},
      {"destaque", p.destaque},
      {"ativo", p.ativo},
      {"criado_em", p.criado_em},
      {"preco_brl", utils::CentsToJSON(p.preco_centavos)},
  };
  if (p.tag) o["tag"] = *p.tag;
  if (p.descricao) o["descricao"] = *p.descricao;
  if (p.download_mbps) o["download_mbps"] = *p.download_mbps;
  if (p.upload_mbps) o["upload_mbps"] = *p.upload_mbps;
  return o;
}

}  // namespace

Response Handler::ListPlanos(Request& req) {
  auto ruim = [](const std::string& e) { utils::Logf("%s scan error: %s", kTag, e.c_str()); };
  auto planos = Sozinho(*db, deadlineFor(req, kPrazo),
                        [&](pqxx::nontransaction& t) { return catalogo::ListarPlanos(t, ruim); });
  if (!planos.ok()) {
    utils::Logf("%s list error: %s", kTag, planos.error().message.c_str());
    return writeJSON(500, "erro interno");
  }
  auto out = nlohmann::json::array();
  for (const auto& p : *planos) out.push_back(PlanoJSON(p));
  return writeJSONData(out);
}

Response Handler::CreatePlano(Request& req) {
  auto corpo = Corpo::Ler(req);
  if (!corpo) return writeJSON(400, "body inválido");
  auto p = LerPlano(*corpo);
  if (!p) return writeJSON(400, "body inválido");
  if (p->nome.value_or("").empty() || p->maximo_dias.value_or(0) <= 0) {
    return writeJSON(400, "nome e maximo_dias são obrigatórios");
  }
  p->maximo_conexoes = std::max<std::int32_t>(1, p->maximo_conexoes.value_or(0));
  auto id = utils::NewUUID();
  if (!id.ok()) return writeJSON(500, "erro interno");
  auto st = Sozinho(*db, deadlineFor(req, kPrazo),
                    [&](pqxx::nontransaction& t) { return catalogo::CriarPlano(t, *id, *p); });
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
  auto p = LerPlano(*corpo);
  if (!p) return writeJSON(400, "body inválido");
  if ((p->nome && p->nome->empty()) || (p->maximo_dias && *p->maximo_dias <= 0)) {
    return writeJSON(400, "nome e maximo_dias são obrigatórios");
  }
  if (p->maximo_conexoes && *p->maximo_conexoes < 1) p->maximo_conexoes = 1;
  auto st = Sozinho(*db, deadlineFor(req, kPrazo),
                    [&](pqxx::nontransaction& t) { return catalogo::AtualizarPlano(t, *id, *p); });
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
  auto st = Sozinho(*db, deadlineFor(req, kPrazo),
                    [&](pqxx::nontransaction& t) { return catalogo::ExcluirPlano(t, *id); });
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

  auto dono = Sozinho(*db, prazo, [&](pqxx::nontransaction& t) { return contas::AdminMaisAntigo(t); });
  if (!dono.ok()) {
    utils::Logf("%s set_preco: admin não encontrado: %s", kTag, dono.error().message.c_str());
    return writeJSON(500, "erro interno");
  }
  auto vivo = Sozinho(*db, prazo, [&](pqxx::nontransaction& t) { return catalogo::PlanoVivo(t, *id); });
  if (!vivo.ok() || !*vivo) return writeJSON(404, "plano não encontrado");
  auto st = Sozinho(*db, prazo, [&](pqxx::nontransaction& t) { return catalogo::DefinirPreco(t, *id, *dono, preco); });
  if (!st.ok()) {
    utils::Logf("%s set_preco error: %s", kTag, st.error().message.c_str());
    return writeJSON(500, "erro interno");
  }
  utils::Logf("%s preco definido plano=%s dono=%s preco=%s", kTag, id->c_str(), dono->c_str(),
              utils::CentsText(preco).c_str());
  return writeJSONData({{"message", "preço definido"}, {"plano_id", *id}, {"preco", utils::CentsToJSON(preco)}});
}

}  // namespace admin

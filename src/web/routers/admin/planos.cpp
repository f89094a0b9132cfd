// Plans and the administrator's own price for each.
#include "database/tx.hpp"
#include "internal/catalogo/catalogo.hpp"
#include "internal/contas/contas.hpp"
#include "internal/httpx/body.hpp"
#include "internal/utils/log.hpp"
#include "internal/utils/money.hpp"
#include "internal/utils/uuid.hpp"
#include "web/routers/admin/assinaturas.hpp"
#include "web/routers/admin/handler.hpp"

namespace admin {

namespace {

constexpr const char* kTag = "[admin/planos]";
// The time budget given to deadlineFor by the handlers here; SetPrecoPlano applies it once to its
// three database calls.
constexpr auto kPrazo = std::chrono::seconds(4);

// Reads the fields common to creation and update, leaving absent ones as empty optionals. Ranges
// are not checked here because the callers differ: CreatePlano requires a name and maximo_dias,
// while UpdatePlano only refuses bad values that were sent. The price is not among these fields;
// SetPrecoPlano handles it.
std::optional<catalogo::DadosPlano> LerPlano(httpx::Fields& c) {
  catalogo::DadosPlano p;
  p.nome = c.Text("nome");
  p.tag = c.Text("tag");
  p.descricao = c.Text("descricao");
  p.maximo_dias = c.Int32("maximo_dias");
  p.maximo_conexoes = c.Int32("maximo_conexoes");
  p.download_mbps = c.Int32("download_mbps");
  p.upload_mbps = c.Int32("upload_mbps");
  p.protocolo_ssh = c.Bool("protocolo_ssh");
  p.protocolo_v2ray = c.Bool("protocolo_v2ray");
  p.protocolo_udp = c.Bool("protocolo_udp");
  p.destaque = c.Bool("destaque");
  p.ativo = c.Bool("ativo");
  if (!c.ok() || c.bad_amount()) return std::nullopt;
  return p;
}

// tag, descricao and the two speed limits are omitted when unset, so a client must treat a missing
// key as "no value" and not expect null or 0.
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
  auto planos = database::RunResult(*db, deadlineFor(req, kPrazo),
                        [&](pqxx::nontransaction& t) { return catalogo::ListarPlanos(t, ruim); });
  if (!planos.ok()) {
    utils::Logf("%s list error: %s", kTag, planos.error().message.c_str());
    return httpx::Fail(req, utils::Error::Internal("erro interno"));
  }
  auto out = nlohmann::json::array();
  for (const auto& p : *planos) out.push_back(PlanoJSON(p));
  return writeJSONData(out);
}

// Validates, fills in the connection default, then inserts under an id made here.
Response Handler::CreatePlano(Request& req) {
  auto corpo = httpx::Fields::Read(req);
  if (!corpo) return httpx::Fail(req, utils::Error::Invalid("body inválido"));
  auto p = LerPlano(*corpo);
  if (!p) return httpx::Fail(req, utils::Error::Invalid("body inválido"));
  // Absent and invalid values fall together: no name, an empty name, no maximo_dias, 0 and -5 all
  // end in this refusal.
  if (p->nome.value_or("").empty() || p->maximo_dias.value_or(0) <= 0) {
    return httpx::Fail(req, utils::Error::Invalid("nome e maximo_dias são obrigatórios"));
  }
  // Raises the connection count to at least 1: absent gives max(1, 0) = 1, -3 gives 1 and 5 stays
  // 5. It has to come before the insert, which reads the changed p.
  p->maximo_conexoes = std::max<std::int32_t>(1, p->maximo_conexoes.value_or(0));
  auto id = utils::NewUUID();
  if (!id.ok()) return httpx::Fail(req, utils::Error::Internal("erro interno"));
  auto st = database::RunResult(*db, deadlineFor(req, kPrazo),
                    [&](pqxx::nontransaction& t) { return catalogo::CriarPlano(t, *id, *p); });
  if (!st.ok()) {
    utils::Logf("%s insert error: %s", kTag, st.error().message.c_str());
    // Every insert failure gets this one answer, whatever its cause; the log line above is where
    // the real one can be found.
    return httpx::Fail(req, utils::Error::Conflict("plano já existe ou dados inválidos"));
  }
  utils::Logf("%s criado id=%s nome=%s", kTag, id->c_str(), p->nome->c_str());
  return writeCreated({{"id", *id}, {"message", "plano criado"}});
}

// A partial update, with the rules of creation applied only to the values that were sent.
Response Handler::UpdatePlano(Request& req) {
  auto id = pathID(req);
  if (!id) return httpx::Fail(req, utils::Error::Invalid("ID inválido"));
  auto corpo = httpx::Fields::Read(req);
  if (!corpo) return httpx::Fail(req, utils::Error::Invalid("body inválido"));
  auto p = LerPlano(*corpo);
  if (!p) return httpx::Fail(req, utils::Error::Invalid("body inválido"));
  // Each optional is tested for presence before its value, so leaving a field out is accepted
  // while an empty name or maximo_dias 0 is refused.
  if ((p->nome && p->nome->empty()) || (p->maximo_dias && *p->maximo_dias <= 0)) {
    return httpx::Fail(req, utils::Error::Invalid("nome e maximo_dias são obrigatórios"));
  }
  // A sent 0 or negative count becomes 1, as in CreatePlano. An absent one stays absent: using
  // value_or here would change the count on every update that does not mention it.
  if (p->maximo_conexoes && *p->maximo_conexoes < 1) p->maximo_conexoes = 1;
  auto st = database::RunResult(*db, deadlineFor(req, kPrazo),
                    [&](pqxx::nontransaction& t) { return catalogo::AtualizarPlano(t, *id, *p); });
  if (!st.ok()) {
    utils::Logf("%s update error: %s", kTag, st.error().message.c_str());
    if (ErroDeDado(st.error())) return httpx::Fail(req, utils::Error::Invalid("body inválido"));
    return httpx::Fail(req, utils::Error::Internal("erro interno"));
  }
  return writeJSONData({{"message", "plano atualizado"}});
}

Response Handler::DeletePlano(Request& req) {
  auto id = pathID(req);
  if (!id) return httpx::Fail(req, utils::Error::Invalid("ID inválido"));
  auto st = database::RunResult(*db, deadlineFor(req, kPrazo),
                    [&](pqxx::nontransaction& t) { return catalogo::ExcluirPlano(t, *id); });
  if (!st.ok()) return httpx::Fail(req, utils::Error::Internal("erro interno"));
  return writeJSONData({{"message", "plano removido"}});
}

// Works in three steps, each needing the previous one: find the owner the price belongs to, check
// that the plan exists, then store the price. Each step is its own RunResult call, so they do not
// share one transaction.
Response Handler::SetPrecoPlano(Request& req) {
  auto id = pathID(req);
  if (!id) return httpx::Fail(req, utils::Error::Invalid("ID inválido"));
  auto corpo = httpx::Fields::Read(req);
  if (!corpo) return httpx::Fail(req, utils::Error::Invalid("body inválido"));
  // The amount is read before the body's state is tested, because a bad amount shows only after
  // the read. An absent preco counts as 0.
  std::int64_t preco = corpo->Cents("preco").value_or(0);
  if (!corpo->ok() || corpo->bad_amount()) return httpx::Fail(req, utils::Error::Invalid("body inválido"));
  // Zero is accepted as a price; only negative amounts are refused.
  if (preco < 0) return httpx::Fail(req, utils::Error::Invalid("preço não pode ser negativo"));
  // Worked out once and passed to all three calls, instead of giving each a new kPrazo.
  const auto prazo = deadlineFor(req, kPrazo);

  // The owner comes from AdminMaisAntigo and not from the request, so the price is stored under
  // the same account whichever administrator sends it.
  auto dono = database::RunResult(*db, prazo, [&](pqxx::nontransaction& t) { return contas::AdminMaisAntigo(t); });
  if (!dono.ok()) {
    utils::Logf("%s set_preco: admin não encontrado: %s", kTag, dono.error().message.c_str());
    return httpx::Fail(req, utils::Error::Internal("erro interno"));
  }
  // Checked before writing so that an unknown plan is answered as not found. A failed lookup gets
  // that answer as well.
  auto vivo = database::RunResult(*db, prazo, [&](pqxx::nontransaction& t) { return catalogo::PlanoVivo(t, *id); });
  if (!vivo.ok() || !*vivo) return httpx::Fail(req, utils::Error::NotFound("plano não encontrado"));
  auto st = database::RunResult(*db, prazo,
                                [&](pqxx::nontransaction& t) { return catalogo::DefinirPreco(t, *id, *dono, preco); });
  if (!st.ok()) {
    utils::Logf("%s set_preco error: %s", kTag, st.error().message.c_str());
    return httpx::Fail(req, utils::Error::Internal("erro interno"));
  }
  utils::Logf("%s preco definido plano=%s dono=%s preco=%s", kTag, id->c_str(), dono->c_str(),
              utils::CentsText(preco).c_str());
  // Returns the price as parsed into cents, so the client can see which amount was understood.
  return writeJSONData({{"message", "preço definido"}, {"plano_id", *id}, {"preco", utils::CentsToJSON(preco)}});
}

}  // namespace admin

// Credit packages, the resellers' top-up orders and the store's package
// orders.
#include "database/tx.hpp"
#include "internal/creditos/creditos.hpp"
#include "internal/utils/log.hpp"
#include "internal/utils/money.hpp"
#include "internal/utils/uuid.hpp"
#include "web/routers/admin/assinaturas.hpp"
#include "web/routers/admin/corpo.hpp"
#include "web/routers/admin/handler.hpp"

namespace admin {

namespace {

constexpr const char* kTagPacotes = "[admin/pacotes]";
constexpr const char* kTagPedidos = "[admin/pedidos]";
constexpr const char* kTagPublicos = "[admin/pedidos-publicos]";

// An amount column (NUMERIC read as text) as a JSON number.
nlohmann::json Valor(const pqxx::field& f) {
  auto c = utils::ParseCents(f.c_str());
  if (!c.ok()) throw std::runtime_error(std::string("valor: ") + f.c_str());
  return utils::CentsToJSON(*c);
}

struct CorpoPacote {
  std::optional<std::string> nome, descricao, slug, badge, periodo;
  std::optional<std::int64_t> creditos;  // whole credits
  std::optional<std::int64_t> preco;     // cents
  std::optional<bool> destaque, ativo;
  std::optional<std::int32_t> ordem;
  std::optional<std::vector<std::string>> features;

  static std::optional<CorpoPacote> Ler(Corpo& c) {
    CorpoPacote p;
    p.nome = c.Texto("nome");
    p.descricao = c.Texto("descricao");
    p.slug = c.Texto("slug");
    p.badge = c.Texto("badge");
    p.periodo = c.Texto("periodo");
    p.creditos = c.Int64("creditos");
    p.preco = c.Centavos("preco_brl");
    p.destaque = c.Bool("destaque");
    p.ativo = c.Bool("ativo");
    p.ordem = c.Int32("ordem");
    p.features = c.Textos("features");
    if (!c.ok()) return std::nullopt;
    return p;
  }

  // The checks shared by creation and update (present values only).
  std::optional<std::string> Recusa() const {
    if (creditos && *creditos <= 0) return "creditos deve ser maior que zero";
    if (preco && *preco <= 0) return "preco_brl deve ser maior que zero";
    return std::nullopt;
  }
};

std::optional<std::string> FeaturesJSON(const std::optional<std::vector<std::string>>& f) {
  if (!f) return std::nullopt;
  return nlohmann::json(*f).dump();
}

std::optional<std::string> PrecoTexto(const std::optional<std::int64_t>& c) {
  if (!c) return std::nullopt;
  return utils::CentsText(*c);
}

nlohmann::json PacoteJSON(const pqxx::row& r) {
  nlohmann::json o;
  o["id"] = r[0].c_str();
  o["nome"] = r[1].c_str();
  if (!r[2].is_null()) o["descricao"] = r[2].c_str();
  if (!r[3].is_null()) o["slug"] = r[3].c_str();
  if (!r[4].is_null()) o["badge"] = r[4].c_str();
  if (!r[5].is_null()) o["periodo"] = r[5].c_str();
  o["features"] = r[6].is_null() ? nlohmann::json(nullptr) : nlohmann::json::parse(r[6].c_str());
  o["creditos"] = Valor(r[7]);
  o["preco_brl"] = Valor(r[8]);
  o["destaque"] = r[9].as<bool>();
  o["ativo"] = r[10].as<bool>();
  o["ordem"] = r[11].as<std::int32_t>();
  o["criado_em"] = r[12].c_str();
  return o;
}

// Whole credits from a NUMERIC text ("50", "50.00"); none for a fraction.
std::optional<std::int64_t> CreditosInteiros(const std::string& texto) {
  auto c = utils::ParseCents(texto);
  if (!c.ok() || *c % 100 != 0) return std::nullopt;
  return *c / 100;
}

}  // namespace

Response Handler::ListPacotes(Request& req) {
  auto rows = db->Run(deadlineFor(req, std::chrono::seconds(4)), [&](pqxx::nontransaction& t) {
    return t.exec(
        "SELECT id::text, nome, descricao, slug, badge, periodo, features::text, creditos::text, preco_brl::text, "
        "destaque, ativo, ordem, to_char(criado_em, 'DD/MM/YYYY') FROM pacotes_credito ORDER BY ordem, criado_em, id");
  });
  if (!rows.ok()) {
    utils::Logf("%s list error: %s", kTagPacotes, rows.error().message.c_str());
    return writeJSON(500, "erro interno");
  }
  auto out = nlohmann::json::array();
  for (const auto& r : *rows) {
    try {
      out.push_back(PacoteJSON(r));
    } catch (const std::exception& e) {
      utils::Logf("%s scan error: %s", kTagPacotes, e.what());
    }
  }
  return writeJSONData(out);
}

Response Handler::CreatePacote(Request& req) {
  auto corpo = Corpo::Ler(req);
  if (!corpo) return writeJSON(400, "body inválido");
  auto p = CorpoPacote::Ler(*corpo);
  if (!p) return writeJSON(400, "body inválido");
  if (p->nome.value_or("").empty()) return writeJSON(400, "nome é obrigatório");
  if (p->creditos.value_or(0) <= 0) return writeJSON(400, "creditos deve ser maior que zero");
  if (p->preco.value_or(0) <= 0) return writeJSON(400, "preco_brl deve ser maior que zero");
  if (!p->features) p->features.emplace();
  auto id = utils::NewUUID();
  if (!id.ok()) return writeJSON(500, "erro interno");
  auto st = db->Run(deadlineFor(req, std::chrono::seconds(4)), [&](pqxx::nontransaction& t) {
    t.exec_params(
        "INSERT INTO pacotes_credito (id, nome, descricao, slug, badge, periodo, features, creditos, preco_brl, "
        "destaque, ativo, ordem) VALUES ($1, $2, $3, $4, $5, $6, $7::jsonb, $8, $9::numeric, $10, $11, $12)",
        *id, *p->nome, p->descricao, p->slug, p->badge, p->periodo, *FeaturesJSON(p->features), *p->creditos,
        *PrecoTexto(p->preco), p->destaque.value_or(false), p->ativo.value_or(false), p->ordem.value_or(0));
  });
  if (!st.ok()) {
    utils::Logf("%s insert error: %s", kTagPacotes, st.error().message.c_str());
    if (ErroDeDado(st.error())) return writeJSON(400, "body inválido");
    return writeJSON(500, "erro ao criar pacote");
  }
  utils::Logf("%s criado id=%s nome=%s", kTagPacotes, id->c_str(), p->nome->c_str());
  return writeCreated({{"id", *id}, {"message", "pacote criado"}});
}

Response Handler::UpdatePacote(Request& req) {
  auto id = pathID(req);
  if (!id) return writeJSON(400, "ID inválido");
  auto corpo = Corpo::Ler(req);
  if (!corpo) return writeJSON(400, "body inválido");
  auto p = CorpoPacote::Ler(*corpo);
  if (!p) return writeJSON(400, "body inválido");
  if (auto recusa = p->Recusa()) return writeJSON(400, *recusa);
  auto st = db->Run(deadlineFor(req, std::chrono::seconds(4)), [&](pqxx::nontransaction& t) {
    t.exec_params(
        "UPDATE pacotes_credito SET nome = COALESCE($2, nome), descricao = COALESCE($3, descricao), "
        "slug = COALESCE($4, slug), badge = COALESCE($5, badge), periodo = COALESCE($6, periodo), "
        "features = COALESCE($7::jsonb, features), creditos = COALESCE($8, creditos), "
        "preco_brl = COALESCE($9::numeric, preco_brl), destaque = COALESCE($10, destaque), "
        "ativo = COALESCE($11, ativo), ordem = COALESCE($12, ordem) WHERE id = $1",
        *id, p->nome, p->descricao, p->slug, p->badge, p->periodo, FeaturesJSON(p->features), p->creditos,
        PrecoTexto(p->preco), p->destaque, p->ativo, p->ordem);
  });
  if (!st.ok()) {
    utils::Logf("%s update error: %s", kTagPacotes, st.error().message.c_str());
    if (ErroDeDado(st.error())) return writeJSON(400, "body inválido");
    return writeJSON(500, "erro interno");
  }
  return writeJSONData({{"message", "pacote atualizado"}});
}

Response Handler::DeletePacote(Request& req) {
  auto id = pathID(req);
  if (!id) return writeJSON(400, "ID inválido");
  auto st = db->Run(deadlineFor(req, std::chrono::seconds(4)), [&](pqxx::nontransaction& t) {
    t.exec_params("DELETE FROM pacotes_credito WHERE id = $1", *id);
  });
  if (!st.ok()) {
    utils::Logf("%s delete error: %s", kTagPacotes, st.error().message.c_str());
    return writeJSON(500, "erro interno");
  }
  return writeJSONData({{"message", "pacote removido"}});
}

Response Handler::ListPedidos(Request& req) {
  auto rows = db->Run(deadlineFor(req, std::chrono::seconds(6)), [&](pqxx::nontransaction& t) {
    return t.exec(
        "SELECT pr.id::text, u.usuario, pr.creditos::text, pr.valor_brl::text, pr.status::text, "
        "to_char(pr.criado_em, 'DD/MM/YYYY HH24:MI'), COALESCE(to_char(pr.aprovado_em, 'DD/MM/YYYY HH24:MI'), '') "
        "FROM pedidos_recarga pr JOIN usuarios u ON u.id = pr.usuario_id "
        "ORDER BY pr.criado_em DESC, pr.id LIMIT 100");
  });
  if (!rows.ok()) {
    utils::Logf("%s list error: %s", kTagPedidos, rows.error().message.c_str());
    return writeJSON(500, "erro interno");
  }
  auto out = nlohmann::json::array();
  for (const auto& r : *rows) {
    try {
      out.push_back({{"id", r[0].c_str()},
                     {"revenda", r[1].c_str()},
                     {"creditos", Valor(r[2])},
                     {"valor_brl", Valor(r[3])},
                     {"status", r[4].c_str()},
                     {"criado_em", r[5].c_str()},
                     {"aprovado_em", r[6].c_str()}});
    } catch (const std::exception&) {
      // an unreadable row is skipped
    }
  }
  return writeJSONData(out);
}

Response Handler::AprovarPedido(Request& req) {
  auto id = pathID(req);
  if (!id) return writeJSON(400, "ID inválido");
  struct Aprovado {
    std::string usuario_id;
    std::int64_t creditos = 0;
  };
  auto feito = database::TxResult(*db, deadlineFor(req, std::chrono::seconds(8)),
                                  [&](pqxx::work& w) -> utils::Result<Aprovado> {
    Aprovado a;
    std::string texto;
    try {
      auto r = w.exec_params(
          "SELECT usuario_id::text, creditos::text FROM pedidos_recarga WHERE id = $1 AND status = 'pendente' "
          "FOR UPDATE",
          *id);
      if (r.empty()) return Recusa(404, "pedido não encontrado ou já processado");
      a.usuario_id = r[0][0].c_str();
      texto = r[0][1].c_str();
    } catch (const std::exception&) {
      return Recusa(404, "pedido não encontrado ou já processado");
    }
    auto creditos = CreditosInteiros(texto);
    if (!creditos) {
      utils::Logf("%s transacao error: créditos não inteiros (%s) no pedido %s", kTagPedidos, texto.c_str(),
                  id->c_str());
      return Recusa(500, "erro interno");
    }
    a.creditos = *creditos;
    auto b = creditos::BookRecargaAprovada(w, a.usuario_id, *id, a.creditos);
    if (!b.ok()) {
      utils::Logf("%s transacao error: %s", kTagPedidos, b.error().message.c_str());
      return Recusa(500, "erro interno");
    }
    w.exec_params("UPDATE pedidos_recarga SET status = 'pago', aprovado_em = now() WHERE id = $1", *id);
    return a;
  });
  if (!feito.ok()) return Responder(feito.error());
  utils::Logf("%s aprovado id=%s usuario=%s creditos=%lld.00", kTagPedidos, id->c_str(), feito->usuario_id.c_str(),
              static_cast<long long>(feito->creditos));
  return writeJSONData({{"message", "pedido aprovado"}, {"creditos_adicionados", feito->creditos}});
}

Response Handler::CancelarPedido(Request& req) {
  auto id = pathID(req);
  if (!id) return writeJSON(400, "ID inválido");
  auto n = db->Run(deadlineFor(req, std::chrono::seconds(4)), [&](pqxx::nontransaction& t) {
    return t
        .exec_params(
            "UPDATE pedidos_recarga SET status = 'cancelado', cancelado_em = now() WHERE id = $1 AND status = 'pendente'",
            *id)
        .affected_rows();
  });
  if (!n.ok() || *n == 0) return writeJSON(404, "pedido não encontrado ou já processado");
  utils::Logf("%s cancelado id=%s", kTagPedidos, id->c_str());
  return writeJSONData({{"message", "pedido cancelado"}});
}

Response Handler::ListPedidosPublicos(Request& req) {
  auto rows = db->Run(deadlineFor(req, std::chrono::seconds(6)), [&](pqxx::nontransaction& t) {
    return t.exec(
        "SELECT pp.id::text, pp.contato_email, pc.nome, pp.valor_brl::text, pp.status::text, "
        "to_char(pp.criado_em, 'DD/MM/YYYY HH24:MI') FROM pedidos_publicos pp "
        "JOIN pacotes_credito pc ON pc.id = pp.pacote_id ORDER BY pp.criado_em DESC, pp.id LIMIT 100");
  });
  if (!rows.ok()) {
    utils::Logf("%s list error: %s", kTagPublicos, rows.error().message.c_str());
    return writeJSON(500, "erro interno");
  }
  auto out = nlohmann::json::array();
  for (const auto& r : *rows) {
    try {
      out.push_back({{"id", r[0].c_str()},
                     {"contato_email", r[1].c_str()},
                     {"pacote", r[2].c_str()},
                     {"valor_brl", Valor(r[3])},
                     {"status", r[4].c_str()},
                     {"criado_em", r[5].c_str()}});
    } catch (const std::exception&) {
      // an unreadable row is skipped
    }
  }
  return writeJSONData(out);
}

Response Handler::GetPedidoPublico(Request& req) {
  auto id = pathID(req);
  if (!id) return writeJSON(400, "ID inválido");
  auto obj = db->Run(deadlineFor(req, std::chrono::seconds(4)), [&](pqxx::nontransaction& t) {
    auto r = t.exec_params(
        "SELECT pp.id::text, pp.contato_email, pc.nome, pp.valor_brl::text, pp.status::text, "
        "to_char(pp.criado_em, 'DD/MM/YYYY HH24:MI'), pp.dono_id::text FROM pedidos_publicos pp "
        "JOIN pacotes_credito pc ON pc.id = pp.pacote_id WHERE pp.id = $1",
        *id);
    if (r.empty()) throw std::runtime_error("pedido não encontrado");
    nlohmann::json o = {{"id", r[0][0].c_str()},        {"contato_email", r[0][1].c_str()},
                        {"pacote", r[0][2].c_str()},    {"valor_brl", Valor(r[0][3])},
                        {"status", r[0][4].c_str()},    {"criado_em", r[0][5].c_str()}};
    if (!r[0][6].is_null()) o["dono_id"] = r[0][6].c_str();
    return o;
  });
  if (!obj.ok()) return writeJSON(404, "pedido não encontrado");
  return writeJSONData(*obj);
}

}  // namespace admin

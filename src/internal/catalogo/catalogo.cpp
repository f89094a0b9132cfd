/*
 * Reads and writes plans, owners' prices, credit packages and orders as SQL in the caller's
 * transaction, with no state of its own outside the database. The work runs inside Tentar, which
 * turns a failure into the returned error. List results mostly go through LerLinhas with a row
 * reader that throws on a bad row, so one bad row does not cost the whole list. The readers take
 * columns by position, so a SELECT list and its reader must change together. Money leaves NUMERIC
 * columns as text and becomes integer cents before other code sees it.
 */
#include "internal/catalogo/catalogo.hpp"

#include <nlohmann/json.hpp>

#include "database/pool.hpp"
#include "internal/contas/contas.hpp"
#include "internal/contas/tentar.hpp"
#include "internal/creditos/creditos.hpp"
#include "internal/utils/money.hpp"

namespace catalogo {

namespace {

using contas::LerLinhas;
using contas::Opcional;
using contas::Tentar;

// Reading NULL with as<std::int32_t>() throws, so a column where NULL has a meaning is read
// through here and stays distinct from 0.
std::optional<std::int32_t> Int32(const pqxx::field& f) {
  if (f.is_null()) return std::nullopt;
  return f.as<std::int32_t>();
}

// NUMERIC text to cents; a value with more than two decimals cannot be read.
std::int64_t Centavos(const pqxx::field& f) {
  auto c = utils::ParseCents(f.c_str());
  // Throwing lets the caller choose the outcome: under LerLinhas only this row is left out, while
  // a single-row lookup fails as a whole through Tentar.
  if (!c.ok()) throw std::runtime_error(std::string("valor ilegível: ") + f.c_str());
  return *c;
}

// An absent amount must stay absent: it reaches SQL as NULL, and COALESCE in the update then keeps
// the stored price. 1250 cents become the text 12.50.
std::optional<std::string> CentavosTexto(const std::optional<std::int64_t>& c) {
  if (!c) return std::nullopt;
  return utils::CentsText(*c);
}

// Absent and empty differ. Without a value there is no text and an update keeps the stored list;
// an empty vector gives [] and clears it.
std::optional<std::string> FeaturesJSON(const std::optional<std::vector<std::string>>& f) {
  if (!f) return std::nullopt;
  // Parentheses matter here: brace initialization can wrap the array in a second array. dump()
  // throws on text that is not valid UTF-8.
  return nlohmann::json(*f).dump();
}



}  // namespace

// ------------------------------------------------------------------- plans

utils::Result<std::vector<Plano>> ListarPlanos(pqxx::transaction_base& tx, const Ruim& ruim) {
  // The administrator's prices belong to the oldest live administrator.
  auto admin = contas::AdminMaisAntigo(tx);
  // Stays empty when there is no live administrator. $1 is then NULL, the comparison with dono_id
  // matches no price, and the plans are still listed, at price 0.
  std::optional<std::string> dono;
  if (admin.ok()) {
    dono = *admin;
  } else if (admin.error().code != contas::kCodigoSemAdmin) {
    // Only the missing administrator is tolerated. After a failed query the transaction would
    // refuse the next statement anyway.
    return admin.error();
  }
  return Tentar([&]() -> utils::Result<std::vector<Plano>> {
    // The owner and active tests belong to the join; in WHERE they would drop the plans that have
    // no price. The pair (plano_id, dono_id) is unique, as the upsert in DefinirPreco requires, so
    // the join cannot repeat a plan.
    auto r = tx.exec_params(std::string(
                         "SELECT p.id::text, p.nome, p.tag, p.descricao, p.maximo_dias, p.maximo_conexoes, "
                         "p.download_mbps, p.upload_mbps, p.protocolo_ssh, p.protocolo_v2ray, p.protocolo_udp, "
                         "p.destaque, p.ativo, to_char(p.criado_em, 'DD/MM/YYYY'), COALESCE(pp.preco, 0)::text "
                         "FROM planos p LEFT JOIN precos_planos pp ON pp.plano_id = p.id AND pp.ativo "
                         "AND pp.dono_id = $1 WHERE p.deletado_em IS NULL ORDER BY p.criado_em, p.id"),
                            dono);
    return LerLinhas<Plano>(
        r,
        [](const pqxx::row& row) {
          Plano p;
          p.id = row[0].c_str();
          p.nome = row[1].c_str();
          p.tag = Opcional(row[2]);
          p.descricao = Opcional(row[3]);
          p.maximo_dias = row[4].as<std::int32_t>();
          p.maximo_conexoes = row[5].as<std::int32_t>();  // NULL throws: the row is left out
          // NULL is a valid speed limit here, meaning none, so it must not throw as it does for
          // maximo_conexoes.
          p.download_mbps = Int32(row[6]);
          p.upload_mbps = Int32(row[7]);
          p.protocolo_ssh = row[8].as<bool>();
          p.protocolo_v2ray = row[9].as<bool>();
          p.protocolo_udp = row[10].as<bool>();
          p.destaque = row[11].as<bool>();
          p.ativo = row[12].as<bool>();
          p.criado_em = row[13].c_str();
          p.preco_centavos = Centavos(row[14]);
          return p;
        },
        ruim);
  });
}

// Optionals passed as they are become NULL when absent; those with value_or get a fixed value
// instead. d.ativo is not read, since a new plan starts active. A NULL maximo_conexoes would keep
// the plan out of ListarPlanos, so the caller has to supply it.
utils::Status CriarPlano(pqxx::transaction_base& tx, const std::string& id, const DadosPlano& d) {
  return Tentar([&]() -> utils::Status {
    tx.exec_params(
        "INSERT INTO planos (id, nome, tag, descricao, maximo_dias, maximo_conexoes, download_mbps, upload_mbps, "
        "protocolo_ssh, protocolo_v2ray, protocolo_udp, destaque, ativo) "
        "VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, true)",
        id, d.nome.value_or(""), d.tag, d.descricao, d.maximo_dias.value_or(0), d.maximo_conexoes, d.download_mbps,
        d.upload_mbps, d.protocolo_ssh.value_or(false), d.protocolo_v2ray.value_or(false),
        d.protocolo_udp.value_or(false), d.destaque.value_or(false));
    return utils::Status::Ok();
  });
}

// An absent member arrives as NULL and COALESCE keeps the column: with only nome given, just nome
// and atualizado_em change. For the same reason a column that has a value cannot be set back to
// NULL here. An id of no live plan changes nothing and still returns Ok; PlanoVivo is what tells
// the difference.
utils::Status AtualizarPlano(pqxx::transaction_base& tx, const std::string& id, const DadosPlano& d) {
  return Tentar([&]() -> utils::Status {
    tx.exec_params(
        "UPDATE planos SET nome = COALESCE($2, nome), tag = COALESCE($3, tag), "
        "descricao = COALESCE($4, descricao), maximo_dias = COALESCE($5, maximo_dias), "
        "maximo_conexoes = COALESCE($6, maximo_conexoes), download_mbps = COALESCE($7, download_mbps), "
        "upload_mbps = COALESCE($8, upload_mbps), protocolo_ssh = COALESCE($9, protocolo_ssh), "
        "protocolo_v2ray = COALESCE($10, protocolo_v2ray), protocolo_udp = COALESCE($11, protocolo_udp), "
        "destaque = COALESCE($12, destaque), ativo = COALESCE($13, ativo), atualizado_em = now() "
        "WHERE id = $1 AND deletado_em IS NULL",
        id, d.nome, d.tag, d.descricao, d.maximo_dias, d.maximo_conexoes, d.download_mbps, d.upload_mbps,
        d.protocolo_ssh, d.protocolo_v2ray, d.protocolo_udp, d.destaque, d.ativo);
    return utils::Status::Ok();
  });
}

// The row stays, so orders that join planos still find the plan's name. A second call matches no
// row and leaves the first deletion time as it was.
utils::Status ExcluirPlano(pqxx::transaction_base& tx, const std::string& id) {
  return Tentar([&]() -> utils::Status {
    tx.exec_params("UPDATE planos SET deletado_em = now(), ativo = false WHERE id = $1 AND deletado_em IS NULL", id);
    return utils::Status::Ok();
  });
}

// Tests deletion only: an inactive plan is alive here although PlanosAVenda does not list it.
utils::Result<bool> PlanoVivo(pqxx::transaction_base& tx, const std::string& id) {
  return Tentar([&]() -> utils::Result<bool> {
    return !tx.exec_params("SELECT 1 FROM planos WHERE id = $1 AND deletado_em IS NULL", id).empty();
  });
}

utils::Status DefinirPreco(pqxx::transaction_base& tx, const std::string& plano_id, const std::string& dono_id,
                           std::int64_t centavos, AtivoDoPreco ativo) {
  return Tentar([&]() -> utils::Status {
    // Insert and update are one statement, so two calls for the same plan and owner cannot fail on
    // the unique key. On an existing row ativo becomes old OR $4: with Mantem a disabled price
    // stays disabled (false OR false), with Reativa the result is true whatever it was. The price
    // travels as text cast to numeric, which avoids floating-point rounding.
    tx.exec_params(
        "INSERT INTO precos_planos (plano_id, dono_id, preco, ativo) VALUES ($1, $2, $3::numeric, true) "
        "ON CONFLICT (plano_id, dono_id) DO UPDATE SET preco = EXCLUDED.preco, "
        "ativo = precos_planos.ativo OR $4, atualizado_em = now()",
        plano_id, dono_id, utils::CentsText(centavos), ativo == AtivoDoPreco::Reativa);
    return utils::Status::Ok();
  });
}

namespace {

// The plans on sale with one owner's ($1) active price; the caller appends
// its filter and order.
constexpr const char* kPlanosAVenda =
    "SELECT p.id::text, p.nome, COALESCE(p.tag, ''), COALESCE(p.descricao, ''), p.maximo_conexoes, "
    "p.download_mbps, p.upload_mbps, p.maximo_dias, p.protocolo_ssh, p.protocolo_v2ray, p.protocolo_udp, "
    "p.destaque, pp.preco::text FROM planos p "
    "LEFT JOIN precos_planos pp ON pp.plano_id = p.id AND pp.dono_id = $1 AND pp.ativo "
    "WHERE p.ativo AND p.deletado_em IS NULL";

// The columns come in the order of PlanoAVenda's members.
PlanoAVenda LerPlanoAVenda(const pqxx::row& row) {
  // Stays empty without an active price, so a plan that is not priced can be told from one priced
  // at 0. ListarPlanos, in contrast, reports 0 for both.
  std::optional<std::int64_t> preco;
  if (!row[12].is_null()) preco = Centavos(row[12]);
  // The members are filled by position. Neighbours of the same type, such as download and upload,
  // would be swapped without a compile error if the columns or the struct were reordered.
  return PlanoAVenda{row[0].c_str(),        row[1].c_str(),       row[2].c_str(),         row[3].c_str(),
                     Int32(row[4]),         Int32(row[5]),        Int32(row[6]),          row[7].as<std::int32_t>(),
                     row[8].as<bool>(),     row[9].as<bool>(),    row[10].as<bool>(),     row[11].as<bool>(),
                     preco};
}

}  // namespace

utils::Result<std::vector<PlanoAVenda>> PlanosAVenda(pqxx::transaction_base& tx, const std::optional<std::string>& dono,
                                                    OrdemPlanos ordem, const Ruim& ruim) {
  return Tentar([&]() -> utils::Result<std::vector<PlanoAVenda>> {
    // A bound parameter cannot stand for sort columns, so the enum picks one of two fixed texts.
    // criado_em and id settle ties, which keeps equal plans in the same order between calls.
    const char* order = ordem == OrdemPlanos::Loja ? " ORDER BY p.destaque DESC, p.maximo_dias ASC, p.criado_em, p.id"
                                                   : " ORDER BY p.nome, p.criado_em, p.id";
    auto r = tx.exec_params(std::string(kPlanosAVenda) + order, dono);
    return LerLinhas<PlanoAVenda>(r, LerPlanoAVenda, ruim);
  });
}

// The base query already ends inside its WHERE clause and uses $1 for the owner, hence the
// appended AND and $2. Unknown, inactive and deleted plans all give an empty result. LerLinhas is
// not involved, so an unreadable price is an error here.
utils::Result<std::optional<PlanoAVenda>> PlanoAVendaPorID(pqxx::transaction_base& tx, const std::string& id,
                                                          const std::optional<std::string>& dono) {
  return Tentar([&]() -> utils::Result<std::optional<PlanoAVenda>> {
    auto r = tx.exec_params(std::string(kPlanosAVenda) + " AND p.id = $2", dono, id);
    if (r.empty()) return std::optional<PlanoAVenda>();
    return std::optional<PlanoAVenda>(LerPlanoAVenda(r[0]));
  });
}

utils::Result<std::map<std::string, std::int64_t>> PrecosDaRevendaDe(pqxx::transaction_base& tx,
                                                                    const std::string& representante_id) {
  return Tentar([&]() -> utils::Result<std::map<std::string, std::int64_t>> {
    // A representative whose revenda_id is NULL joins no price, which gives an empty map and no
    // error.
    auto r = tx.exec_params(
        "SELECT pp.plano_id::text, pp.preco::text FROM precos_planos pp "
        "JOIN representantes r ON r.revenda_id = pp.dono_id WHERE r.id = $1 AND pp.ativo",
        representante_id);
    std::map<std::string, std::int64_t> out;
    // An unreadable price throws and fails the whole call; a skipped entry would look like a plan
    // without a price.
    for (const auto& row : r) out[row[0].c_str()] = Centavos(row[1]);
    return out;
  });
}

// Names may repeat among live plans. The sort before LIMIT 1 makes a repeated name lead to the
// same plan on each run.
utils::Result<std::string> PlanoPorNome(pqxx::transaction_base& tx, const std::string& nome) {
  return Tentar([&]() -> utils::Result<std::string> {
    auto r = tx.exec_params(
        "SELECT id::text FROM planos WHERE nome = $1 AND deletado_em IS NULL ORDER BY criado_em, id LIMIT 1", nome);
    return r.empty() ? std::string() : std::string(r[0][0].c_str());
  });
}

// The caller decides existe and it is not checked here: true with an unknown id updates no row and
// still returns Ok.
utils::Status ImportarPlano(pqxx::transaction_base& tx, const std::string& id, bool existe, const PlanoImportado& p) {
  return Tentar([&]() -> utils::Status {
    if (existe) {
      // Name, tag, days and protocols are left alone, so changes made to them after a first import
      // survive a repeated one.
      tx.exec_params(
          "UPDATE planos SET maximo_conexoes = $2, download_mbps = $3, upload_mbps = $4, limite_udp = $5, "
          "ativo = $6, atualizado_em = now() WHERE id = $1",
          id, p.maximo_conexoes, p.download_mbps, p.upload_mbps, p.limite_udp, p.ativo);
    } else {
      // The days and SSH are literals because PlanoImportado carries neither.
      tx.exec_params(
          "INSERT INTO planos (id, nome, tag, maximo_conexoes, download_mbps, upload_mbps, limite_udp, maximo_dias, "
          "protocolo_ssh, ativo, criado_em, atualizado_em) "
          "VALUES ($1, $2, $3, $4, $5, $6, $7, 30, true, $8, now(), now())",
          id, p.nome, p.tag, p.maximo_conexoes, p.download_mbps, p.upload_mbps, p.limite_udp, p.ativo);
    }
    return utils::Status::Ok();
  });
}

// ON CONFLICT without a target covers any unique constraint, so repeating the call does not raise
// an error that would abort the caller's transaction. Ok therefore does not tell whether a row was
// written.
utils::Status CriarPlanoPadrao(pqxx::transaction_base& tx, const std::string& id, const std::string& nome) {
  return Tentar([&]() -> utils::Status {
    tx.exec_params(
        "INSERT INTO planos (id, nome, descricao, maximo_conexoes, download_mbps, upload_mbps, limite_udp, "
        "maximo_dias, protocolo_ssh, ativo, criado_em, atualizado_em) "
        "VALUES ($1, $2, 'Plano padrão para usuários migrados', 1, 10, 5, 1, 30, true, true, now(), now()) "
        "ON CONFLICT DO NOTHING",
        id, nome);
    return utils::Status::Ok();
  });
}

// ---------------------------------------------------------------- packages

namespace {

// Filters and order are appended by the callers. The two amounts are cast to text so that Centavos
// parses the exact decimals.
constexpr const char* kPacotes =
    "SELECT id::text, nome, descricao, slug, badge, periodo, features::text, creditos::text, preco_brl::text, "
    "destaque, ativo, ordem, to_char(criado_em, 'DD/MM/YYYY') FROM pacotes_credito";
// The leading space is needed because this text is glued directly to the query or its filter. id
// makes the order complete when ordem and criado_em are equal.
constexpr const char* kOrdemPacotes = " ORDER BY ordem, criado_em, id";

// Throws when an amount cannot be parsed or a required number or flag is NULL. The lists then
// leave the row out, and PacoteAtivo returns an error.
Pacote LerPacote(const pqxx::row& row) {
  Pacote p;
  p.id = row[0].c_str();
  p.nome = row[1].c_str();
  p.descricao = Opcional(row[2]);
  p.slug = Opcional(row[3]);
  p.badge = Opcional(row[4]);
  p.periodo = Opcional(row[5]);
  p.features_json = Opcional(row[6]);
  // Credits are read in hundredths like money: 50 credits give 5000. DadosPacote takes whole
  // credits, so a value read here must be divided by 100 before it is written back.
  p.creditos_centavos = Centavos(row[7]);
  p.preco_centavos = Centavos(row[8]);
  p.destaque = row[9].as<bool>();
  p.ativo = row[10].as<bool>();
  p.ordem = row[11].as<std::int32_t>();
  p.criado_em = row[12].c_str();
  return p;
}

}  // namespace

utils::Result<std::vector<Pacote>> ListarPacotes(pqxx::transaction_base& tx, const Ruim& ruim) {
  return Tentar([&]() -> utils::Result<std::vector<Pacote>> {
    return LerLinhas<Pacote>(tx.exec(std::string(kPacotes) + kOrdemPacotes), LerPacote, ruim);
  });
}

utils::Result<std::vector<Pacote>> PacotesAtivos(pqxx::transaction_base& tx, const Ruim& ruim) {
  return Tentar([&]() -> utils::Result<std::vector<Pacote>> {
    // The filter has to stand between the SELECT and the ORDER BY, which is why these are two
    // constants.
    return LerLinhas<Pacote>(tx.exec(std::string(kPacotes) + " WHERE ativo" + kOrdemPacotes), LerPacote, ruim);
  });
}

// An inactive package gives the same empty result as an unknown id, so a caller cannot offer or
// charge for it through this lookup.
utils::Result<std::optional<Pacote>> PacoteAtivo(pqxx::transaction_base& tx, const std::string& id) {
  return Tentar([&]() -> utils::Result<std::optional<Pacote>> {
    auto r = tx.exec_params(std::string(kPacotes) + " WHERE id = $1 AND ativo", id);
    if (r.empty()) return std::optional<Pacote>();
    return std::optional<Pacote>(LerPacote(r[0]));
  });
}

utils::Status CriarPacote(pqxx::transaction_base& tx, const std::string& id, const DadosPacote& d) {
  return Tentar([&]() -> utils::Status {
    // The fallbacks are written out because an explicit NULL would override a column default.
    // Those for features and price are texts, as the casts to jsonb and numeric take text. Without
    // ativo the package starts inactive, unlike a plan from CriarPlano.
    tx.exec_params(
        "INSERT INTO pacotes_credito (id, nome, descricao, slug, badge, periodo, features, creditos, preco_brl, "
        "destaque, ativo, ordem) VALUES ($1, $2, $3, $4, $5, $6, $7::jsonb, $8, $9::numeric, $10, $11, $12)",
        id, d.nome.value_or(""), d.descricao, d.slug, d.badge, d.periodo,
        FeaturesJSON(d.features).value_or("[]"), d.creditos.value_or(0),
        CentavosTexto(d.preco_centavos).value_or("0"), d.destaque.value_or(false), d.ativo.value_or(false),
        d.ordem.value_or(0));
    return utils::Status::Ok();
  });
}

// Only an absent member keeps its column: 0, false and an empty text count as given and are
// written. An unknown id changes no row and still returns Ok.
utils::Status AtualizarPacote(pqxx::transaction_base& tx, const std::string& id, const DadosPacote& d) {
  return Tentar([&]() -> utils::Status {
    tx.exec_params(
        "UPDATE pacotes_credito SET nome = COALESCE($2, nome), descricao = COALESCE($3, descricao), "
        "slug = COALESCE($4, slug), badge = COALESCE($5, badge), periodo = COALESCE($6, periodo), "
        "features = COALESCE($7::jsonb, features), creditos = COALESCE($8, creditos), "
        "preco_brl = COALESCE($9::numeric, preco_brl), destaque = COALESCE($10, destaque), "
        "ativo = COALESCE($11, ativo), ordem = COALESCE($12, ordem) WHERE id = $1",
        id, d.nome, d.descricao, d.slug, d.badge, d.periodo, FeaturesJSON(d.features), d.creditos,
        CentavosTexto(d.preco_centavos), d.destaque, d.ativo, d.ordem);
    return utils::Status::Ok();
  });
}

// The row really goes, unlike a plan's in ExcluirPlano. Deleting an unknown id is also Ok.
utils::Status ExcluirPacote(pqxx::transaction_base& tx, const std::string& id) {
  return Tentar([&]() -> utils::Status {
    tx.exec_params("DELETE FROM pacotes_credito WHERE id = $1", id);
    return utils::Status::Ok();
  });
}

// ------------------------------------------------------------------ orders

utils::Result<std::vector<PedidoRecarga>> ListarPedidos(pqxx::transaction_base& tx) {
  return Tentar([&]() -> utils::Result<std::vector<PedidoRecarga>> {
    // The inner join means an order is listed only while its account's row exists.
    auto r = tx.exec(
        "SELECT pr.id::text, u.usuario, pr.creditos::text, pr.valor_brl::text, pr.status::text, "
        "to_char(pr.criado_em, 'DD/MM/YYYY HH24:MI'), COALESCE(to_char(pr.aprovado_em, 'DD/MM/YYYY HH24:MI'), '') "
        "FROM pedidos_recarga pr JOIN usuarios u ON u.id = pr.usuario_id "
        "ORDER BY pr.criado_em DESC, pr.id LIMIT 100");
    // With nullptr nobody is told of a bad row. LIMIT has already been applied, so a skipped row
    // shortens the list and no older order takes its place.
    return LerLinhas<PedidoRecarga>(
        r,
        [](const pqxx::row& row) {
          return PedidoRecarga{row[0].c_str(),   row[1].c_str(), Centavos(row[2]), Centavos(row[3]),
                               row[4].c_str(),   row[5].c_str(), row[6].c_str()};
        },
        nullptr);
  });
}

utils::Result<std::vector<PedidoDaConta>> PedidosDaConta(pqxx::transaction_base& tx, const std::string& usuario_id,
                                                         const Ruim& ruim) {
  return Tentar([&]() -> utils::Result<std::vector<PedidoDaConta>> {
    // The LEFT JOIN keeps orders that have no package or whose package is gone; their package name
    // is then empty.
    auto r = tx.exec_params(
        "SELECT p.id::text, p.status::text, p.creditos::text, p.valor_brl::text, "
        "to_char(p.criado_em, 'DD/MM/YYYY HH24:MI'), COALESCE(pc.nome, '') "
        "FROM pedidos_recarga p LEFT JOIN pacotes_credito pc ON pc.id = p.pacote_id "
        "WHERE p.usuario_id = $1 ORDER BY p.criado_em DESC, p.id LIMIT 50",
        usuario_id);
    return LerLinhas<PedidoDaConta>(
        r,
        [](const pqxx::row& row) {
          return PedidoDaConta{row[0].c_str(), row[1].c_str(), Centavos(row[2]),
                               Centavos(row[3]), row[4].c_str(), row[5].c_str()};
        },
        ruim);
  });
}

utils::Result<std::string> CriarPedido(pqxx::transaction_base& tx, const std::string& usuario_id,
                                       const std::optional<std::string>& pacote_id, std::int64_t creditos,
                                       std::int64_t valor_centavos) {
  return Tentar([&]() -> utils::Result<std::string> {
    // The order starts as 'pendente', the one status that AprovarPedido and CancelarPedido act on.
    // creditos is a whole number here, so 50 stored is later read by Centavos as 5000. An absent
    // package id is stored as NULL.
    auto r = tx.exec_params(
        "INSERT INTO pedidos_recarga (id, usuario_id, pacote_id, creditos, valor_brl, status) "
        "VALUES (gen_random_uuid(), $1, $2, $3::bigint, $4::numeric, 'pendente') RETURNING id::text",
        usuario_id, pacote_id, creditos, utils::CentsText(valor_centavos));
    // RETURNING yields one row for the inserted order, and a failed insert throws before this
    // line, so r[0] exists.
    return std::string(r[0][0].c_str());
  });
}

// The steps are lock, check, book, mark. They need one real transaction: under
// pqxx::nontransaction the row lock would end with its own statement, and a later failure could
// not undo the booking.
utils::Result<std::optional<Aprovacao>> AprovarPedido(pqxx::transaction_base& tx, const std::string& id,
                                                      bool* ledger_falhou) {
  // Cleared first, so an early return cannot leave the caller with an old true.
  if (ledger_falhou != nullptr) *ledger_falhou = false;
  Aprovacao a;
  std::string texto;
  auto lido = Tentar([&]() -> utils::Result<bool> {
    // A second approval waits on this lock. Once the first commits, PostgreSQL under its default
    // isolation tests the status again, finds 'pago' and returns no row, so the credits are booked
    // once.
    auto r = tx.exec_params(
        "SELECT usuario_id::text, creditos::text FROM pedidos_recarga WHERE id = $1 AND status = 'pendente' "
        "FOR UPDATE",
        id);
    if (r.empty()) return false;
    a.usuario_id = r[0][0].c_str();
    texto = r[0][1].c_str();
    return true;
  });
  if (!lido.ok()) return lido.error();
  if (!*lido) return std::optional<Aprovacao>();
  auto c = utils::ParseCents(texto);
  // The value is in hundredths: 50 credits read as 5000, remainder 0, and become 50; 12.50 reads
  // as 1250, remainder 50, and is refused before anything is written.
  if (!c.ok() || *c % 100 != 0) return utils::Error("créditos não inteiros no pedido: " + texto);
  a.creditos = *c / 100;
  // Booking comes before the status change, and its failure returns at once with the order still
  // pending.
  auto b = creditos::BookRecargaAprovada(tx, a.usuario_id, id, a.creditos);
  if (!b.ok()) {
    if (ledger_falhou != nullptr) *ledger_falhou = true;
    return b.error();
  }
  // No status test is needed, since the row has been locked since it was read as pending. If this
  // fails the booking already belongs to the transaction, so the caller must roll back.
  auto st = Tentar([&]() -> utils::Status {
    tx.exec_params("UPDATE pedidos_recarga SET status = 'pago', aprovado_em = now() WHERE id = $1", id);
    return utils::Status::Ok();
  });
  if (!st.ok()) return st.error();
  return std::optional<Aprovacao>(a);
}

// Test and change are one statement, so a cancellation that meets a running approval waits for its
// lock, then finds 'pago' and changes nothing. False covers both an unknown id and an order no
// longer pending.
utils::Result<bool> CancelarPedido(pqxx::transaction_base& tx, const std::string& id) {
  return Tentar([&]() -> utils::Result<bool> {
    return tx
               .exec_params(
                   "UPDATE pedidos_recarga SET status = 'cancelado', cancelado_em = now() "
                   "WHERE id = $1 AND status = 'pendente'",
                   id)
               .affected_rows() > 0;
  });
}

namespace {

// Ends in a space, so callers append WHERE or ORDER BY without one, unlike the plan and package
// queries. The alias pp is the order here, not a price.
const char* kPedidoPublico =
    "SELECT pp.id::text, pp.contato_email, pc.nome, pp.valor_brl::text, pp.status::text, "
    "to_char(pp.criado_em, 'DD/MM/YYYY HH24:MI'), pp.dono_id::text FROM pedidos_publicos pp "
    "JOIN pacotes_credito pc ON pc.id = pp.pacote_id ";

// dono_id goes through Opcional because c_str() would turn NULL into an empty text and hide that
// there is no owner.
PedidoPublico LerPublico(const pqxx::row& row) {
  return PedidoPublico{row[0].c_str(), row[1].c_str(), row[2].c_str(), Centavos(row[3]),
                       row[4].c_str(), row[5].c_str(), Opcional(row[6])};
}

}  // namespace

utils::Result<std::vector<PedidoPublico>> ListarPedidosPublicos(pqxx::transaction_base& tx) {
  return Tentar([&]() -> utils::Result<std::vector<PedidoPublico>> {
    auto r = tx.exec(std::string(kPedidoPublico) + "ORDER BY pp.criado_em DESC, pp.id LIMIT 100");
    return LerLinhas<PedidoPublico>(r, LerPublico, nullptr);
  });
}

// Shares the query and reader of the list, but an unreadable amount is an error here, where the
// list skips the row.
utils::Result<std::optional<PedidoPublico>> LerPedidoPublico(pqxx::transaction_base& tx, const std::string& id) {
  return Tentar([&]() -> utils::Result<std::optional<PedidoPublico>> {
    auto r = tx.exec_params(std::string(kPedidoPublico) + "WHERE pp.id = $1", id);
    if (r.empty()) return std::optional<PedidoPublico>();
    return std::optional<PedidoPublico>(LerPublico(r[0]));
  });
}

utils::Result<std::optional<EstadoPedidoLoja>> LerEstadoPedidoLoja(pqxx::transaction_base& tx, const std::string& id) {
  return Tentar([&]() -> utils::Result<std::optional<EstadoPedidoLoja>> {
    // The package orders are tried first. The LEFT JOIN with '0' lets the buyer still see the
    // status after the package is gone.
    auto r = tx.exec_params(
        "SELECT p.status::text, COALESCE(pc.creditos::text, '0'), COALESCE(p.pix_txid, ''), p.dono_id "
        "FROM pedidos_publicos p LEFT JOIN pacotes_credito pc ON pc.id = p.pacote_id WHERE p.id = $1",
        id);
    if (!r.empty()) {
      // Centavos yields hundredths, so a package of 50 credits reads as 5000 and gives 50.
      return std::optional<EstadoPedidoLoja>(
          EstadoPedidoLoja{true, r[0][0].c_str(), Centavos(r[0][1]) / 100, r[0][2].c_str(), Opcional(r[0][3]), ""});
    }
    // Reached only when no package order has this id. The leading false in the result marks it as
    // a plan order, which carries no credits.
    r = tx.exec_params(
        "SELECT status::text, COALESCE(pix_txid, ''), dono_id, COALESCE(usuario_entregue, '') "
        "FROM pedidos_planos_publicos WHERE id = $1",
        id);
    if (r.empty()) return std::optional<EstadoPedidoLoja>();
    return std::optional<EstadoPedidoLoja>(
        EstadoPedidoLoja{false, r[0][0].c_str(), 0, r[0][1].c_str(), Opcional(r[0][2]), r[0][3].c_str()});
  });
}

utils::Result<std::vector<PedidoPlano>> ListarPedidosPlanos(pqxx::transaction_base& tx, const std::string& status) {
  return Tentar([&]() -> utils::Result<std::vector<PedidoPlano>> {
    // An empty $1 switches the filter off. The column is compared as text, so a status name the
    // database does not know gives an empty list and no cast error.
    auto r = tx.exec_params(
        "SELECT pp.id::text, pp.nome, pp.usuario, pp.contato_email, COALESCE(p.nome, ''), pp.valor_brl::text, "
        "pp.status::text, to_char(pp.criado_em, 'DD/MM/YYYY HH24:MI'), COALESCE(u.usuario, '') "
        "FROM pedidos_planos_publicos pp LEFT JOIN planos p ON p.id = pp.plano_id "
        "LEFT JOIN usuarios u ON u.id = pp.dono_id WHERE ($1 = '' OR pp.status::text = $1) "
        "ORDER BY pp.criado_em DESC, pp.id LIMIT 100",
        status);
    // These rows are read without LerLinhas, so one unreadable amount throws and the whole list is
    // returned as an error.
    std::vector<PedidoPlano> out;
    for (const auto& row : r) {
      out.push_back(PedidoPlano{row[0].c_str(), Opcional(row[1]).value_or(""), Opcional(row[2]).value_or(""),
                                Opcional(row[3]).value_or(""), row[4].c_str(), Centavos(row[5]), row[6].c_str(),
                                row[7].c_str(), row[8].c_str()});
    }
    return out;
  });
}

}  // namespace catalogo

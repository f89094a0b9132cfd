// GET /api/admin/dashboard: counters, live sessions, client and reseller rows,
// sessions per hour and the top resellers. Each call may start a background
// refresh of the dashboard view (at most one at a time, see Refresher).
#include <atomic>
#include <future>
#include <optional>

#include "database/batches.hpp"
#include "internal/contas/contas.hpp"
#include "internal/sessions/manager.hpp"
#include "internal/utils/display.hpp"
#include "internal/utils/format.hpp"
#include "internal/utils/json_string.hpp"
#include "internal/utils/json_text.hpp"
#include "internal/utils/log.hpp"
#include "internal/utils/memory.hpp"
#include "web/routers/admin/dashboard_calc.hpp"
#include "web/routers/admin/handler.hpp"
#include "web/routers/admin/servicos.hpp"
#include "web/routers/routers.hpp"

namespace admin {

namespace {

using ordered_json = nlohmann::ordered_json;
using namespace std::chrono_literals;

// How many client rows the last dashboard had (a size hint for the next
// answer's buffer).
std::atomic<size_t> linhas_anteriores{0};

// "Today" on the database's clock, as a range over an indexed column.
constexpr const char* kHoje = "criado_em >= current_date AND criado_em < current_date + 1";

struct DashStats {
  int totalUsuarios = 0, onlineAgora = 0, revendedores = 0, clientesAtivos = 0, clientesInativos = 0,
      novosHoje = 0, offlineRecente = 0, totalRevendas = 0, revendasAtivas = 0, clientesGerenciados = 0;
  std::int64_t creditosTotal = 0;
  std::string dlTotal, ulTotal, dlHoje, ulHoje, picoSessoes, horarioPico, trafegoTotal;
  Percentuais pct;
  std::chrono::system_clock::time_point calculadoEm;

  ordered_json ToJSON() const {
    ordered_json j;
    j["totalUsuarios"] = totalUsuarios;
    j["onlineAgora"] = onlineAgora;
    j["revendedores"] = revendedores;
    j["clientesAtivos"] = clientesAtivos;
    j["clientesInativos"] = clientesInativos;
    j["novosHoje"] = novosHoje;
    j["offlineRecente"] = offlineRecente;
    j["totalRevendas"] = totalRevendas;
    j["revendasAtivas"] = revendasAtivas;
    j["clientesGerenciados"] = clientesGerenciados;
    j["creditosTotal"] = creditosTotal;
    j["dlTotal"] = dlTotal;
    j["ulTotal"] = ulTotal;
    j["dlHoje"] = dlHoje;
    j["ulHoje"] = ulHoje;
    j["picoSessoes"] = picoSessoes;
    j["horarioPico"] = horarioPico;
    j["trafegoTotal"] = trafegoTotal;
    j["pctSSH"] = pct.ssh;
    j["pctV2Ray"] = pct.v2ray;
    j["pctUDP"] = pct.udp;
    return j;
  }
};

// A whole number from a NUMERIC's text; none for fractions or junk.
std::optional<std::int64_t> WholeNumber(const std::string& text) {
  if (text.empty()) return std::nullopt;
  size_t i = text[0] == '-' ? 1 : 0;
  if (i == text.size() || text.size() - i > 18) return std::nullopt;
  for (size_t j = i; j < text.size(); ++j) {
    if (text[j] < '0' || text[j] > '9') return std::nullopt;
  }
  return std::stoll(text);
}

// Runs one optional count; a failure is logged under `what` and leaves the
// members as they were, unless the database was slow, locked or away: then
// the statistics fail as a whole (503), not show that count at zero.
template <class F>
void Count(pqxx::nontransaction& t, const char* what, F&& fn) {
  try {
    fn(t);
  } catch (const std::exception& e) {
    const utils::Error err = database::ToError(e);
    utils::Logf("[admin] queryStats %s: %s", what, err.message.c_str());
    if (database::TroubleOf(err)) throw;
  }
}

utils::Result<DashStats> QueryStats(database::Pool& db, utils::Deadline deadline,
                                    const std::vector<sessions::SessaoPtr>& live, const SessoesDashboard& rows) {
  return db.Run(deadline, [&](pqxx::nontransaction& t) -> DashStats {
    DashStats st;
    long long sessoesAtivas = 0;
    try {
      auto r = t.exec(
          "SELECT total_clientes, total_revendas, total_representantes, clientes_ativos_validos, sessoes_ativas, " +
          contas::SQLMicros("calculado_em") + " FROM mv_metricas_dashboard LIMIT 1");
      if (r.empty()) throw std::runtime_error("mv_metricas_dashboard vazia");
      st.totalUsuarios = r[0][0].as<int>() + r[0][1].as<int>() + r[0][2].as<int>();
      st.revendedores = st.totalRevendas = r[0][1].as<int>();
      st.clientesAtivos = r[0][3].as<int>();
      sessoesAtivas = r[0][4].as<long long>();
      st.calculadoEm = contas::InstanteDeMicros(r[0][5].as<std::int64_t>());
    } catch (const std::exception& e) {
      utils::Logf("[admin] mv_metricas_dashboard indisponível, usando query direta: %s",
                  database::ToError(e).message.c_str());
      try {
        auto r = t.exec(std::string(
            "SELECT count(*), "
            "count(*) FILTER (WHERE ativo AND deletado_em IS NULL), "
            "count(*) FILTER (WHERE NOT ativo AND deletado_em IS NULL), "
            "count(*) FILTER (WHERE perfil = 'revenda' AND deletado_em IS NULL), "
            "count(*) FILTER (WHERE deletado_em IS NULL AND ") + kHoje + ") "
            "FROM usuarios WHERE perfil <> 'admin'");
        st.totalUsuarios = r[0][0].as<int>();
        st.clientesAtivos = r[0][1].as<int>();
        st.clientesInativos = r[0][2].as<int>();
        st.revendedores = st.totalRevendas = r[0][3].as<int>();
        st.novosHoje = r[0][4].as<int>();
        st.calculadoEm = std::chrono::system_clock::now();
      } catch (const std::exception& e2) {
        throw std::runtime_error("queryStats fallback: " + database::ToError(e2).message);
      }
    }

    Count(t, "ClientesInativos/NovosHoje", [&](pqxx::nontransaction& t) {
      // The clients with a valid subscription come from one pass over the
      // subscriptions, not one look-up per client.
      auto r = t.exec(
          "SELECT count(*) FILTER (WHERE NOT u.ativo OR v.cliente_id IS NULL), "
          "count(*) FILTER (WHERE u.criado_em >= current_date AND u.criado_em < current_date + 1) "
          "FROM usuarios u JOIN clientes c ON c.id = u.id "
          "LEFT JOIN (SELECT DISTINCT ac.cliente_id FROM assinaturas_clientes ac "
          "  WHERE ac.status = 'ativo' AND ac.ativo AND ac.expira_em > now()) v ON v.cliente_id = c.id "
          "WHERE u.deletado_em IS NULL");
      st.clientesInativos = r[0][0].as<int>();
      st.novosHoje = r[0][1].as<int>();
    });
    Count(t, "RevendasAtivas", [&](pqxx::nontransaction& t) {
      st.revendasAtivas = t.exec("SELECT count(*) FROM usuarios WHERE perfil = 'revenda' AND ativo "
                                 "AND deletado_em IS NULL")[0][0].as<int>();
    });
    Count(t, "ClientesGerenciados", [&](pqxx::nontransaction& t) {
      st.clientesGerenciados =
          t.exec("SELECT count(*) FROM usuarios WHERE perfil = 'cliente' AND deletado_em IS NULL")[0][0].as<int>();
    });
    Count(t, "CreditosTotal", [&](pqxx::nontransaction& t) {
      // Every positive ledger row, summed through the running totals of
      // each account (saldos_credito.recebido).
      auto text = t.exec("SELECT trim_scale(COALESCE(sum(recebido), 0))::text FROM saldos_credito")[0][0].as<std::string>();
      auto n = WholeNumber(text);
      if (!n) throw std::runtime_error("soma de créditos não inteira: " + text);
      st.creditosTotal = *n;
    });
    Count(t, "OfflineRecente", [&](pqxx::nontransaction& t) {
      st.offlineRecente = t.exec("SELECT count(*) FROM sessoes WHERE NOT ativa "
                                 "AND finalizado_em >= now() - interval '2 hours'")[0][0].as<int>();
    });

    st.onlineAgora = static_cast<int>(live.size());
    if (st.onlineAgora == 0 && sessoesAtivas > 0) {
      st.onlineAgora = static_cast<int>(sessoesAtivas);
      utils::Logf("[admin] OnlineAgora: in-memory vazio, usando banco (%lld sessões)", sessoesAtivas);
    }
    st.dlTotal = utils::FormatBytesU(rows.dl);
    st.ulTotal = utils::FormatBytesU(rows.ul);
    int ssh = static_cast<int>(live.size());
    st.pct = CalcPercentuais(ssh, ssh, 0, rows.udp);

    std::int64_t down = 0, up = 0;
    Count(t, "DLHoje/ULHoje", [&](pqxx::nontransaction& t) {
      auto r = t.exec(std::string("SELECT COALESCE(sum(bytes_down), 0)::text, COALESCE(sum(bytes_up), 0)::text "
                                  "FROM sessoes WHERE ") + kHoje);
      auto d = WholeNumber(r[0][0].as<std::string>());
      auto u = WholeNumber(r[0][1].as<std::string>());
      if (!d || !u) throw std::runtime_error("soma de bytes fora do intervalo");
      down = *d;
      up = *u;
    });
    std::int64_t dl = down + static_cast<std::int64_t>(rows.dl);
    std::int64_t ul = up + static_cast<std::int64_t>(rows.ul);
    st.dlHoje = utils::FormatBytes(dl);
    st.ulHoje = utils::FormatBytes(ul);
    st.trafegoTotal = utils::FormatBytes(dl + ul);

    Count(t, "PicoSessoes", [&](pqxx::nontransaction& t) {
      auto r = t.exec(std::string("SELECT to_char(date_trunc('hour', criado_em), 'HH24\"h\"MI'), count(*) "
                                  "FROM sessoes WHERE ") + kHoje +
                      " GROUP BY date_trunc('hour', criado_em) ORDER BY 2 DESC LIMIT 1");
      if (r.empty()) return;
      long long n = r[0][1].as<long long>();
      if (n > 0) st.picoSessoes = std::to_string(n);
      st.horarioPico = r[0][0].as<std::string>();
    });
    return st;
  });
}

// Rows of one listing query; a row that cannot be read is logged and left
// out. Errors: "<name>: <cause>".
template <class F>
utils::Result<ordered_json> Listing(database::Pool& db, utils::Deadline deadline, const char* name,
                                    const std::string& sql, F&& build) {
  return db.Run(deadline, [&](pqxx::nontransaction& t) {
    ordered_json out = ordered_json::array();
    pqxx::result r;
    try {
      r = t.exec(sql);
    } catch (const std::exception& e) {
      throw std::runtime_error(std::string(name) + ": " + database::ToError(e).message);
    }
    for (const auto& row : r) {
      try {
        out.push_back(build(row));
      } catch (const std::exception& e) {
        utils::Logf("[admin] %s scan: %s", name, e.what());
      }
    }
    return out;
  });
}

// The three listings of the answer, each one query on its own pooled
// connection.

// One client row's JSON text appended to `out`, from the columns of the
// dashboard's client list; throws when a column cannot be read, leaving
// `out` as it was. The columns are read through one field cursor (a field
// object per column would copy the result's handle each time).
void EscreverLinhaCliente(std::string& out, const pqxx::row& row, std::chrono::system_clock::time_point agora) {
  const size_t antes = out.size();
  try {
    auto f = row.begin();
    const char* id = f->c_str();
    const char* nome = (++f)->c_str();
    const char* usuario = (++f)->c_str();
    const char* plano = (++f)->c_str();
    std::optional<contas::Instante> expira;
    if (!(++f)->is_null()) expira = contas::InstanteDeMicros(f->as<std::int64_t>());
    const bool ativo = (++f)->as<bool>();
    const long long limite = (++f)->as<long long>();
    const long long conexoes = (++f)->as<long long>();
    const char* expiracao = (++f)->c_str();
    out += "{\"id\":";
    utils::AppendJSONString(out, id);
    out += ",\"nome\":";
    utils::AppendJSONString(out, nome);
    out += ",\"login\":";
    utils::AppendJSONString(out, usuario);
    out += ",\"plano\":";
    utils::AppendJSONString(out, plano);
    out += ",\"expiracao\":\"";
    out += expiracao;
    out += "\",\"conexoes\":\"";
    out += std::to_string(conexoes);
    out += '/';
    out += std::to_string(limite);
    out += "\",\"status\":\"";
    out += contas::statusCliente(ativo, expira, agora, contas::Limites::Inclusivos);
    out += "\"}";
  } catch (...) {
    out.resize(antes);
    throw;
  }
}

// The client rows, written straight as the answer's JSON text (there is one
// per client: 100k rows are 16 MB), byte for byte what the JSON encoder
// writes for the same ordered objects. A row that cannot be read is logged
// and left out. `room` more bytes are reserved, so the rest of the answer
// fits around the rows without another buffer of their size.
utils::Result<std::string> QueryClientes(database::Pool& db, utils::Deadline deadline, size_t room) {
  return db.Tx(deadline, [&](pqxx::work& t) {
    // The moment of the status words, taken once before the rows are read.
    const auto agora = std::chrono::system_clock::now();
    std::string out = "[";
    // Room for as many rows as the last answer had (untouched pages of the
    // reservation cost nothing), then for the rest of the answer.
    utils::ReserveLarge(out, linhas_anteriores.load(std::memory_order_relaxed) * 200 + 2 + room);
    size_t linhas = 0;
    try {
      // A few thousand rows at a time: the whole list as one result would
      // hold every row's text at once (tens of MB for 100k clients).
      database::ReadInBatches(t, "dash_clientes",
                              "SELECT id::text, nome, usuario, COALESCE(plano, 'Sem plano'), " +
                                  contas::SQLMicros("expira_em") +
                                  ", ativo, limite_conexoes, conexoes_ativas, "
                                  "COALESCE(to_char(expira_em, 'DD/MM/YYYY'), '') "
                                  "FROM v_clientes_ativos ORDER BY criado_em DESC",
                              [&](const pqxx::result& r) {
                                linhas += r.size();
                                for (const auto& row : r) {
                                  const bool primeira = out.size() == 1;
                                  if (!primeira) out += ',';
                                  try {
                                    EscreverLinhaCliente(out, row, agora);
                                  } catch (const std::exception& e) {
                                    if (!primeira) out.pop_back();
                                    utils::Logf("[admin] queryClientes scan: %s", e.what());
                                  }
                                }
                              });
    } catch (const std::exception& e) {
      // A failure after rows have come is a failure of the rows' reading.
      utils::Error err = database::ToError(e);
      if (linhas > 0) utils::Logf("[admin] queryClientes rows.Err: %s", err.message.c_str());
      // A time-out or a lost server keeps its own error (its SQLSTATE says
      // the answer must be 503).
      if (database::TroubleOf(err)) throw;
      throw std::runtime_error("queryClientes: " + err.message);
    }
    linhas_anteriores.store(linhas, std::memory_order_relaxed);
    out += ']';
    return out;
  });
}

struct Revendas {
  utils::Result<ordered_json> rows;
  std::vector<RevendaRank> ranking;
};

Revendas QueryRevendas(database::Pool& db, utils::Deadline deadline) {
  std::vector<RevendaRank> ranking;
  auto rows = Listing(
      db, deadline, "queryRevendas",
      "SELECT id::text, nome, ativo, saldo_creditos::bigint, limite_credito::bigint, total_clientes, "
      "total_representantes, uso_pct::integer FROM v_revendas_saldo ORDER BY saldo_creditos DESC",
      [&](const pqxx::row& row) {
        ordered_json r;
        r["id"] = row[0].as<std::string>();
        r["nome"] = row[1].as<std::string>();
        r["status"] = row[2].as<bool>() ? "ativo" : "inativo";
        r["creditos"] = row[3].as<std::int64_t>();
        r["limite"] = row[4].as<std::int64_t>();
        r["clientes"] = row[5].as<std::int64_t>();
        r["reps"] = row[6].as<std::int64_t>();
        r["usoPct"] = row[7].as<int>();
        ranking.push_back({row[1].as<std::string>(), row[5].as<int>()});
        return r;
      });
  if (!rows.ok()) ranking.clear();
  return Revendas{std::move(rows), std::move(ranking)};
}

utils::Result<ordered_json> QueryTrafico24h(database::Pool& db, utils::Deadline deadline) {
  return Listing(db, deadline, "queryTrafico24h",
                 "SELECT to_char(date_trunc('hour', criado_em), 'HH24:MI'), count(*) FROM sessoes "
                 "WHERE criado_em >= now() - interval '24 hours' "
                 "GROUP BY date_trunc('hour', criado_em) ORDER BY date_trunc('hour', criado_em)",
                 [](const pqxx::row& row) {
                   return ordered_json{{"hora", row[0].as<std::string>()}, {"valor", row[1].as<int>()}};
                 });
}

}  // namespace

Response Handler::DashboardAPI(Request& req) {
  Servicos& s = *servicos;
  s.TriggerRefresh();
  auto deadline = req.Budget(8s);
  auto live = sessions::GetManager().Listar();
  auto sessoes = BuildSessoesPayload(live);

  // The listings run beside the counters, each on its own connection, so the
  // answer waits for the slowest query rather than for their sum. A stats
  // failure still waits for them (the futures' destructors), bounded by the
  // same deadline.
  database::Pool& db = s.db();
  const std::string sessoes_text = utils::EncodeJSON(sessoes.rows);
  const size_t room = sessoes_text.size() + (64 << 10);
  auto clientes_f = std::async(std::launch::async, [&db, deadline, room] { return QueryClientes(db, deadline, room); });
  auto revendas_f = std::async(std::launch::async, [&db, deadline] { return QueryRevendas(db, deadline); });
  auto trafico_f = std::async(std::launch::async, [&db, deadline] { return QueryTrafico24h(db, deadline); });

  auto stats = QueryStats(db, deadline, live, sessoes);
  if (!stats.ok()) {
    utils::Logf("[admin] dashboard stats error: %s", stats.error().message.c_str());
    Response r = Response::Text(500, "{\"erro\":\"erro interno\"}\n");
    r.headers.Set("X-Content-Type-Options", "nosniff");
    return r;
  }

  auto clientes = clientes_f.get();
  if (!clientes.ok()) utils::Logf("[admin] clientes error: %s", clientes.error().message.c_str());
  auto revendas = revendas_f.get();
  if (!revendas.rows.ok()) utils::Logf("[admin] revendas error: %s", revendas.rows.error().message.c_str());
  auto trafico = trafico_f.get();
  if (!trafico.ok()) utils::Logf("[admin] trafico24h error: %s", trafico.error().message.c_str());
  // A listing the database could not give in time (or at all) leaves the
  // answer untrue: 503, not a dashboard with an empty list.
  for (const utils::Error* e : {clientes.ok() ? nullptr : &clientes.error(),
                                revendas.rows.ok() ? nullptr : &revendas.rows.error(),
                                trafico.ok() ? nullptr : &trafico.error()}) {
    if (auto what = e ? database::TroubleOf(*e) : std::nullopt) {
      return httpx::TroubleAnswer(req.errors ? *req.errors : httpx::DefaultErrorFormat(), *what);
    }
  }

  ordered_json top = ordered_json::array();
  for (const auto& t : BuildTopRevendedores(revendas.ranking)) {
    top.push_back(ordered_json{{"nome", t.nome}, {"users", t.users}, {"pct", t.pct}});
  }
  auto arr = [](utils::Result<ordered_json>& r) { return r.ok() ? std::move(*r) : ordered_json::array(); };
  // The object's text, member by member as the encoder writes one object
  // (no spaces), with the client rows' text put in as they are. The rows'
  // buffer was reserved with room for the rest: the answer is built in it,
  // the rows moved up in place, so megabytes are neither copied to a second
  // buffer nor faulted in twice.
  const std::string head = "{\"stats\":" + utils::EncodeJSON(stats->ToJSON()) + ",\"sessoes\":" + sessoes_text +
                           ",\"clientes\":";
  std::string tail = ",\"revendas\":" + utils::EncodeJSON(arr(revendas.rows)) +
                     ",\"trafico24h\":" + utils::EncodeJSON(arr(trafico)) +
                     ",\"topRevendedores\":" + utils::EncodeJSON(top) + ",\"calculado_em\":";
  utils::AppendJSONString(tail, FormatRFC3339(stats->calculadoEm, true));
  tail += "}\n";
  std::string out = clientes.ok() ? std::move(*clientes) : std::string("[]");
  out.reserve(head.size() + out.size() + tail.size());
  out.insert(0, head);
  out += tail;
  return Response::Json(200, std::move(out), "application/json; charset=utf-8");
}

}  // namespace admin

/*
 * Serves a logged-in client's own panel: each JSON route takes the caller's id from the request
 * context and uses it to pick what is read or changed. Account, plan and subscription come from
 * PostgreSQL through one query, while live sessions come from the session manager and are filtered
 * by that same id. The handler's own state is just the database pool, so requests share nothing
 * else through it. RegisterRoutes needs a Handler owned by a shared_ptr, which New provides.
 * Database failures are logged with their detail, and the client gets a general text instead.
 */
#include "web/routers/cliente/cliente.hpp"

#include <ctime>

#include <nlohmann/json.hpp>

#include "database/tx.hpp"
#include "internal/contas/contas.hpp"
#include "internal/contas/senhas.hpp"
#include "internal/httpx/answer.hpp"
#include "internal/sessions/manager.hpp"
#include "internal/utils/address.hpp"
#include "internal/utils/display.hpp"
#include "internal/utils/format.hpp"
#include "internal/utils/json_text.hpp"
#include "internal/utils/log.hpp"
#include "internal/utils/no_destructor.hpp"
#include "internal/utils/rfc3339.hpp"
#include "internal/utils/uuid.hpp"
#include "middleware/auth.hpp"
#include "middleware/password.hpp"
#include "web/routers/embedded.hpp"

namespace cliente {

namespace {

using Json = nlohmann::ordered_json;
using Clock = std::chrono::system_clock;

// Json is an ordered_json, so the members of v stay in the order the handlers assign them. A
// newline closes the body.
httpx::Response Reply(int status, const Json& v) {
  return httpx::Response::Json(status, utils::EncodeJSON(v) + "\n", "application/json; charset=utf-8");
}

// The error format of the client's routes (their route table's data).
const httpx::ErrorFormat& Erros() {
  // Built at the first call and kept until the program ends, so the returned reference stays valid
  // for the mux.
  static const httpx::ErrorFormat f{"erro", "application/json; charset=utf-8", true, false, true, "erro interno"};
  return f;
}

// Empty both when the request carries no user and when the user's id does not parse as a UUID. The
// handlers answer the two cases alike, with "não autenticado", so an id that is not a UUID does
// not reach the SQL or the session filter.
std::optional<std::string> userIDFromCtx(const httpx::Request& req) {
  auto u = middleware::UserFromContext(req);
  if (!u) return std::nullopt;
  return utils::ParseUUID(u->ID);
}

// RFC 3339 with nanoseconds and the local offset.
std::string RFC3339Nano(Clock::time_point t) {
  // Used for session start times and calculado_em; the dates of the account and subscription are
  // formatted by the SQL as DD/MM/YYYY instead.
  return utils::FormatRFC3339(t, utils::kRFC3339LocalNano);
}

// Searches the embedded files once, at the first call, and keeps the view for later requests. If
// the page is not among them the view is empty, and Dashboard then answers 200 with an empty body.
std::string_view PageBytes() {
  static utils::NoDestructor<std::string_view> page([] {
    // The table has no length: an entry with a null path marks its end.
    for (const auto* f = routers::embedded::Files(); f->path != nullptr; ++f) {
      if (std::string_view(f->path) == "/pages/cliente.html") return f->bytes;
    }
    return std::string_view{};
  }());
  return *page;
}

// One row of queryPerfil. The expiry is held twice: expira_em_texto for display, and expira_em as
// an instant for the status and the remaining days. expira_em stays empty when there is no active
// subscription or when its expiry is NULL.
struct Perfil {
  std::string nome, usuario, email, criado_em;
  bool ativo = false;
  int limite_conexoes = 0;
  std::string plano_nome;
  int download = 0, upload = 0, limite_udp = 0, maximo_dias = 31;
  bool ssh = false, v2ray = false, udp = false;
  std::string inicia_em, expira_em_texto, status_raw;
  std::optional<Clock::time_point> expira_em;
};

// Reads the client's account, plan and current subscription in a single statement, so the three
// parts belong to the same snapshot. The deadline dl bounds the database work.
utils::Result<Perfil> queryPerfil(database::Pool& db, utils::Deadline dl, const std::string& id) {
  // The inner join on clientes leaves out users who are not clients. The plan and the subscription
  // are left joins, so a client without them still gives a row, filled by the COALESCE defaults
  // such as 'Sem plano' and 31 days. The lateral subquery takes one active subscription, the one
  // that expires last; PostgreSQL sorts NULL first in descending order, so one without an expiry
  // comes before dated ones.
  std::string sql =
      "SELECT u.nome, u.usuario, COALESCE(u.email, ''), u.ativo, to_char(u.criado_em, 'DD/MM/YYYY'), "
      "c.limite_conexoes, COALESCE(p.nome, 'Sem plano'), COALESCE(p.download_mbps, 0), "
      "COALESCE(p.upload_mbps, 0), COALESCE(p.limite_udp, 0), COALESCE(p.maximo_dias, 31), "
      "COALESCE(p.protocolo_ssh, false), COALESCE(p.protocolo_v2ray, false), COALESCE(p.protocolo_udp, false), "
      "COALESCE(to_char(a.inicia_em, 'DD/MM/YYYY'), ''), COALESCE(to_char(a.expira_em, 'DD/MM/YYYY'), ''), " +
      contas::SQLMicros("a.expira_em") +
      ", COALESCE(a.status::text, 'inativo') "
      "FROM usuarios u JOIN clientes c ON c.id = u.id LEFT JOIN planos p ON p.id = c.plano_id "
      "LEFT JOIN LATERAL (SELECT ac.inicia_em, ac.expira_em, ac.status FROM assinaturas_clientes ac "
      "WHERE ac.cliente_id = c.id AND ac.ativo ORDER BY ac.expira_em DESC LIMIT 1) a ON true "
      "WHERE u.id = $1 AND u.deletado_em IS NULL";
  auto r = db.Run(dl, [&](pqxx::nontransaction& t) -> utils::Result<Perfil> {
    auto rows = t.exec_params(sql, id);
    // An unknown id, a deleted account and a user without a clientes row all end here, and the
    // callers answer them as an internal error.
    if (rows.empty()) return utils::Error{"sql: no rows in result set"};
    // Columns are read by position, 0 to 17, in the order of the SELECT list. A column added in
    // the middle of the query shifts each index after it.
    const auto& row = rows[0];
    Perfil p;
    p.nome = row[0].c_str();
    p.usuario = row[1].c_str();
    p.email = row[2].c_str();
    p.ativo = row[3].as<bool>();
    p.criado_em = row[4].c_str();
    p.limite_conexoes = row[5].as<int>();
    p.plano_nome = row[6].c_str();
    p.download = row[7].as<int>();
    p.upload = row[8].as<int>();
    p.limite_udp = row[9].as<int>();
    p.maximo_dias = row[10].as<int>();
    p.ssh = row[11].as<bool>();
    p.v2ray = row[12].as<bool>();
    p.udp = row[13].as<bool>();
    p.inicia_em = row[14].c_str();
    p.expira_em_texto = row[15].c_str();
    // This is the one column tested for NULL, because a missing expiry must stay distinct from an
    // actual instant; zero microseconds would read as a date long past.
    if (!row[16].is_null()) p.expira_em = contas::InstanteDeMicros(row[16].as<std::int64_t>());
    p.status_raw = row[17].c_str();
    return p;
  });
  if (!r.ok()) return r.error();
  return std::move(*r);
}

// The caller's live sessions as entries (a session with UDP channels gives a
// second entry "<id>_udp"), with the byte sums counted once per session.
struct Sessoes {
  // Starts as an array so that a caller without sessions gets [] in the answer and not null.
  Json lista = Json::array();
  std::uint64_t dl = 0, ul = 0;
};

// Walks the sessions of all users and keeps those of usuario_id. com_plano adds the "plano"
// member, which ListSessoes wants and DashboardAPI leaves out; a session without a plan gives an
// empty text there.
Sessoes ListarSessoes(const std::string& usuario_id, bool com_plano) {
  Sessoes out;
  auto agora = Clock::now();
  for (const auto& s : sessions::GetManager().Listar()) {
    if (s->UsuarioID != usuario_id) continue;
    // Read once per session, so the entry, its UDP twin and the sums below show the same figures
    // even while traffic goes on.
    auto st = s->GetStats();
    int32_t udp = s->GetUDPConns();
    auto [ip, porta] = utils::SplitHostPort(s->RemoteAddr);
    Json e;
    e["id"] = s->ID;
    e["ip"] = ip;
    e["porta"] = porta;
    e["protocolo"] = "SSH";
    if (com_plano) e["plano"] = s->Plano ? s->Plano->Tipo : std::string();
    e["iniciada_em"] = RFC3339Nano(s->IniciadaEm);
    e["duracao_seg"] = static_cast<std::int64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(agora - s->IniciadaEm).count());
    e["dl_bytes"] = st.BytesTx;
    e["ul_bytes"] = st.BytesRx;
    e["conexoes_udp"] = udp;
    // The sums grow here, outside the UDP branch. A session with 1000 bytes sent and 3 UDP
    // channels gives two entries that each show 1000, yet adds 1000 to dl, not 2000.
    out.dl += st.BytesTx;
    out.ul += st.BytesRx;
    // This must copy e, not move it: the UDP branch below changes two members of the same object
    // and adds it again.
    out.lista.push_back(e);
    if (udp > 0) {
      e["id"] = s->ID + "_udp";
      e["protocolo"] = "UDP";
      out.lista.push_back(std::move(e));
    }
  }
  return out;
}

// The instant comes from the caller, so that the status word and diasRestantes judge the expiry
// against the same moment and cannot disagree around it.
const char* Status(const Perfil& p, Clock::time_point agora) {
  return contas::statusCliente(p.ativo, p.expira_em, agora, contas::Limites::Inclusivos);
}

}  // namespace

std::string formatBytes(std::uint64_t bytes) { return utils::FormatBytesU(bytes); }

// The early return also keeps the subtraction below from giving a negative count for a past
// expiry.
std::int64_t diasRestantes(std::optional<Clock::time_point> expira, Clock::time_point agora) {
  if (!expira || *expira <= agora) return 0;
  // Both steps cut toward zero: 47 hours and 59 minutes give 47 hours, and 47 / 24 gives 1 day. A
  // subscription with less than 24 hours left therefore shows 0 days although it has not expired.
  return std::chrono::duration_cast<std::chrono::hours>(*expira - agora).count() / 24;
}

std::shared_ptr<Handler> New(std::shared_ptr<database::Pool> db) { return std::make_shared<Handler>(std::move(db)); }

// The guard is called without a test, so it must be set. shared_from_this throws if no shared_ptr
// owns this Handler.
void Handler::RegisterRoutes(routers::Mux& mux, const httpx::Middleware& guard) {
  auto self = shared_from_this();
  auto add = [&](const char* pattern, httpx::Response (Handler::*m)(httpx::Request&)) {
    // The lambda holds self by value, so the mounted routes keep the Handler, and with it the
    // pool, alive for as long as the mux keeps them. Errors raised on these routes use the Erros()
    // format.
    mux.Handle(pattern, guard([self, m](httpx::Request& r) { return ((*self).*m)(r); }), Erros());
  };
  add("GET /cliente", &Handler::Dashboard);
  add("GET /api/cliente/dashboard", &Handler::DashboardAPI);
  add("GET /api/cliente/perfil", &Handler::GetPerfil);
  add("PUT /api/cliente/senha", &Handler::UpdateSenha);
  add("GET /api/cliente/sessoes", &Handler::ListSessoes);
  add("DELETE /api/cliente/sessoes", &Handler::EncerrarTodasSessoes);
  add("DELETE /api/cliente/sessoes/{id}", &Handler::EncerrarSessao);
}

// The page holds no client data, so this handler does not look at the user; its access control is
// the guard alone.
httpx::Response Handler::Dashboard(httpx::Request&) {
  return httpx::Response::Text(200, std::string(PageBytes()), "text/html; charset=utf-8");
}

// Joins the profile from the database with the live sessions in one answer. The profile is read
// first, so a database failure ends the request before the sessions are listed.
httpx::Response Handler::DashboardAPI(httpx::Request& req) {
  auto id = userIDFromCtx(req);
  if (!id) return httpx::Fail(req, utils::Error::Denied("não autenticado"));
  auto p = queryPerfil(*db_, req.Budget(std::chrono::seconds(8)), *id);
  if (!p.ok()) {
    utils::Logf("[cliente] DashboardAPI queryPerfil: %s", p.error().message.c_str());
    return httpx::Fail(req, utils::Error::Internal("erro interno"));
  }
  auto agora = Clock::now();  // one instant for the status word and the days
  auto sess = ListarSessoes(*id, false);

  Json perfil;
  perfil["id"] = *id;
  perfil["nome"] = p->nome;
  perfil["usuario"] = p->usuario;
  perfil["email"] = p->email;
  perfil["ativo"] = p->ativo;
  perfil["criado_em"] = p->criado_em;

  // The list repeats the three protocol flags as display names; without a plan the flags are false
  // and it is an empty array.
  Json protocolos = Json::array();
  if (p->ssh) protocolos.push_back("SSH");
  if (p->v2ray) protocolos.push_back("V2Ray");
  if (p->udp) protocolos.push_back("UDP");
  Json plano;
  plano["nome"] = p->plano_nome;
  plano["download_mbps"] = p->download;
  plano["upload_mbps"] = p->upload;
  plano["limite_udp"] = p->limite_udp;
  plano["maximo_dias"] = p->maximo_dias;
  plano["protocolo_ssh"] = p->ssh;
  plano["protocolo_v2ray"] = p->v2ray;
  plano["protocolo_udp"] = p->udp;
  plano["protocolos"] = std::move(protocolos);

  Json assinatura;
  assinatura["status"] = Status(*p, agora);
  assinatura["status_raw"] = p->status_raw;
  assinatura["inicia_em"] = p->inicia_em;
  assinatura["expira_em"] = p->expira_em_texto;
  assinatura["dias_restantes"] = diasRestantes(p->expira_em, agora);
  assinatura["limite_conexoes"] = p->limite_conexoes;

  Json conexoes;
  // Counts list entries, so a session with UDP channels adds two.
  conexoes["ativas"] = sess.lista.size();
  conexoes["limite"] = p->limite_conexoes;
  conexoes["dl_total"] = formatBytes(sess.dl);
  conexoes["ul_total"] = formatBytes(sess.ul);
  conexoes["dl_bytes"] = sess.dl;
  conexoes["ul_bytes"] = sess.ul;

  Json out;
  out["perfil"] = std::move(perfil);
  out["plano"] = std::move(plano);
  out["assinatura"] = std::move(assinatura);
  out["conexoes"] = std::move(conexoes);
  out["sessoes"] = std::move(sess.lista);
  out["calculado_em"] = RFC3339Nano(Clock::now());
  return Reply(200, out);
}

// The short form of DashboardAPI: same query, same status and day rules, but flat members and no
// session data. "plano" is just the plan's name here, not an object.
httpx::Response Handler::GetPerfil(httpx::Request& req) {
  auto id = userIDFromCtx(req);
  if (!id) return httpx::Fail(req, utils::Error::Denied("não autenticado"));
  auto p = queryPerfil(*db_, req.Budget(std::chrono::seconds(6)), *id);
  if (!p.ok()) {
    utils::Logf("[cliente] GetPerfil: %s", p.error().message.c_str());
    return httpx::Fail(req, utils::Error::Internal("erro interno"));
  }
  auto agora = Clock::now();
  Json out;
  out["id"] = *id;
  out["nome"] = p->nome;
  out["usuario"] = p->usuario;
  out["email"] = p->email;
  out["ativo"] = p->ativo;
  out["criado_em"] = p->criado_em;
  out["plano"] = p->plano_nome;
  out["status"] = Status(*p, agora);
  out["expira_em"] = p->expira_em_texto;
  out["dias_restantes"] = diasRestantes(p->expira_em, agora);
  out["limite_conexoes"] = p->limite_conexoes;
  return Reply(200, out);
}

// Changes the caller's own password in a fixed order: check the body, verify the current password
// against the stored hash, hash the new one, then write. A failure at one step returns before the
// next, so nothing is written until the last.
httpx::Response Handler::UpdateSenha(httpx::Request& req) {
  auto id = userIDFromCtx(req);
  if (!id) return httpx::Fail(req, utils::Error::Denied("não autenticado"));
  auto body = req.Body();
  if (!body.ok()) return httpx::Fail(req, utils::Error::Invalid("body inválido"));
  // With exceptions turned off, bad JSON gives a discarded value, which the next line turns into
  // the same answer as a body that is not an object.
  auto j = nlohmann::json::parse(*body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return httpx::Fail(req, utils::Error::Invalid("body inválido"));
  std::string atual, nova;
  // Absent and null members leave their text empty and are refused after the loop as missing,
  // while a member of another type makes the whole body invalid.
  for (auto [chave, destino] : {std::pair{"senha_atual", &atual}, std::pair{"senha_nova", &nova}}) {
    auto it = j.find(chave);
    if (it == j.end() || it->is_null()) continue;
    if (!it->is_string()) return httpx::Fail(req, utils::Error::Invalid("body inválido"));
    *destino = it->get<std::string>();
  }
  if (atual.empty() || nova.empty()) {
    return httpx::Fail(req, utils::Error::Invalid("senha_atual e senha_nova são obrigatórios"));
  }
  // The pointer needs no test here: userIDFromCtx returned an id above, so the context holds a
  // user. The role sets the minimum length and is used again when the new password is prepared.
  const std::string perfil = middleware::UserFromContext(req)->Role;
  const std::size_t minima = contas::SenhaMinima(perfil);
  if (nova.size() < minima) {
    return httpx::Fail(req,
        utils::Error::Invalid(utils::Format("nova senha precisa de no mínimo %zu caracteres", minima)));
  }

  // Bounds the read of the hash; the write further down takes its own limit.
  auto dl = req.Budget(std::chrono::seconds(6));
  auto lido = db_->Run(dl, [&](pqxx::nontransaction& t) -> utils::Result<std::string> {
    auto rows = t.exec_params("SELECT senha_hash FROM usuarios WHERE id = $1 AND deletado_em IS NULL", *id);
    if (rows.empty()) return utils::Error{"sql: no rows in result set"};
    return std::string(rows[0][0].c_str());
  });
  utils::Result<std::string> hash = lido.ok() ? std::move(*lido) : utils::Result<std::string>(lido.error());
  if (!hash.ok()) {
    utils::Logf("[cliente] UpdateSenha fetch hash: %s", hash.error().message.c_str());
    return httpx::Fail(req, utils::Error::Internal("erro interno"));
  }
  // Comes before PrepararSenha, so a wrong current password does not cost the work of making a new
  // hash.
  if (!middleware::CheckPassword(atual, *hash)) return httpx::Fail(req, utils::Error::Denied("senha atual incorreta"));
  auto novo = contas::PrepararSenha(perfil, nova);
  if (!novo.ok()) {
    utils::Logf("[cliente] UpdateSenha hash: %s", novo.error().message.c_str());
    return httpx::Fail(req, utils::Error::Internal("erro ao processar senha"));
  }
  // This session stays; every other web session of the account ends.
  const std::string sid = req.Cookie("sid").value_or("");
  // A fresh bound for the write: the hashes before it are not database work.
  auto up = database::TxResult(*db_, req.deadline.Within(std::chrono::seconds(6)), [&](pqxx::work& w) -> utils::Result<bool> {
    return contas::GravarSenha(w, *id, *novo, sid);
  });
  // Two failures meet here: the transaction itself failed, or it ran and GravarSenha returned
  // false. The log tells them apart, and the client sees one text.
  if (!up.ok() || !*up) {
    utils::Logf("[cliente] UpdateSenha update: %s", up.ok() ? "conta não encontrada" : up.error().message.c_str());
    return httpx::Fail(req, utils::Error::Internal("erro interno"));
  }
  // Logs the account id and neither of the passwords.
  utils::Logf("[cliente] senha atualizada user_id=%s", id->c_str());
  Json out;
  out["status"] = "senha atualizada";
  return Reply(200, out);
}

httpx::Response Handler::ListSessoes(httpx::Request& req) {
  auto id = userIDFromCtx(req);
  if (!id) return httpx::Fail(req, utils::Error::Denied("não autenticado"));
  auto sess = ListarSessoes(*id, true);
  Json out;
  // Taken before the list is moved into out; afterwards sess.lista no longer holds the entries.
  std::size_t total = sess.lista.size();
  out["sessoes"] = std::move(sess.lista);
  out["total"] = total;
  return Reply(200, out);
}

// Ends one session by its id, after checking that it belongs to the caller.
httpx::Response Handler::EncerrarSessao(httpx::Request& req) {
  auto id = userIDFromCtx(req);
  if (!id) return httpx::Fail(req, utils::Error::Denied("não autenticado"));
  std::string sid = req.PathValue("id");
  if (sid.empty()) return httpx::Fail(req, utils::Error::Invalid("id da sessão obrigatório"));
  for (const auto& s : sessions::GetManager().Listar()) {
    if (s->ID != sid) continue;
    // Another user's session leaves the loop and gets the same "não encontrada" as an unknown id,
    // so the answer does not reveal that the session exists. A session without a CloseFunc cannot
    // be ended from here and is answered the same way.
    if (s->UsuarioID != *id || !s->CloseFunc) break;
    s->CloseFunc();
    utils::Logf("[cliente] sessão encerrada id=%s user=%s", sid.c_str(), id->c_str());
    Json out;
    out["status"] = "encerrada";
    return Reply(200, out);
  }
  return httpx::Fail(req, utils::Error::NotFound("sessão não encontrada"));
}

// Calls CloseFunc on each of the caller's sessions that has one. The total counts sessions, not
// the list entries of ListSessoes, and having none is a success with 0.
httpx::Response Handler::EncerrarTodasSessoes(httpx::Request& req) {
  auto id = userIDFromCtx(req);
  if (!id) return httpx::Fail(req, utils::Error::Denied("não autenticado"));
  int total = 0;
  for (const auto& s : sessions::GetManager().Listar()) {
    if (s->UsuarioID != *id || !s->CloseFunc) continue;
    s->CloseFunc();
    ++total;
  }
  utils::Logf("[cliente] todas as sessões encerradas user=%s total=%d", id->c_str(), total);
  Json out;
  out["status"] = "encerradas";
  out["encerradas"] = total;
  return Reply(200, out);
}

}  // namespace cliente

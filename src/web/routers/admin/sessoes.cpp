// GET /api/admin/sessoes and DELETE /api/admin/sessoes/{id}: this server's
// live tunnel sessions; ending one goes through the session's own close.
#include "internal/sessions/manager.hpp"
#include "internal/utils/display.hpp"
#include "internal/utils/log.hpp"
#include "internal/utils/uuid.hpp"
#include "middleware/auth.hpp"
#include "web/routers/admin/dashboard_calc.hpp"
#include "web/routers/admin/handler.hpp"
#include "web/routers/admin/servicos.hpp"

namespace admin {

namespace {
using ordered_json = nlohmann::ordered_json;
using namespace std::chrono_literals;

// Closes the sessoes row when still active; the number of rows changed.
utils::Result<long> EndRow(Servicos& s, const std::string& id, utils::Deadline deadline) {
  return s.db().Run(deadline, [&](pqxx::nontransaction& t) -> long {
    return t.exec_params("UPDATE sessoes SET ativa = false, finalizado_em = now() WHERE id = $1 AND ativa", id)
        .affected_rows();
  });
}
}  // namespace

Response Handler::HandleListSessoes(Request&) {
  auto built = BuildSessoesAdmin(sessions::GetManager().Listar());
  size_t total = built.rows.size();
  ordered_json answer;
  answer["sessoes"] = std::move(built.rows);
  answer["total"] = total;
  answer["dl_total"] = utils::FormatBytesU(built.dl);
  answer["ul_total"] = utils::FormatBytesU(built.ul);
  return writeOrderedJSON(answer);
}

Response Handler::HandleEncerrarSessao(Request& req) {
  Servicos& s = *servicos;
  std::string id = req.PathValue("id");
  if (id.empty()) return httpx::Fail(req, utils::Error::Invalid("id inválido"));
  sessions::SessaoPtr found;
  for (const auto& sess : sessions::GetManager().Listar()) {
    if (sess->ID == id) {
      found = sess;
      break;
    }
  }
  auto deadline = req.Budget(3s);
  if (found) {
    // The tunnel's own end takes the session out of the registry and writes
    // its final counters into the row.
    if (found->CloseFunc) found->CloseFunc();
    (void)EndRow(s, id, deadline);
    return writeOrderedJSON(ordered_json{{"ok", "sessão encerrada"}, {"usuario", found->Usuario}});
  }
  // Row ids are UUIDs: anything else names no row.
  if (!utils::ParseUUID(id)) return httpx::Fail(req, utils::Error::NotFound("sessão não encontrada"));
  auto n = EndRow(s, id, deadline);
  if (n.ok() && *n > 0) return writeOrderedJSON(ordered_json{{"ok", "sessão encerrada (banco)"}});
  if (!n.ok()) utils::Logf("[admin/sessoes] end error: %s", n.error().message.c_str());
  return httpx::Fail(req, utils::Error::NotFound("sessão não encontrada"));
}

}  // namespace admin

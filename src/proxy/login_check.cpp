#include "proxy/login_check.hpp"

#include <algorithm>
#include <functional>

#include "internal/utils/format.hpp"
#include "internal/utils/log.hpp"
#include "internal/utils/log_repeat.hpp"
#include "internal/utils/no_destructor.hpp"

namespace proxy {

AuthOutcome CheckLogin(Accounts* db, LoginLockout::Attempt& attempt, const std::string& user,
                       const std::string& password) {
  AuthOutcome out;
  const std::string& ip = attempt.ip();
  const std::string qu = utils::Quote(utils::CutForLog(user));
  // The server's trouble repeats for every waiting login (each is checked
  // again every second): one line per address and period.
  auto trouble = [&](const char* what, const std::function<void()>& line) {
    utils::LogRepeats().Log(std::string("[SSH] Auth rejeitada (") + what + ") IP=" + ip, line);
  };
  out.busy = true;  // until the check has an answer about the credentials
  if (!db) {
    trouble("banco indisponível", [&] {
      utils::Logf("[SSH] Auth rejeitada (IP=%s usuario=%s): banco indisponível", ip.c_str(), qu.c_str());
    });
    return out;
  }
  auto login = db->AutenticarUsuario(user, password);
  if (!login.ok()) {
    if (login.error().denied()) {
      utils::Logf("[SSH] Auth falhou (IP=%s usuario=%s)", ip.c_str(), qu.c_str());
      out.busy = false;
      attempt.Fail();
    } else if (login.error().kind == utils::ErrorKind::kForbidden) {
      // The right password of an account that may not log in: counted once
      // per login, however often its app retries.
      utils::Logf("[SSH] Auth recusada (IP=%s usuario=%s): %s", ip.c_str(), qu.c_str(),
                  login.error().message.c_str());
      out.busy = false;
      attempt.FailAccount();
    } else {
      // The server failed, not the client: no failure is counted.
      trouble("erro do servidor", [&] {
        utils::Logf("[SSH] Auth rejeitada (IP=%s usuario=%s): erro do servidor: %s", ip.c_str(), qu.c_str(),
                    utils::CutForLog(login.error().message, utils::kLogErrorMax).c_str());
      });
    }
    return out;
  }
  const Account& acc = login->account;
  if (acc.Perfil == "cliente") {
    auto active = db->AssinaturaAtiva(acc.ID);
    if (!active.ok()) {
      // A failed read is the server's fault: refused, not counted.
      trouble("erro ao verificar assinatura", [&] {
        utils::Logf("[SSH] Erro ao verificar assinatura (IP=%s usuario=%s): %s", ip.c_str(), qu.c_str(),
                    utils::CutForLog(active.error().message, utils::kLogErrorMax).c_str());
      });
      return out;
    }
    if (!*active) {
      utils::Logf("[SSH] Assinatura expirada (IP=%s usuario=%s) — conexão negada", ip.c_str(), qu.c_str());
      out.busy = false;
      attempt.FailAccount();
      return out;
    }
  }
  out.ok = true;
  out.busy = false;
  out.user_id = acc.ID;
  out.usuario = acc.Usuario;
  out.plano = login->plano ? login->plano->Tipo : "gratuito";
  utils::Logf("[SSH] Auth OK (IP=%s usuario=%s plano=%s)", ip.c_str(), qu.c_str(), out.plano.c_str());
  attempt.Succeed();
  return out;
}

utils::WorkerPool& TunnelLoginLane() {
  // Twice the hashing permits the tunnel may hold (its own and those it
  // borrows while the panels' are idle): while some threads hash, the
  // others read the next accounts, so the permits never idle behind a
  // query. No spare threads: the lane's fair queue, not a permit's wait,
  // decides who is checked next.
  static utils::NoDestructor<utils::WorkerPool> lane(std::max<size_t>(4, 2 * utils::HashPermit::Total()), 0,
      utils::LoginLanes().per_address);
  return lane.get();
}

AuthOutcome CheckLogin(Accounts* db, LoginLockout& lockout, const std::string& ip, const std::string& user,
                       const std::string& password) {
  auto begun = lockout.Begin(ip, user, password);
  if (!begun.attempt) {
    AuthOutcome out;
    out.busy = true;
    return out;
  }
  return CheckLogin(db, *begun.attempt, user, password);
}

}  // namespace proxy

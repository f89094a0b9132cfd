#include "proxy/login_check.hpp"

#include "internal/utils/format.hpp"
#include "internal/utils/log.hpp"

namespace proxy {

AuthOutcome CheckLogin(Accounts* db, LoginLockout& lockout, const std::string& ip, const std::string& user,
                       const std::string& password) {
  AuthOutcome out;
  const std::string qu = utils::Quote(user);
  if (!db) {
    utils::Logf("[SSH] Auth rejeitada (IP=%s usuario=%s): banco indisponível", ip.c_str(), qu.c_str());
    return out;
  }
  auto login = db->AutenticarUsuario(user, password);
  if (!login.ok()) {
    if (login.error().denied()) {
      utils::Logf("[SSH] Auth falhou (IP=%s usuario=%s)", ip.c_str(), qu.c_str());
      lockout.RecordFailure(ip);
    } else {
      // The server failed, not the client: no failure is counted.
      utils::Logf("[SSH] Auth rejeitada (IP=%s usuario=%s): erro do servidor: %s", ip.c_str(), qu.c_str(),
                  login.error().message.c_str());
    }
    return out;
  }
  const Account& acc = login->account;
  if (acc.Perfil == "cliente") {
    auto active = db->AssinaturaAtiva(acc.ID);
    if (!active.ok()) {
      // A failed read is the server's fault: refused, not counted.
      utils::Logf("[SSH] Erro ao verificar assinatura (IP=%s usuario=%s): %s", ip.c_str(), qu.c_str(),
                  active.error().message.c_str());
      return out;
    }
    if (!*active) {
      utils::Logf("[SSH] Assinatura expirada (IP=%s usuario=%s) — conexão negada", ip.c_str(), qu.c_str());
      lockout.RecordFailure(ip);
      return out;
    }
  }
  out.ok = true;
  out.user_id = acc.ID;
  out.usuario = acc.Usuario;
  out.plano = login->plano ? login->plano->Tipo : "gratuito";
  utils::Logf("[SSH] Auth OK (IP=%s usuario=%s plano=%s)", ip.c_str(), qu.c_str(), out.plano.c_str());
  lockout.RecordSuccess(ip);
  return out;
}

}  // namespace proxy

// The tunnel side's controls: the tunnel part of the configuration file and
// its UDP-gateway mode (each saved change restarts the service), and the
// CheckUser service, whose state is kept in the settings for the next start.
#include <mutex>

#include "config/config.hpp"
#include "internal/checkuser/server.hpp"
#include "internal/utils/log.hpp"
#include "web/routers/admin/handler.hpp"
#include "web/routers/admin/servicos.hpp"
#include "web/routers/admin/vpn_rules.hpp"

namespace admin {

namespace {

using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;
using namespace std::chrono_literals;

// The configuration file is loaded, changed and saved as a whole: one change
// at a time in the process.
std::mutex& ConfigMutex() {
  // A function-local static is built on first use, and the language makes that safe between
  // threads. Both the readers and the writers of the file take this mutex.
  static std::mutex mu;
  return mu;
}

// One statement writes both rows, so the flag and the port change together or not at all. On a row
// that already exists just the value and the time stamp change; its type and description stay. The
// call is limited to 4 seconds.
utils::Status SaveCheckUserConfig(Servicos& s, bool ativo, int porta) {
  return s.db().Run(utils::Deadline::In(4s), [&](pqxx::nontransaction& t) {
    t.exec_params(
        "INSERT INTO configuracoes (chave, valor, tipo, descricao) VALUES "
        "('checkuser_ativo', $1, 'bool', 'Ativar servidor CheckUser'), "
        "('checkuser_porta', $2, 'int', 'Porta do servidor CheckUser') "
        "ON CONFLICT (chave) DO UPDATE SET valor = EXCLUDED.valor, atualizado_em = now()",
        std::string(ativo ? "true" : "false"), std::to_string(porta));
  });
}

}  // namespace

Response Handler::GetVPNConfig(Request& req) {
  Servicos& s = *servicos;
  // Held while loading, so the file is not read while another handler here is saving it.
  std::lock_guard lock(ConfigMutex());
  auto cfg = config::LoadOrDefault(s.opts().config_path);
  if (!cfg.ok()) return httpx::Fail(req, utils::Error::Internal("erro ao ler configuração"));
  return writeOrderedJSON(VPNConfigJSON(*cfg));
}

Response Handler::SetVPNConfig(Request& req) {
  Servicos& s = *servicos;
  auto body = req.Body();
  if (!body.ok()) return httpx::Fail(req, utils::Error::Invalid("payload inválido"));
  auto patch = DecodeVPNPatch(*body);
  if (!patch.ok()) {
    // The decoder's code tells the two refusals apart: a bad value names its key in the answer,
    // while a malformed body gets the general text.
    if (patch.error().code == kValorInvalido) {
      return httpx::Fail(req, utils::Error::Invalid("configuração inválida: " + patch.error().message));
    }
    return httpx::Fail(req, utils::Error::Invalid("payload inválido"));
  }
  {
    // The lock spans load, change and save. If it were released in between, two requests could
    // start from the same record and the second save would drop the first one's change. The body
    // is decoded beforehand, so a bad request never waits here.
    std::lock_guard lock(ConfigMutex());
    auto cfg = config::LoadOrDefault(s.opts().config_path);
    if (!cfg.ok()) return httpx::Fail(req, utils::Error::Internal("erro ao ler configuração"));
    ApplyVPNPatch(*patch, *cfg);
    if (auto st = cfg->Save(s.opts().config_path); !st.ok()) {
      utils::Logf("[admin] vpn config save error: %s", st.error().message.c_str());
      return httpx::Fail(req, utils::Error::Internal("erro ao salvar configuração"));
    }
  }
  // Reached only after a successful save and with the lock released; each failure above returns
  // without a restart.
  s.opts().restart();
  return writeOrderedJSON({{"message", "Configuração VPN salva. O servidor será reiniciado."}});
}

Response Handler::GetUDPGWMode(Request& req) {
  Servicos& s = *servicos;
  std::lock_guard lock(ConfigMutex());
  auto cfg = config::LoadOrDefault(s.opts().config_path);
  if (!cfg.ok()) return httpx::Fail(req, utils::Error::Internal("erro ao ler arquivo de configuracao"));
  return writeOrderedJSON({{"udpgw_mode", cfg->UDPGWMode}});
}

Response Handler::SetUDPGWMode(Request& req) {
  Servicos& s = *servicos;
  auto body = req.Body();
  if (!body.ok()) return httpx::Fail(req, utils::Error::Invalid("payload invalido"));
  json doc = json::parse(*body, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return httpx::Fail(req, utils::Error::Invalid("payload invalido"));
  auto it = doc.find("udpgw_mode");
  if (it != doc.end() && !it->is_string() && !it->is_null()) {
    return httpx::Fail(req, utils::Error::Invalid("payload invalido"));
  }
  // An absent or null mode becomes empty text and passes on to ModoValido, so it is refused as
  // "modo invalido", while a number or a list is already refused as a bad payload.
  std::string mode = it != doc.end() && it->is_string() ? it->get<std::string>() : "";
  if (!ModoValido(mode)) return httpx::Fail(req, utils::Error::Invalid("modo invalido"));
  {
    std::lock_guard lock(ConfigMutex());
    auto cfg = config::LoadOrDefault(s.opts().config_path);
    if (!cfg.ok()) return httpx::Fail(req, utils::Error::Internal("erro ao ler arquivo de configuracao"));
    // Stored as the client spelled it: ModoValido ignores letter case, so "AUTO" is saved as
    // "AUTO". The rest of the record is written back as loaded.
    cfg->UDPGWMode = mode;
    if (auto st = cfg->Save(s.opts().config_path); !st.ok()) {
      utils::Logf("[admin] udpgw mode save error: %s", st.error().message.c_str());
      return httpx::Fail(req, utils::Error::Internal("erro ao salvar arquivo de configuracao"));
    }
  }
  s.opts().restart();
  return writeOrderedJSON({{"message", "Modo configurado. O servidor está reiniciando automaticamente."}});
}

Response Handler::CheckUserStatus(Request&) {
  auto& srv = checkuser::GetServer();
  return writeOrderedJSON({{"ativo", srv.IsActive()}, {"porta", srv.Port()}});
}

Response Handler::CheckUserStart(Request& req) {
  Servicos& s = *servicos;
  auto body = req.Body();
  if (!body.ok()) return httpx::Fail(req, utils::Error::Invalid("body inválido"));
  json doc = json::parse(*body, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return httpx::Fail(req, utils::Error::Invalid("body inválido"));
  // An absent or null port stays 0 and is refused by the range check below, as an invalid port and
  // not as an invalid body.
  long long porta = 0;
  if (auto it = doc.find("porta"); it != doc.end() && !it->is_null()) {
    if (!it->is_number_integer()) return httpx::Fail(req, utils::Error::Invalid("body inválido"));
    // Must come before the signed read: 18446744073709551615 would turn into -1 there, pass the
    // 32-bit check and be answered as a bad port instead of a bad body.
    if (it->is_number_unsigned() && it->get<std::uint64_t>() > INT32_MAX) {
      return httpx::Fail(req, utils::Error::Invalid("body inválido"));
    }
    porta = it->get<long long>();
    if (porta < INT32_MIN || porta > INT32_MAX) return httpx::Fail(req, utils::Error::Invalid("body inválido"));
  }
  // Integers within 32 bits get this separate answer: 70000 ends here, 3000000000 is already
  // refused above.
  if (porta < 1 || porta > 65535) return httpx::Fail(req, utils::Error::Unprocessable("porta inválida (1–65535)"));
  // The server starts before anything is stored, so a failed start, answered as a conflict with
  // the server's own message, leaves the saved settings untouched.
  if (auto st = checkuser::GetServer().Start(s.pool(), static_cast<int>(porta)); !st.ok()) {
    utils::Logf("[admin/checkuser] start error: %s", st.error().message.c_str());
    return httpx::Fail(req, utils::Error::Conflict(st.error().message));
  }
  // A failed save is logged and no more, because the server is already running and the request did
  // succeed. The settings then keep their former values for the next start.
  if (auto st = SaveCheckUserConfig(s, true, static_cast<int>(porta)); !st.ok()) {
    utils::Logf("[admin/checkuser] persist config error: %s", st.error().message.c_str());
  }
  return writeOrderedJSON({{"message", "checkuser iniciado"}, {"porta", porta}});
}

Response Handler::CheckUserStop(Request& req) {
  Servicos& s = *servicos;
  auto& srv = checkuser::GetServer();
  // Taken before Stop, so the port saved below does not depend on what Stop leaves in the server.
  int porta = srv.Port();
  if (auto st = srv.Stop(); !st.ok()) {
    utils::Logf("[admin/checkuser] stop error: %s", st.error().message.c_str());
    return httpx::Fail(req, utils::Error::Internal("erro ao parar servidor"));
  }
  // Comes after a successful stop, so a failed one does not mark the service as off. The port is
  // saved along with the flag; as in CheckUserStart, a failed save does not change the answer.
  if (auto st = SaveCheckUserConfig(s, false, porta); !st.ok()) {
    utils::Logf("[admin/checkuser] persist config error: %s", st.error().message.c_str());
  }
  return writeOrderedJSON({{"message", "checkuser parado"}});
}

}  // namespace admin

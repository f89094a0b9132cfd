/*
 * Ends sessions that are already open once their account loses access. Run waits a period and then
 * calls Round, which gathers the account ids from the registry, has the database pick out those
 * without access, and passes them to FecharTuneis. AccessCheckPeriod supplies a period read from
 * the environment.
 */
#include "proxy/access_check.hpp"

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include "internal/contas/contas.hpp"
#include "internal/utils/format.hpp"
#include "internal/utils/log.hpp"

namespace proxy {

AccessCheck::AccessCheck(std::shared_ptr<Accounts> db, std::chrono::milliseconds every, sessions::Manager& reg)
    : db_(std::move(db)), every_(every), reg_(reg) {}

int AccessCheck::Round() {
  if (!db_) return 0;
  // One login per account, for the log line.
  std::unordered_map<std::string, std::string> logins;
  // An account with three sessions is asked about once: emplace keeps its first login.
  for (const auto& s : reg_.Listar()) logins.emplace(s->UsuarioID, s->Usuario);
  if (logins.empty()) return 0;
  std::vector<std::string> ids;
  ids.reserve(logins.size());
  for (const auto& [id, login] : logins) ids.push_back(id);
  auto sem = db_->ContasSemAcesso(ids);
  if (!sem.ok()) {
    utils::Logf("[SSH] Erro ao verificar o acesso das sessões ativas: %s", sem.error().message.c_str());
    return 0;
  }
  std::unordered_set<std::string> alvo;
  for (const auto& conta : *sem) alvo.insert(conta.id);
  auto fechadas = contas::FecharTuneis(reg_, alvo);
  int closed = 0;
  for (const auto& conta : *sem) {
    const int n = fechadas[conta.id];
    if (n == 0) continue;
    utils::Logf("[SSH] Conta %s (usuario=%s): %d sessão(ões) encerrada(s)", conta.motivo.c_str(),
                utils::Quote(utils::CutForLog(logins[conta.id])).c_str(), n);
    closed += n;
  }
  return closed;
}

void AccessCheck::Run(std::stop_token stop) {
  std::mutex mu;
  std::condition_variable_any cv;
  for (;;) {
    {
      std::unique_lock lock(mu);
      // With a predicate that stays false, wait_for returns false on timeout and on stop alike,
      // hence the separate stop test before the next round.
      if (cv.wait_for(lock, stop, every_, [] { return false; }) || stop.stop_requested()) return;
    }
    Round();
  }
}

std::chrono::milliseconds AccessCheckPeriod() {
  static const std::chrono::milliseconds period = [] {
    const char* v = std::getenv("LUMO_ACCESS_CHECK_SECONDS");
    if (v == nullptr || *v == '\0') return std::chrono::milliseconds(30'000);
    char* end = nullptr;
    long s = std::strtol(v, &end, 10);
    // "90" gives 90000 ms; "30s", "0" and "3601" give the default. A number too big for long is
    // clamped by strtol and fails the upper bound.
    if (end == v || *end != '\0' || s < 1 || s > 3600) return std::chrono::milliseconds(30'000);
    return std::chrono::milliseconds(s * 1000);
  }();
  return period;
}

}  // namespace proxy

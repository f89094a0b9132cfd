/*
 * Guards and times the import, which Run carries out, and keeps the outcome of the last one.
 * RunSync and RunAsync both claim the single slot through TryStart before they reach Execute, and
 * Finish stores the result and frees the slot again. mu_ guards the running flag and the last
 * result; task_mu_ guards only the thread handle.
 */
#include "web/routers/migration/migrator.hpp"

#include <cstdlib>
#include <ctime>

#include "internal/utils/format.hpp"
#include "internal/utils/log.hpp"
#include "internal/utils/rfc3339.hpp"
#include "web/routers/migration/run.hpp"

namespace migration {

namespace {

using namespace std::chrono;

constexpr const char* kAlreadyRunning = "migração já em andamento";

std::string EnvOr(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  // A variable that is set but empty counts as unset.
  return (v != nullptr && *v != '\0') ? v : fallback;
}

}  // namespace

Config DefaultConfig() {
  Config c;
  c.sqlite_path = "./data/vpn.db";
  c.sshplus_users = EnvOr("LUMO_SSHPLUS_USERS", "/root/usuarios.db");
  c.sshplus_pass_dir = EnvOr("LUMO_SSHPLUS_PASS_DIR", "/etc/SSHPlus/senha");
  c.default_plan = "Básico";
  c.skip_prefixes = {"lv_"};
  return c;
}

std::string FormatRFC3339Local(TimePoint t) {
  return utils::FormatRFC3339(t, utils::kRFC3339LocalNano);
}

void Result::AddError(std::string text) {
  // The log gets a shortened text, the result the full one. Logging comes first because the move
  // empties text.
  utils::Logf("[MIGRATION] ERRO: %s", utils::CutForLog(text, utils::kLogErrorMax).c_str());
  errors.push_back(std::move(text));
}

nlohmann::ordered_json Result::ToJSON() const {
  auto when = [](const std::optional<TimePoint>& t) {
    return t ? FormatRFC3339Local(*t) : std::string("0001-01-01T00:00:00Z");
  };
  // The ordered type keeps keys in the order they are assigned here, so moving a line changes the
  // output. "errors" is left out when there are none.
  nlohmann::ordered_json j;
  j["started_at"] = when(started_at);
  j["finished_at"] = when(finished_at);
  j["duration_ms"] = duration_ms;
  j["success"] = success;
  if (!errors.empty()) j["errors"] = errors;
  j["planos_found"] = planos_found;
  j["planos_created"] = planos_created;
  j["planos_updated"] = planos_updated;
  j["revendas_found"] = revendas_found;
  j["revendas_created"] = revendas_created;
  j["revendas_updated"] = revendas_updated;
  j["representantes_found"] = representantes_found;
  j["representantes_created"] = representantes_created;
  j["representantes_updated"] = representantes_updated;
  j["clientes_found"] = clientes_found;
  j["clientes_created"] = clientes_created;
  j["clientes_updated"] = clientes_updated;
  j["senhas_convertidas"] = senhas_convertidas;
  j["senhas_fallback"] = senhas_fallback;
  j["sshplus_found"] = sshplus_found;
  j["sshplus_created"] = sshplus_created;
  j["sshplus_updated"] = sshplus_updated;
  j["sshplus_skipped"] = sshplus_skipped;
  return j;
}

Migrator::Migrator(Config cfg, std::shared_ptr<database::Pool> pool, Private)
    : cfg_(std::move(cfg)), pool_(std::move(pool)) {}

// task_ is declared last and so destroyed first, while the pool, configuration and mutex that
// Execute uses still exist. The wait lasts until the run ends, since its lambda takes no stop
// token.
Migrator::~Migrator() = default;  // joins a background run still going

std::shared_ptr<Migrator> Migrator::New(std::shared_ptr<database::Pool> pool, std::optional<Config> cfg) {
  return std::make_shared<Migrator>(cfg ? std::move(*cfg) : DefaultConfig(), std::move(pool), Private{});
}

bool Migrator::IsRunning() const {
  std::lock_guard lock(mu_);
  return running_;
}

std::shared_ptr<const Result> Migrator::LastResult() const {
  std::lock_guard lock(mu_);
  return last_;
}

bool Migrator::TryStart() {
  // Test and set share one lock, so two callers cannot both get the slot.
  std::lock_guard lock(mu_);
  if (running_) return false;
  running_ = true;
  return true;
}

Result Migrator::Execute() {
  Result result;
  const auto started = system_clock::now();
  const auto started_mono = steady_clock::now();
  result.started_at = started;
  Run(cfg_, *pool_, result).Execute();
  // The elapsed time comes from the steady clock, so a change of the system clock during the run
  // cannot make the duration negative.
  result.finished_at = started + duration_cast<system_clock::duration>(steady_clock::now() - started_mono);
  result.duration_ms = duration_cast<milliseconds>(*result.finished_at - started).count();
  result.success = result.errors.empty();
  Finish(result);
  utils::Logf("[MIGRATION] concluída em %lldms — erros=%zu senhas=%d fallbacks=%d",
              static_cast<long long>(result.duration_ms), result.errors.size(), result.senhas_convertidas,
              result.senhas_fallback);
  return result;
}

void Migrator::Finish(Result result) {
  // Both change under one lock: whoever sees the run ended also sees its result.
  std::lock_guard lock(mu_);
  running_ = false;
  last_ = std::make_shared<const Result>(std::move(result));
}

Result Migrator::RunSync() {
  if (!TryStart()) {
    // The refusal is not stored, so LastResult still gives the last finished run.
    Result refused;
    refused.errors.push_back(kAlreadyRunning);
    return refused;
  }
  return Execute();
}

utils::Status Migrator::RunAsync() {
  if (!TryStart()) return utils::Error(kAlreadyRunning);
  // A short run can end, and another caller get past TryStart, while this call is still assigning
  // task_; this lock makes that caller wait.
  std::lock_guard lock(task_mu_);
  // No run is going, so the previous task has stored its result and is
  // about to end: joining it is immediate.
  if (task_.joinable()) task_.join();
  task_ = std::jthread([this] { Execute(); });
  return {};
}

}  // namespace migration

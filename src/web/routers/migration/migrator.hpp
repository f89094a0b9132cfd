#pragma once
// The import of an earlier installation's accounts: plans, resellers,
// representatives and clients from its SQLite database, then the users of
// SSHPlus. One run at a time per process; the last finished run's result is
// kept in memory.
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "database/pool.hpp"
#include "internal/utils/result.hpp"
#include "web/routers/migration/legacy_time.hpp"

namespace migration {

struct Config {
  std::string sqlite_path;
  std::string sshplus_users;
  std::string sshplus_pass_dir;
  std::string default_plan;
  std::vector<std::string> skip_prefixes;
};

// DefaultConfig: "./data/vpn.db", the SSHPlus files (LUMO_SSHPLUS_USERS,
// default "/root/usuarios.db"; LUMO_SSHPLUS_PASS_DIR, default
// "/etc/SSHPlus/senha"), plan "Básico", skip prefix "lv_".
Config DefaultConfig();

struct Result {
  std::optional<TimePoint> started_at, finished_at;  // absent: the zero time
  std::int64_t duration_ms = 0;
  bool success = false;
  std::vector<std::string> errors;
  int planos_found = 0, planos_created = 0, planos_updated = 0;
  int revendas_found = 0, revendas_created = 0, revendas_updated = 0;
  int representantes_found = 0, representantes_created = 0, representantes_updated = 0;
  int clientes_found = 0, clientes_created = 0, clientes_updated = 0;
  int senhas_convertidas = 0, senhas_fallback = 0;
  int sshplus_found = 0, sshplus_created = 0, sshplus_updated = 0, sshplus_skipped = 0;

  // addError appends the text and logs "[MIGRATION] ERRO: %s".
  void AddError(std::string text);
  nlohmann::ordered_json ToJSON() const;
};

class Migrator {
  struct Private {};

 public:
  Migrator(Config cfg, std::shared_ptr<database::Pool> pool, Private);
  ~Migrator();

  // New makes the process's runner (an empty config falls back to DefaultConfig).
  static std::shared_ptr<Migrator> New(std::shared_ptr<database::Pool> pool, std::optional<Config> cfg = {});

  bool IsRunning() const;
  std::shared_ptr<const Result> LastResult() const;

  // RunSync runs in the caller; a run already going gives a result whose only
  // content is the error "migração já em andamento".
  Result RunSync();
  // RunAsync starts a run on a task of its own; fails with
  // "migração já em andamento" when one is going.
  utils::Status RunAsync();

  const Config& config() const { return cfg_; }

 private:
  friend class Run;
  bool TryStart();
  Result Execute();
  void Finish(Result result);

  Config cfg_;
  std::shared_ptr<database::Pool> pool_;
  mutable std::mutex mu_;
  bool running_ = false;
  std::shared_ptr<const Result> last_;
  std::mutex task_mu_;
  std::jthread task_;  // the background run; joined when the runner goes
};

// FormatRFC3339Local writes a time as "2006-01-02T15:04:05.999999999-03:00"
// in the process's local zone (fraction without trailing zeros, "Z" for a
// zero offset).
std::string FormatRFC3339Local(TimePoint t);

}  // namespace migration

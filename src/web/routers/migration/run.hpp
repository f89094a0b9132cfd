#pragma once
// One import run: its maps, its result and its phases. Used by the runner
// only; every statement commits on its own.
#include <string>
#include <unordered_map>

#include "web/routers/migration/legacy_db.hpp"
#include "web/routers/migration/migrator.hpp"

namespace migration {

class Run {
 public:
  Run(const Config& cfg, database::Pool& pool, Result& result);

  // The phases in order: administrator, default plan, preload, the legacy
  // database's four phases, SSHPlus.
  void Execute();

  // Passwords: an Argon2id text is kept, an empty one becomes no password
  // (fallback), anything else is hashed.
  struct Senha {
    std::string hash;
    bool fallback = false;
  };
  static utils::Result<Senha> PrepareSenha(const std::string& text, const std::string& login);
  static bool ShouldSkip(const std::vector<std::string>& prefixes, const std::string& login);

 private:
  // Writers.
  utils::Status LoadAdminUUID();
  utils::Status LoadDefaultPlanUUID();
  utils::Status PreloadExistingUsers();
  struct Upserted {
    std::string id;
    bool created = false;
  };
  utils::Result<Upserted> UpsertUsuario(const std::string& login, const std::string& email, const std::string& hash,
                                        const std::string& perfil, bool ativo);
  utils::Status UpsertCliente(const std::string& id, const std::string& plano, int64_t limite,
                              const std::string& criador, const std::string& tipo_criador, bool ativo);
  utils::Status UpsertAssinatura(const std::string& cliente, const std::string& plano, TimePoint inicia,
                                 TimePoint expira, const std::string& status);
  // The oldest live plan with that name; "" when none.
  utils::Result<std::string> PlanoPorNome(const std::string& nome);
  utils::Result<Upserted> UpsertPlano(const OldPlano& p);
  utils::Status UpsertRevenda(const std::string& id, int64_t creditos, bool ativo);
  utils::Status UpsertRepresentante(const std::string& id, const std::string& revenda, bool ativo, int64_t creditos);
  std::string RoleOf(const std::string& id) const;
  void TrackSenha(const Senha& s, const std::string& text);
  // A live account of another role already holds the login the phase writes.
  std::optional<std::string> RoleConflict(const std::string& login, const std::string& perfil) const;

  // Legacy database phases.
  void RunSQLitePhases();
  void MigratePlanos(LegacyDB& db);
  void MigrateRevendas(LegacyDB& db);
  void MigrateRepresentantes(LegacyDB& db);
  void MigrateClientes(LegacyDB& db);
  utils::Result<std::string> ResolveRevendaID(LegacyDB& db, const std::string& legacy_id);

  // SSHPlus phase.
  void MigrateSSHPlus();
  utils::Status SyncSSHPlusExistente(const std::string& id, const std::string& hash, const std::string& texto,
                                     int limit, TimePoint expira,
                                     const std::string& status);

  template <class F>
  auto Statement(F&& fn);

  const Config& cfg_;
  database::Pool& pool_;
  Result& result_;

  std::unordered_map<std::string, std::string> username_to_uuid_;
  std::unordered_map<std::string, std::string> username_to_role_;  // login -> perfil of live accounts
  std::unordered_map<std::string, std::string> old_plano_to_uuid_;
  std::unordered_map<std::string, std::string> old_rev_to_uuid_;
  std::unordered_map<std::string, std::string> old_rep_to_uuid_;
  std::unordered_map<std::string, std::string> old_user_id_to_uuid_;
  std::unordered_map<std::string, std::string> pg_uuid_to_role_;
  std::string admin_uuid_;
  std::string default_plan_uuid_;
};

}  // namespace migration

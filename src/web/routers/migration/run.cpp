/*
 * Brings plans, accounts and subscriptions from the legacy SQLite database, and then the SSHPlus
 * users, into PostgreSQL. Execute loads the administrator, the default plan and the existing
 * logins first, because the later phases look them up in memory. Each phase adds to maps from
 * legacy ids to new ones, and the next phases resolve plans, resellers and creators through these,
 * so their order matters. A row that fails is recorded in the result and the loop goes on. No
 * transaction spans the run: what was written before a failure stays, and a repeated run updates
 * the accounts it finds by login.
 */
#include "web/routers/migration/run.hpp"

#include <openssl/rand.h>

#include <algorithm>
#include <climits>
#include <filesystem>

#include "internal/utils/format.hpp"
#include "internal/utils/log.hpp"
#include "internal/utils/password.hpp"
#include "internal/utils/uuid.hpp"
#include "internal/catalogo/catalogo.hpp"
#include "internal/contas/contas.hpp"
#include "internal/contas/revendas.hpp"
#include "internal/contas/senhas.hpp"
#include "middleware/password.hpp"
#include "web/routers/migration/sshplus.hpp"

namespace migration {

namespace {

using namespace std::chrono;

// Each statement runs by itself under its own budget, so a synchronous run
// is not cut short by the request that started it.
constexpr auto kStatementBudget = seconds(30);

// A stored text that starts with this is taken as a finished hash and not hashed again;
// PrepareSenha, TrackSenha and SyncSSHPlusExistente all have to use the same test.
constexpr std::string_view kArgonPrefix = "$argon2id$";

std::string Q(const std::string& s) { return utils::Quote(utils::CutForLog(s)); }

bool FileExists(const std::string& path) {
  // The error_code overload does not throw on a filesystem error; a path that cannot be examined
  // counts as absent, and its phase is passed over.
  std::error_code ec;
  return std::filesystem::exists(path, ec);
}

}  // namespace

// Execute returns nothing, so counts and errors reach the caller through result, which has to
// outlive the run.
Run::Run(const Config& cfg, database::Pool& pool, Result& result) : cfg_(cfg), pool_(pool), result_(result) {}

// The deadline is computed anew at each call, so the budget is per statement and not for the run.
// When fn itself returns a status or result, the answer has two levels: the outer one tells
// whether the statement ran, the inner one what fn reported. Callers have to check both, outer
// first.
template <class F>
auto Run::Statement(F&& fn) {
  return pool_.Run(utils::Deadline::In(kStatementBudget), std::forward<F>(fn));
}

// ------------------------------------------------------------------ helpers

utils::Result<Run::Senha> Run::PrepareSenha(const std::string& text, const std::string& login) {
  // Three cases: a finished hash is kept as it is once it passes the caps, an empty text gives an
  // empty hash with the fallback flag set, and anything else is taken as plain text and hashed.
  // Only the first and last can fail, and the callers then leave the account out.
  if (text.rfind(kArgonPrefix, 0) == 0) {
    if (!utils::PasswordWithinCaps(text)) return utils::Error("hash argon2id fora dos limites");
    return Senha{text, false};
  }
  if (text.empty()) {
    utils::Logf("[MIGRATION] %s sem senha: conta sem senha utilizável até uma redefinição", Q(login).c_str());
    return Senha{"", true};
  }
  auto hash = middleware::HashPassword(text);
  if (!hash.ok()) return hash.error();
  return Senha{*hash, false};
}

bool Run::ShouldSkip(const std::vector<std::string>& prefixes, const std::string& login) {
  const std::string lower = utils::ToLower(login);
  for (const auto& prefix : prefixes) {
    // rfind with position 0 can match only at the start, which makes it a prefix test. Both sides
    // are lowered, so "LV_ana" is skipped by "lv_". An empty prefix would match every login.
    if (lower.rfind(utils::ToLower(prefix), 0) == 0) return true;
  }
  return false;
}

// Texts that were already hashes are counted in neither total. The callers count before the role
// check and the write, so the totals can include accounts that are refused afterwards.
void Run::TrackSenha(const Senha& s, const std::string& text) {
  if (s.fallback) {
    ++result_.senhas_fallback;
  } else if (text.rfind(kArgonPrefix, 0) != 0) {
    ++result_.senhas_convertidas;
  }
}

std::string Run::RoleOf(const std::string& id) const {
  auto it = pg_uuid_to_role_.find(id);
  // The map holds only resellers and representatives, filled by the preload and by their two
  // phases. An id that is not in it is taken as an administrator.
  return it == pg_uuid_to_role_.end() ? "admin" : it->second;
}

// Has to be asked before UpsertUsuario, so that a login already held by an account of another role
// is reported and not rewritten. It also sees accounts created earlier in the same run, because
// UpsertUsuario records their role. An unknown login is no conflict.
std::optional<std::string> Run::RoleConflict(const std::string& login, const std::string& perfil) const {
  auto it = username_to_role_.find(login);
  if (it == username_to_role_.end() || it->second == perfil) return std::nullopt;
  return utils::Format("conta de perfil %s não é %s", it->second.c_str(), perfil.c_str());
}

// ------------------------------------------------------------------ phases

void Run::Execute() {
  if (auto st = LoadAdminUUID(); !st.ok()) {
    result_.AddError("admin não encontrado no PG: " + st.error().message);
    return;
  }
  // Only a warning: default_plan_uuid_ stays empty, and the later phases then write no
  // subscription where no other plan applies.
  if (auto st = LoadDefaultPlanUUID(); !st.ok()) {
    utils::Logf("[MIGRATION] aviso: plano padrão %s não disponível: %s", Q(cfg_.default_plan).c_str(),
                st.error().message.c_str());
  }
  // Fatal, because with empty maps the role checks would find no conflict and existing accounts
  // would be taken as new.
  if (auto st = PreloadExistingUsers(); !st.ok()) {
    result_.AddError("pré-carregando usuários existentes: " + st.error().message);
    return;
  }
  RunSQLitePhases();
  // Runs last, so a login already imported from SQLite is found in username_to_uuid_ and
  // synchronised instead of being created.
  MigrateSSHPlus();
}

utils::Status Run::LoadAdminUUID() {
  auto id = Statement([](pqxx::nontransaction& tx) { return contas::AdminMaisAntigo(tx); });
  if (id.ok() && !id->ok()) {
    // The run's report names a missing administrator as the former system did.
    if (id->error().code == contas::kCodigoSemAdmin) return utils::Error("sql: no rows in result set");
    // Moves the inner failure to the outer level, so the single check below covers both and
    // id->value() is read only when both succeeded.
    id = id->error();
  }
  if (!id.ok()) return id.error();
  admin_uuid_ = id->value();
  return {};
}

utils::Status Run::LoadDefaultPlanUUID() {
  // An empty name means that no default plan is wanted; this is a success with default_plan_uuid_
  // left empty.
  if (cfg_.default_plan.empty()) return {};
  auto found = PlanoPorNome(cfg_.default_plan);
  if (!found.ok()) return found.error().Wrap("buscando plano padrão: ");
  if (!found->empty()) {
    default_plan_uuid_ = *found;
    utils::Logf("[MIGRATION] plano padrão encontrado: %s (%s)", Q(cfg_.default_plan).c_str(), found->c_str());
    return {};
  }
  auto new_id = utils::NewUUID();
  if (!new_id.ok()) return new_id.error().Wrap("criando plano padrão " + Q(cfg_.default_plan) + ": ");
  const std::string id = *new_id;
  auto inserted = Statement([&](pqxx::nontransaction& tx) { return catalogo::CriarPlanoPadrao(tx, id, cfg_.default_plan); });
  if (inserted.ok() && !inserted->ok()) inserted = inserted->error();
  if (!inserted.ok()) return inserted.error().Wrap("criando plano padrão " + Q(cfg_.default_plan) + ": ");
  // Set only after the insert succeeded; an id without a row behind it would be handed to every
  // later client and subscription.
  default_plan_uuid_ = id;
  utils::Logf("[MIGRATION] plano padrão criado: %s (%s)", Q(cfg_.default_plan).c_str(), id.c_str());
  return {};
}

utils::Status Run::PreloadExistingUsers() {
  return Statement([&](pqxx::nontransaction& tx) {
    // Deleted accounts are left out, so their logins count as unknown in the checks made here.
    // Logins are kept exactly as stored, and the later lookups are case-sensitive.
    auto rows = tx.exec("SELECT id::text, usuario, perfil::text FROM usuarios WHERE deletado_em IS NULL");
    for (const auto& row : rows) {
      const std::string id = row[0].as<std::string>(), login = row[1].as<std::string>(),
                        perfil = row[2].as<std::string>();
      username_to_uuid_[login] = id;
      username_to_role_[login] = perfil;
      if (perfil == "revenda" || perfil == "representante") pg_uuid_to_role_[id] = perfil;
    }
  });
}

// An empty string means that no plan has this name; an error means that the search itself failed.
// Callers have to tell the two apart before they create anything.
utils::Result<std::string> Run::PlanoPorNome(const std::string& nome) {
  auto found = Statement([&](pqxx::nontransaction& tx) { return catalogo::PlanoPorNome(tx, nome); });
  if (!found.ok()) return found.error();
  return *found;
}

utils::Result<Run::Upserted> Run::UpsertPlano(const OldPlano& p) {
  auto found = PlanoPorNome(p.nome);
  if (!found.ok()) return found.error();
  // An empty id from the search doubles as the sign that the plan is new: created becomes true and
  // a fresh id replaces the empty one. Otherwise the found id is kept and the import is told that
  // the row exists, so a second run with the same plan name updates it.
  Upserted out{*found, found->empty()};
  if (out.created) {
    auto new_id = utils::NewUUID();
    if (!new_id.ok()) return new_id.error();
    out.id = *new_id;
  }
  const catalogo::PlanoImportado dados{p.nome, p.tipo, p.max_conexoes, p.bandwidth_mbps, p.upload_mbps,
                                       p.max_udp_conns, p.ativo};
  auto st = Statement([&](pqxx::nontransaction& tx) { return catalogo::ImportarPlano(tx, out.id, !out.created, dados); });
  if (!st.ok()) return st.error();
  if (!st->ok()) return st->error();
  return out;
}

utils::Status Run::UpsertRevenda(const std::string& id, int64_t creditos, bool ativo) {
  auto st = Statement([&](pqxx::nontransaction& tx) { return contas::ImportarRevenda(tx, id, creditos, ativo); });
  if (!st.ok()) return st.error();
  return *st;
}

utils::Status Run::UpsertRepresentante(const std::string& id, const std::string& revenda, bool ativo,
                                       int64_t creditos) {
  auto st = Statement(
      [&](pqxx::nontransaction& tx) { return contas::ImportarRepresentante(tx, id, revenda, ativo, creditos); });
  if (!st.ok()) return st.error();
  return *st;
}

// ------------------------------------------------------------- account rows

utils::Result<Run::Upserted> Run::UpsertUsuario(const std::string& login, const std::string& email,
                                                const std::string& hash, const std::string& perfil, bool ativo) {
  contas::ContaImportada c;
  // A known login passes its id along, so the import works on that account; for an unknown login
  // the field keeps its default.
  if (auto it = username_to_uuid_.find(login); it != username_to_uuid_.end()) c.id_existente = it->second;
  c.usuario = login;
  c.nome = login;
  c.email = email;
  c.senha_hash = hash;
  c.perfil = perfil;
  c.ativo = ativo;
  auto written = Statement([&](pqxx::nontransaction& tx) { return contas::ImportarUsuario(tx, c); });
  if (!written.ok()) return written.error();
  if (!written->ok()) return written->error();
  const contas::UsuarioImportado& u = written->value();
  if (u.email_descartado) {
    utils::Logf("[MIGRATION] email duplicado %s (%s) — importando sem email", Q(login).c_str(), utils::CutForLog(email).c_str());
  }
  if (!u.criado && !ativo) {
    // A deactivated account keeps no way in: its web sessions go now, its
    // tunnels right after.
    auto ended = Statement([&](pqxx::nontransaction& tx) { return contas::EncerrarSessoesWeb(tx, u.id); });
    // Logged and not returned: the account has been written by now, and the caller should still
    // record its id.
    if (ended.ok() && !ended->ok()) utils::Logf("[MIGRATION] sessões de %s: %s", Q(login).c_str(), ended->error().message.c_str());
    contas::FecharTuneis(u.id);
  }
  username_to_uuid_[login] = u.id;
  // Only a created account gets its role recorded; for an existing one the entry from the preload
  // stays as it was.
  if (u.criado) username_to_role_[login] = perfil;
  return Upserted{u.id, u.criado};
}

utils::Status Run::UpsertCliente(const std::string& id, const std::string& plano, int64_t limite,
                                 const std::string& criador, const std::string& tipo_criador, bool ativo) {
  // Clamped while still 64 bits wide, since narrowing first could wrap. 0 and -5 become 1, and
  // 5000000000 becomes 2147483647.
  const std::int32_t lim = static_cast<std::int32_t>(std::clamp<int64_t>(limite, 1, INT32_MAX));
  auto st = Statement([&](pqxx::nontransaction& tx) {
    return contas::ImportarCliente(tx, id, plano, lim, contas::Criador{criador, tipo_criador}, ativo);
  });
  if (!st.ok()) return st.error();
  return *st;
}

utils::Status Run::UpsertAssinatura(const std::string& cliente, const std::string& plano, TimePoint inicia,
                                    TimePoint expira, const std::string& status) {
  auto st = Statement([&](pqxx::nontransaction& tx) {
    return contas::ImportarAssinatura(tx, cliente, plano, inicia, expira, status);
  });
  if (!st.ok()) return st.error();
  return *st;
}

// --------------------------------------------------------- legacy database

void Run::RunSQLitePhases() {
  // A missing file is a normal case, logged but not added to the errors, so a run on a host
  // without the legacy database can still succeed.
  if (!FileExists(cfg_.sqlite_path)) {
    utils::Logf("[MIGRATION] SQLite não encontrado em %s — pulando fases legado", Q(cfg_.sqlite_path).c_str());
    return;
  }
  auto db = LegacyDB::Open(cfg_.sqlite_path);
  if (!db.ok()) {
    result_.AddError("abrindo SQLite: " + db.error().message);
    return;
  }
  utils::Logf("[MIGRATION] SQLite aberto: %s", cfg_.sqlite_path.c_str());
  // Clients need the plan map and the ids of their parents, and representatives need their
  // reseller, hence this order. A phase that cannot read its table records an error and returns,
  // and the next ones still run with whatever the maps hold.
  MigratePlanos(*db);
  MigrateRevendas(*db);
  MigrateRepresentantes(*db);
  MigrateClientes(*db);
}

void Run::MigratePlanos(LegacyDB& db) {
  auto planos = db.ReadPlanos();
  if (!planos.ok()) {
    result_.AddError("lendo planos do SQLite: " + planos.error().message);
    return;
  }
  result_.planos_found = static_cast<int>(planos->size());
  utils::Logf("[MIGRATION] planos encontrados: %d", result_.planos_found);
  for (const auto& p : *planos) {
    auto up = UpsertPlano(p);
    if (!up.ok()) {
      result_.AddError(utils::Format("plano %s: %s", Q(p.nome).c_str(), up.error().message.c_str()));
      continue;
    }
    // Keyed by tipo, not by name, because clients refer to their plan through plano_tipo. If two
    // plans share a tipo, the later one wins. A plan that failed has no entry, and its clients get
    // the default plan.
    old_plano_to_uuid_[p.tipo] = up->id;
    ++(up->created ? result_.planos_created : result_.planos_updated);
  }
}

void Run::MigrateRevendas(LegacyDB& db) {
  auto read = db.ReadRevendedores();
  if (!read.ok()) {
    result_.AddError("lendo revendedores do SQLite: " + read.error().message);
    return;
  }
  // Counts the rows read, including those skipped or refused below, so found can exceed created
  // plus updated.
  result_.revendas_found = static_cast<int>(read->revendedores.size());
  utils::Logf("[MIGRATION] revendas encontradas: %d", result_.revendas_found);
  for (size_t i = 0; i < read->revendedores.size(); ++i) {
    const OldRevendedor& rev = read->revendedores[i];
    // The two vectors run in parallel: entry i of usuarios is the account of reseller i.
    const OldUsuario& u = read->usuarios[i];
    if (ShouldSkip(cfg_.skip_prefixes, u.nome)) continue;
    auto senha = PrepareSenha(u.senha_hash, u.nome);
    if (!senha.ok()) {
      result_.AddError(utils::Format("revenda %s senha: %s", Q(u.nome).c_str(), senha.error().message.c_str()));
      continue;
    }
    TrackSenha(*senha, u.senha_hash);
    if (auto conflict = RoleConflict(u.nome, "revenda")) {
      result_.AddError(utils::Format("revenda %s: %s", Q(u.nome).c_str(), conflict->c_str()));
      continue;
    }
    auto acc = UpsertUsuario(u.nome, u.email, senha->hash, "revenda", u.ativo);
    if (!acc.ok()) {
      result_.AddError(utils::Format("revenda %s: %s", Q(u.nome).c_str(), acc.error().message.c_str()));
      continue;
    }
    // Recorded before the reseller's own row is written, so that representatives and clients below
    // this account still resolve if that write fails. Such a failure is reported, but the account
    // exists and is still counted.
    old_user_id_to_uuid_[u.id] = acc->id;
    old_rev_to_uuid_[rev.id] = acc->id;
    pg_uuid_to_role_[acc->id] = "revenda";
    if (auto st = UpsertRevenda(acc->id, rev.creditos, rev.ativo); !st.ok()) {
      result_.AddError(utils::Format("revenda (upsert) %s: %s", Q(u.nome).c_str(), st.error().message.c_str()));
    }
    ++(acc->created ? result_.revendas_created : result_.revendas_updated);
  }
}

// Looks in three places, cheapest first: the ids mapped in this run, then the reseller's login
// among the known accounts, then the login in PostgreSQL. The last two find a reseller whose
// account exists although its row was skipped or refused in this run. An empty string without an
// error means that no such account exists.
utils::Result<std::string> Run::ResolveRevendaID(LegacyDB& db, const std::string& legacy_id) {
  if (auto it = old_rev_to_uuid_.find(legacy_id); it != old_rev_to_uuid_.end()) return it->second;
  auto login = db.ResellerLogin(legacy_id);
  if (!login.ok()) return utils::Error(utils::Format("lookup revendedor %s no SQLite: %s", legacy_id.c_str(),
                                                     login.error().message.c_str()));
  if (auto it = username_to_uuid_.find(*login); it != username_to_uuid_.end()) {
    // Remembered under the legacy id, so further representatives of the same reseller stop at the
    // first lookup.
    old_rev_to_uuid_[legacy_id] = it->second;
    return it->second;
  }
  auto found = Statement([&](pqxx::nontransaction& tx) {
    auto r = tx.exec_params("SELECT id::text FROM usuarios WHERE usuario = $1 AND deletado_em IS NULL", *login);
    return r.empty() ? std::string() : r[0][0].as<std::string>();
  });
  if (!found.ok()) return found.error();
  if (!found->empty()) {
    username_to_uuid_[*login] = *found;
    old_rev_to_uuid_[legacy_id] = *found;
  }
  return *found;
}

void Run::MigrateRepresentantes(LegacyDB& db) {
  auto read = db.ReadRepresentantes();
  if (!read.ok()) {
    result_.AddError("lendo representantes do SQLite: " + read.error().message);
    return;
  }
  result_.representantes_found = static_cast<int>(read->representantes.size());
  utils::Logf("[MIGRATION] representantes encontrados: %d", result_.representantes_found);
  for (size_t i = 0; i < read->representantes.size(); ++i) {
    const OldRepresentante& rep = read->representantes[i];
    const OldUsuario& u = read->usuarios[i];
    if (ShouldSkip(cfg_.skip_prefixes, u.nome)) continue;
    // Resolved before the password is touched: a representative without a reseller is not
    // imported, so it costs no hashing and enters no password total.
    auto revenda = ResolveRevendaID(db, rep.revendedor_id);
    if (!revenda.ok() || revenda->empty()) {
      result_.AddError(utils::Format("representante %s: revendedor %s não mapeado: %s", Q(u.nome).c_str(),
                                     rep.revendedor_id.c_str(),
                                     revenda.ok() ? "<nil>" : revenda.error().message.c_str()));
      continue;
    }
    auto senha = PrepareSenha(u.senha_hash, u.nome);
    if (!senha.ok()) {
      result_.AddError(
          utils::Format("representante %s senha: %s", Q(u.nome).c_str(), senha.error().message.c_str()));
      continue;
    }
    TrackSenha(*senha, u.senha_hash);
    if (auto conflict = RoleConflict(u.nome, "representante")) {
      result_.AddError(utils::Format("representante %s: %s", Q(u.nome).c_str(), conflict->c_str()));
      continue;
    }
    auto acc = UpsertUsuario(u.nome, u.email, senha->hash, "representante", u.ativo);
    if (!acc.ok()) {
      result_.AddError(utils::Format("representante %s: %s", Q(u.nome).c_str(), acc.error().message.c_str()));
      continue;
    }
    old_user_id_to_uuid_[u.id] = acc->id;
    old_rep_to_uuid_[rep.id] = acc->id;
    pg_uuid_to_role_[acc->id] = "representante";
    if (auto st = UpsertRepresentante(acc->id, *revenda, rep.ativo, rep.creditos); !st.ok()) {
      result_.AddError(
          utils::Format("representante (upsert) %s: %s", Q(u.nome).c_str(), st.error().message.c_str()));
    }
    ++(acc->created ? result_.representantes_created : result_.representantes_updated);
  }
}

void Run::MigrateClientes(LegacyDB& db) {
  auto read = db.ReadClientes();
  if (!read.ok()) {
    result_.AddError("lendo clientes do SQLite: " + read.error().message);
    return;
  }
  result_.clientes_found = static_cast<int>(read->size());
  utils::Logf("[MIGRATION] clientes encontrados: %d", result_.clientes_found);
  // Taken once, so every client of this phase is measured against the same instant.
  const TimePoint now = system_clock::now();
  for (const OldUsuario& u : *read) {
    if (ShouldSkip(cfg_.skip_prefixes, u.nome)) continue;
    if (u.legacy_admin) {
      utils::Logf("[MIGRATION] %s é administrador na instalação anterior — não importado como cliente",
                  Q(u.nome).c_str());
      continue;
    }
    // May still be empty when neither the client's plan type nor a default plan is known. The
    // client is written all the same, but the subscription step below is left out.
    std::string plano = default_plan_uuid_;
    if (auto it = old_plano_to_uuid_.find(u.plano_tipo); it != old_plano_to_uuid_.end()) plano = it->second;
    // The administrator is the creator unless the parent was mapped earlier in this run. A parent
    // that was skipped or failed has no entry, so its clients go to the administrator and are not
    // lost.
    std::string criador = admin_uuid_, tipo_criador = "admin";
    if (u.parent_id) {
      if (auto it = old_user_id_to_uuid_.find(*u.parent_id); it != old_user_id_to_uuid_.end()) {
        criador = it->second;
        tipo_criador = RoleOf(criador);
      }
    }
    auto senha = PrepareSenha(u.senha_hash, u.nome);
    if (!senha.ok()) {
      result_.AddError(utils::Format("cliente %s senha: %s", Q(u.nome).c_str(), senha.error().message.c_str()));
      continue;
    }
    TrackSenha(*senha, u.senha_hash);
    if (auto conflict = RoleConflict(u.nome, "cliente")) {
      result_.AddError(utils::Format("cliente %s: %s", Q(u.nome).c_str(), conflict->c_str()));
      continue;
    }
    auto acc = UpsertUsuario(u.nome, u.email, senha->hash, "cliente", u.ativo);
    if (!acc.ok()) {
      result_.AddError(utils::Format("cliente %s: %s", Q(u.nome).c_str(), acc.error().message.c_str()));
      continue;
    }
    old_user_id_to_uuid_[u.id] = acc->id;
    if (auto st = UpsertCliente(acc->id, plano, u.limite_conexoes, criador, tipo_criador, u.ativo); !st.ok()) {
      result_.AddError(utils::Format("cliente (upsert) %s: %s", Q(u.nome).c_str(), st.error().message.c_str()));
      // A subscription is not attempted without its client row, and the client is not counted. A
      // failure of the subscription itself, further down, is reported but leaves the client
      // counted.
      continue;
    }
    if (!plano.empty()) {
      // A client without an expiry date gets 30 days from the start of this phase. Being inactive
      // is enough for "expirado", even with a date in the future; an active client whose date was
      // yesterday gets it too, and one whose date is tomorrow gets "ativo".
      const TimePoint expira = u.expira_em.value_or(now + hours(24 * 30));
      const std::string status = (!u.ativo || expira < now) ? "expirado" : "ativo";
      if (auto st = UpsertAssinatura(acc->id, plano, u.criado_em, expira, status); !st.ok()) {
        result_.AddError(utils::Format("assinatura %s: %s", Q(u.nome).c_str(), st.error().message.c_str()));
      }
    }
    ++(acc->created ? result_.clientes_created : result_.clientes_updated);
  }
}

// ------------------------------------------------------------------ SSHPlus

utils::Status Run::SyncSSHPlusExistente(const std::string& id, const std::string& hash, const std::string& texto,
                                        int limit, TimePoint expira,
                                        const std::string& status) {
  // An empty hash comes from a user without a password, and the stored one is then kept. Password,
  // limit and expiry are written one after the other by separate statements: a failure ends the
  // call, but the earlier changes stay.
  if (!hash.empty()) {
    // A password the account already has is left alone (each run hashes it
    // anew); a new one is stored and ends the account's web sessions.
    auto atual = Statement([&](pqxx::nontransaction& tx) {
      auto r = tx.exec_params("SELECT senha_hash FROM usuarios WHERE id = $1", id);
      // c_str() gives an empty string for a NULL column, where as<std::string>() would throw. A
      // missing row gives an empty string too.
      return r.empty() ? std::string() : std::string(r[0][0].c_str());
    });
    if (!atual.ok()) return atual.error().Wrap("atualizando senha: ");
    // Equal strings settle the case of an imported hash. A plain password is hashed with a new
    // salt in each run, so its hash never repeats and the text has to be checked against the
    // stored one. A text that is itself a hash is kept out of that check, since it is not the
    // password.
    const bool mesma = *atual == hash || (!texto.empty() && texto.rfind(kArgonPrefix, 0) != 0 &&
                                          middleware::CheckPassword(texto, *atual));
    if (!mesma) {
      auto st = Statement([&](pqxx::nontransaction& tx) {
        return contas::GravarSenha(tx, id, contas::SenhaNova::Importada(hash));
      });
      if (!st.ok()) return st.error().Wrap("atualizando senha: ");
      if (!st->ok()) return st->error().Wrap("atualizando senha: ");
    }
  }
  auto st = Statement([&](pqxx::nontransaction& tx) { return contas::ImportarLimite(tx, id, limit); });
  if (!st.ok()) return st.error().Wrap("atualizando limite: ");
  if (!st->ok()) return st->error().Wrap("atualizando limite: ");
  // The expiry is written together with a plan, so without a default plan it is left as it is and
  // the call still succeeds.
  if (default_plan_uuid_.empty()) return {};
  auto exp = Statement([&](pqxx::nontransaction& tx) {
    return contas::ImportarExpiracao(tx, id, default_plan_uuid_, expira, status);
  });
  if (!exp.ok()) return exp.error();
  return *exp;
}

void Run::MigrateSSHPlus() {
  if (!FileExists(cfg_.sshplus_users)) {
    utils::Logf("[MIGRATION] SSHPlus não encontrado em %s — pulando fase SSHPlus", Q(cfg_.sshplus_users).c_str());
    return;
  }
  auto read = ReadSSHPlusUsers(cfg_.sshplus_users, cfg_.sshplus_pass_dir);
  if (!read.ok()) {
    result_.AddError("lendo SSHPlus: " + read.error().message);
    return;
  }
  result_.sshplus_found = static_cast<int>(read->users.size());
  utils::Logf("[MIGRATION] SSHPlus usuários encontrados: %d", result_.sshplus_found);
  const TimePoint now = system_clock::now();
  for (size_t i = 0; i < read->users.size(); ++i) {
    const SSHPlusUser& u = read->users[i];
    // Runs parallel to users. A marked login is reported before anything else is done with it, so
    // it reaches neither the hashing nor a write.
    if (read->unsafe[i]) {
      result_.AddError(utils::Format("SSHPlus %s: login inválido", Q(u.username).c_str()));
      continue;
    }
    if (ShouldSkip(cfg_.skip_prefixes, u.username)) {
      ++result_.sshplus_skipped;
      continue;
    }
    auto senha = PrepareSenha(u.password, u.username);
    if (!senha.ok()) {
      result_.AddError(utils::Format("SSHPlus %s senha: %s", Q(u.username).c_str(), senha.error().message.c_str()));
      continue;
    }
    TrackSenha(*senha, u.password);
    // The empty text has to be caught here, because ParseSQLiteTime would turn it into the current
    // time and the account would get no 30 days.
    const TimePoint expira = u.expires.empty() ? now + hours(24 * 30) : ParseSQLiteTime(u.expires);
    const std::string status = expira < now ? "expirado" : "ativo";
    // Known accounts include those imported from SQLite a moment ago. They get only password,
    // limit and expiry; creator and active flag are not touched by this path. An account of
    // another role is reported and left alone, so that a system login of the same name cannot
    // change a reseller's password.
    if (auto known = username_to_uuid_.find(u.username); known != username_to_uuid_.end()) {
      const auto role = username_to_role_.find(u.username);
      if (role != username_to_role_.end() && role->second != "cliente") {
        result_.AddError(utils::Format("SSHPlus sync %s: conta de perfil %s não é cliente", Q(u.username).c_str(),
                                       role->second.c_str()));
        continue;
      }
      if (auto st = SyncSSHPlusExistente(known->second, senha->hash, u.password, u.limit, expira, status); !st.ok()) {
        result_.AddError(utils::Format("SSHPlus sync %s: %s", Q(u.username).c_str(), st.error().message.c_str()));
        continue;
      }
      ++result_.sshplus_updated;
      continue;
    }
    // An unknown login becomes an active client without an email address, created by the
    // administrator on the default plan. As for SQLite clients, a failed client row ends the work
    // on this user, while a failed subscription is reported and the user still counted.
    auto acc = UpsertUsuario(u.username, "", senha->hash, "cliente", true);
    if (!acc.ok()) {
      result_.AddError(
          utils::Format("SSHPlus novo usuário %s: %s", Q(u.username).c_str(), acc.error().message.c_str()));
      continue;
    }
    if (auto st = UpsertCliente(acc->id, default_plan_uuid_, u.limit, admin_uuid_, "admin", true); !st.ok()) {
      result_.AddError(utils::Format("SSHPlus cliente %s: %s", Q(u.username).c_str(), st.error().message.c_str()));
      continue;
    }
    if (!default_plan_uuid_.empty()) {
      // No creation date is used for these users, so the subscription starts at the time this
      // phase began.
      if (auto st = UpsertAssinatura(acc->id, default_plan_uuid_, now, expira, status); !st.ok()) {
        result_.AddError(
            utils::Format("SSHPlus assinatura %s: %s", Q(u.username).c_str(), st.error().message.c_str()));
      }
    }
    ++(acc->created ? result_.sshplus_created : result_.sshplus_updated);
  }
}

}  // namespace migration

/*
 * Implements the Accounts interface on database::DB by forwarding each call and turning database
 * users into the proxy's own Account values. Errors go back unchanged, since CheckLogin reads
 * their kind to tell a refused login from a server fault. Ending a session has a second path: when
 * the write fails, the finish is also queued in a SessionFinishRetry, which writes it through its
 * own DB handle.
 */
#include "proxy/db_accounts.hpp"

#include "database/session_finish.hpp"
#include "internal/utils/log.hpp"

namespace proxy {

namespace {

Account ToAccount(const database::Usuario& u) { return {u.ID, u.Nome, u.Usuario, u.Perfil, u.LimiteConexoes}; }

class DBAccounts final : public Accounts {
 public:
  // db_ must stay declared before retry_: members are built in declaration order, and the lambda
  // copies db_ after it has been moved in.
  explicit DBAccounts(database::DB db)
      : db_(std::move(db)),
        retry_([db = db_](const database::SessionFinishRetry::Finish& f) {
          // A queued finish keeps only the id and two totals, so the retry writes zeros for pdown
          // and pup.
          return db.FinalizarSessao(f.id, f.bytes_down, f.bytes_up, 0, 0, "disconnect");
        }) {}

  utils::Result<Login> AutenticarUsuario(const std::string& login, const std::string& password) override {
    auto r = db_.AutenticarUsuario(login, password);
    if (!r.ok()) return r.error();
    Login out;
    out.account = ToAccount(r->usuario);
    out.plano = r->plano;
    return out;
  }
  utils::Result<bool> AssinaturaAtiva(const std::string& id) override { return db_.AssinaturaAtiva(id); }
  utils::Result<std::vector<database::DB::SemAcesso>> ContasSemAcesso(const std::vector<std::string>& ids) override {
    return db_.ContasSemAcesso(ids);
  }
  utils::Result<std::optional<sessions::PlanoDB>> ObterPlano(const std::string& nome) override {
    return db_.ObterPlano(nome);
  }
  utils::Result<std::optional<Account>> ObterUsuarioPorID(const std::string& id) override {
    auto r = db_.ObterUsuarioPorID(id);
    if (!r.ok()) return r.error();
    // No such user is a success holding an empty optional, not an error.
    if (!r->has_value()) return std::optional<Account>();
    return std::optional<Account>(ToAccount(**r));
  }
  utils::Status CriarSessao(const std::string& id, const std::string& usuario_id, const std::string& remote,
                            const std::string& tipo) override {
    return db_.CriarSessao(id, usuario_id, remote, "", tipo);
  }
  utils::Status FinalizarSessao(const std::string& id, uint64_t down, uint64_t up, uint64_t pdown, uint64_t pup,
                                const std::string& motivo) override {
    auto st = db_.FinalizarSessao(id, static_cast<int64_t>(down), static_cast<int64_t>(up),
                                  static_cast<int64_t>(pdown), static_cast<int64_t>(pup), motivo);
    if (!st.ok()) {
      // The database is away: the row is finished when it answers again.
      utils::Logf("[db] sessão %s não finalizada (%s): nova tentativa quando o banco voltar", id.c_str(),
                  st.error().message.c_str());
      retry_.Add({id, static_cast<int64_t>(down), static_cast<int64_t>(up)});
    }
    // The first failure is returned even though the finish is now queued.
    return st;
  }
  utils::Status InserirLog(const std::string& nivel, const std::string& acao, const std::string& usuario_id,
                           const std::string& ip, const std::string& msg) override {
    return db_.InserirLog(nivel, acao, usuario_id, ip, msg);
  }

 private:
  database::DB db_;
  database::SessionFinishRetry retry_;
};

}  // namespace

// Connectivity is tested once, here; with a null result CheckLogin answers every login as busy.
std::shared_ptr<Accounts> NewDBAccounts(database::DB db) {
  if (!db.IsConnected()) return nullptr;
  return std::make_shared<DBAccounts>(std::move(db));
}

}  // namespace proxy

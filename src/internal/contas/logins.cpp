#include "internal/contas/logins.hpp"

#include "internal/contas/contas.hpp"
#include "internal/contas/tentar.hpp"

namespace contas {

namespace {

// Variants tried before giving up (each costs one lock and one query).
constexpr int kMaxVariantes = 1000;

// A plan order holds its login while it is pending and its charge has not
// expired; the same reading of "live" as the checkout's one order per login.
constexpr const char* kReservado =
    "EXISTS (SELECT 1 FROM pedidos_planos_publicos WHERE usuario = $1 AND status = 'pendente' "
    "AND pix_expira_em > now() AND ($2 = '' OR id::text <> $2))";

// Whether the (locked) login is held by another pending order, and whether
// an account has it.
struct Ocupacao {
  bool reservado = false;
  bool em_uso = false;
};

utils::Result<Ocupacao> LerOcupacao(pqxx::transaction_base& tx, const std::string& usuario,
                                    const std::string& pedido_id) {
  auto lock = TravarLogin(tx, usuario);
  if (!lock.ok()) return lock.error();
  return Tentar([&]() -> utils::Result<Ocupacao> {
    auto r = tx.exec_params(std::string("SELECT ") + kReservado +
                                ", EXISTS (SELECT 1 FROM usuarios WHERE usuario = $1)",
                            usuario, pedido_id);
    return Ocupacao{r[0][0].as<bool>(), r[0][1].as<bool>()};
  });
}

}  // namespace

utils::Status TravarLogin(pqxx::transaction_base& tx, const std::string& usuario) {
  return Tentar([&]() -> utils::Status {
    tx.exec_params("SELECT pg_advisory_xact_lock(1, hashtext($1))", usuario);
    return utils::Status::Ok();
  });
}

utils::Status ConferirLogin(pqxx::transaction_base& tx, const std::string& usuario, const std::string& pedido_id) {
  auto lock = TravarLogin(tx, usuario);
  if (!lock.ok()) return lock.error();
  return Tentar([&]() -> utils::Status {
    auto r = tx.exec_params(std::string("SELECT ") + kReservado, usuario, pedido_id);
    if (r[0][0].as<bool>()) return utils::Error(kTextoLoginReservado, kCodigoLoginReservado);
    return utils::Status::Ok();
  });
}

std::string VarianteDeLogin(const std::string& login, int n) {
  std::string sufixo = std::to_string(n);
  std::size_t base = login.size() + sufixo.size() <= kLoginMaximo ? login.size() : kLoginMaximo - sufixo.size();
  return login.substr(0, base) + sufixo;
}

utils::Result<std::string> LoginLivre(pqxx::transaction_base& tx, const std::string& desejado,
                                      const std::string& pedido_id) {
  for (int n = 1; n <= kMaxVariantes; n++) {
    std::string candidato = n == 1 ? desejado : VarianteDeLogin(desejado, n);
    auto o = LerOcupacao(tx, candidato, pedido_id);
    if (!o.ok()) return o.error();
    if (!o->reservado && !o->em_uso) return candidato;
  }
  return utils::Error("nenhuma variante livre do login " + desejado, kCodigoConflito);
}

utils::Result<bool> EmailEmUso(pqxx::transaction_base& tx, const std::string& email) {
  if (email.empty()) return false;
  return Tentar([&]() -> utils::Result<bool> {
    return tx.exec_params("SELECT EXISTS (SELECT 1 FROM usuarios WHERE email = $1)", email)[0][0].as<bool>();
  });
}

}  // namespace contas

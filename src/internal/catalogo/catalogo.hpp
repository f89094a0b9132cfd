#pragma once
// The catalogue: plans with the administrator's price, credit packages, the
// resellers' top-up orders and the store's package orders, as the
// administrator reads and writes them.
//
// Every function runs in the caller's transaction (pqxx::work or
// pqxx::nontransaction) and returns database failures as values (SQLSTATE as
// code); after a failure a pqxx::work must be rolled back. Money is integer
// cents; credits are whole numbers.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <pqxx/pqxx>

#include "internal/utils/result.hpp"

namespace catalogo {

// Called with the reason of each row that cannot be read (the row is left out).
using Ruim = std::function<void(const std::string&)>;

// ------------------------------------------------------------------- plans

struct Plano {
  std::string id;
  std::string nome;
  std::optional<std::string> tag, descricao;
  std::int32_t maximo_dias = 0;
  std::int32_t maximo_conexoes = 0;
  std::optional<std::int32_t> download_mbps, upload_mbps;
  bool protocolo_ssh = false, protocolo_v2ray = false, protocolo_udp = false;
  bool destaque = false, ativo = false;
  std::string criado_em;         // dd/mm/yyyy
  std::int64_t preco_centavos = 0;  // the administrator's active price, 0 without one
};

// The members of a plan creation or update (absent: not given).
struct DadosPlano {
  std::optional<std::string> nome, tag, descricao;
  std::optional<std::int32_t> maximo_dias, maximo_conexoes, download_mbps, upload_mbps;
  std::optional<bool> protocolo_ssh, protocolo_v2ray, protocolo_udp, destaque, ativo;
};

// ListarPlanos: the live plans, oldest first, each once with the price of the
// oldest live administrator. A plan without maximo_conexoes cannot be read.
utils::Result<std::vector<Plano>> ListarPlanos(pqxx::transaction_base& tx, const Ruim& ruim = nullptr);

// CriarPlano inserts an active plan with this id: nome and maximo_dias as
// given, absent booleans false, absent optional values NULL, maximo_conexoes
// as given (the caller raises it).
utils::Status CriarPlano(pqxx::transaction_base& tx, const std::string& id, const DadosPlano& d);

// AtualizarPlano sets every given member of the live plan and atualizado_em.
utils::Status AtualizarPlano(pqxx::transaction_base& tx, const std::string& id, const DadosPlano& d);

// ExcluirPlano soft-deletes the live plan (deletado_em now, ativo false).
utils::Status ExcluirPlano(pqxx::transaction_base& tx, const std::string& id);

// PlanoVivo: a plan with this id exists and is not deleted.
utils::Result<bool> PlanoVivo(pqxx::transaction_base& tx, const std::string& id);

// DefinirPreco inserts or replaces the owner's price of the plan; a new row
// is active, an existing one keeps its ativo (administrator) or becomes
// active again (the panels). A plan id of no plan fails with SQLSTATE 23503.
enum class AtivoDoPreco { Mantem, Reativa };
utils::Status DefinirPreco(pqxx::transaction_base& tx, const std::string& plano_id, const std::string& dono_id,
                           std::int64_t centavos, AtivoDoPreco ativo = AtivoDoPreco::Mantem);

// A plan on sale: live and active, with one owner's active price.
struct PlanoAVenda {
  std::string id, nome;
  std::string tag, descricao;  // "" when NULL
  std::optional<std::int32_t> maximo_conexoes, download_mbps, upload_mbps;  // none: no such limit
  std::int32_t maximo_dias = 0;
  bool protocolo_ssh = false, protocolo_v2ray = false, protocolo_udp = false, destaque = false;
  std::optional<std::int64_t> preco_centavos;  // none without an active price of that owner
};

// The order of a plan list: the store's (featured first, then fewer days) or
// by name (the panels).
enum class OrdemPlanos { Loja, Nome };

// PlanosAVenda lists the plans on sale with the active price of `dono` (no
// owner: no prices). A row whose price cannot be read goes to `ruim`.
utils::Result<std::vector<PlanoAVenda>> PlanosAVenda(pqxx::transaction_base& tx, const std::optional<std::string>& dono,
                                                    OrdemPlanos ordem, const Ruim& ruim = nullptr);

// PlanoAVendaPorID: that plan if it is on sale, with the active price of `dono`.
utils::Result<std::optional<PlanoAVenda>> PlanoAVendaPorID(pqxx::transaction_base& tx, const std::string& id,
                                                          const std::optional<std::string>& dono);

// PrecosDaRevendaDe: the active prices (cents by plan id) of the reseller of
// the representative `representante_id`; empty when it has none.
utils::Result<std::map<std::string, std::int64_t>> PrecosDaRevendaDe(pqxx::transaction_base& tx,
                                                                    const std::string& representante_id);

// The import's plans (row by row: pass a pqxx::nontransaction).

// PlanoPorNome: the oldest live plan with that name; "" when there is none.
utils::Result<std::string> PlanoPorNome(pqxx::transaction_base& tx, const std::string& nome);

// A plan of the former system: its limits as they were.
struct PlanoImportado {
  std::string nome, tag;
  std::int64_t maximo_conexoes = 0, download_mbps = 0, upload_mbps = 0, limite_udp = 0;
  bool ativo = false;
};

// ImportarPlano replaces the limits and the flag of the plan `id` when it
// exists (existe), else inserts it with this id, 30 days and SSH.
utils::Status ImportarPlano(pqxx::transaction_base& tx, const std::string& id, bool existe, const PlanoImportado& p);

// CriarPlanoPadrao inserts the plan given to imported accounts without one:
// 1 connection, 10/5 Mbps, 1 UDP, 30 days, SSH, active (nothing when the
// insert conflicts).
utils::Status CriarPlanoPadrao(pqxx::transaction_base& tx, const std::string& id, const std::string& nome);

// ---------------------------------------------------------------- packages

struct Pacote {
  std::string id;
  std::string nome;
  std::optional<std::string> descricao, slug, badge, periodo;
  std::optional<std::string> features_json;  // the stored JSON text; none when NULL
  std::int64_t creditos_centavos = 0;        // the numeric credits in hundredths
  std::int64_t preco_centavos = 0;
  bool destaque = false, ativo = false;
  std::int32_t ordem = 0;
  std::string criado_em;  // dd/mm/yyyy
};

struct DadosPacote {
  std::optional<std::string> nome, descricao, slug, badge, periodo;
  std::optional<std::int64_t> creditos;  // whole credits
  std::optional<std::int64_t> preco_centavos;
  std::optional<bool> destaque, ativo;
  std::optional<std::int32_t> ordem;
  std::optional<std::vector<std::string>> features;
};

// ListarPacotes: every package, by ordem, then creation.
utils::Result<std::vector<Pacote>> ListarPacotes(pqxx::transaction_base& tx, const Ruim& ruim = nullptr);

// PacotesAtivos: the active packages, by ordem, then creation (what the store
// and the reseller panel offer).
utils::Result<std::vector<Pacote>> PacotesAtivos(pqxx::transaction_base& tx, const Ruim& ruim = nullptr);

// PacoteAtivo: the active package of this id; none when there is none. A
// package whose amounts cannot be read is an error.
utils::Result<std::optional<Pacote>> PacoteAtivo(pqxx::transaction_base& tx, const std::string& id);

// CriarPacote inserts the package (absent texts NULL, absent booleans false,
// absent ordem 0, absent features the empty list); nome, creditos and the
// price must be given.
utils::Status CriarPacote(pqxx::transaction_base& tx, const std::string& id, const DadosPacote& d);

// AtualizarPacote sets every given member (features replaces the list).
utils::Status AtualizarPacote(pqxx::transaction_base& tx, const std::string& id, const DadosPacote& d);

// ExcluirPacote deletes the row; a public order that refers to it makes the
// database refuse (23503), answered 409 with kTextoPacoteEmUso.
inline constexpr const char* kTextoPacoteEmUso =
    "pacote em uso: há pedidos da loja para este pacote; desative-o em vez de excluir";
utils::Status ExcluirPacote(pqxx::transaction_base& tx, const std::string& id);

// ------------------------------------------------------------------ orders

struct PedidoRecarga {
  std::string id;
  std::string revenda;  // the login of the account that placed it
  std::int64_t creditos_centavos = 0;
  std::int64_t valor_centavos = 0;
  std::string status;
  std::string criado_em;    // dd/mm/yyyy hh:mm
  std::string aprovado_em;  // same, "" when never approved
};

// ListarPedidos: the 100 newest top-up orders; unreadable rows are skipped.
utils::Result<std::vector<PedidoRecarga>> ListarPedidos(pqxx::transaction_base& tx);

// A top-up order as its own account lists it.
struct PedidoDaConta {
  std::string id;
  std::string status;
  std::int64_t creditos_centavos = 0;
  std::int64_t valor_centavos = 0;
  std::string criado_em;  // dd/mm/yyyy hh:mm
  std::string pacote;     // the package's name, "" without one
};

// PedidosDaConta: the account's 50 newest top-up orders; a row whose amounts
// cannot be read goes to `ruim`.
utils::Result<std::vector<PedidoDaConta>> PedidosDaConta(pqxx::transaction_base& tx, const std::string& usuario_id,
                                                         const Ruim& ruim = nullptr);

// CriarPedido registers a pending top-up order of the account (a package id,
// or none) and returns its id.
utils::Result<std::string> CriarPedido(pqxx::transaction_base& tx, const std::string& usuario_id,
                                       const std::optional<std::string>& pacote_id, std::int64_t creditos,
                                       std::int64_t valor_centavos);

struct Aprovacao {
  std::string usuario_id;
  std::int64_t creditos = 0;
};

// AprovarPedido, inside the caller's transaction: locks the pending order,
// books its credits as one 'compra' row and marks it 'pago' now. None when
// no pending order has this id (also after a concurrent approval or
// cancellation committed). An order whose credits are not whole fails with
// "créditos não inteiros no pedido". `ledger_falhou` tells a failure of the
// ledger row from the others.
utils::Result<std::optional<Aprovacao>> AprovarPedido(pqxx::transaction_base& tx, const std::string& id,
                                                      bool* ledger_falhou = nullptr);

// CancelarPedido marks a pending order 'cancelado' now; false when none.
utils::Result<bool> CancelarPedido(pqxx::transaction_base& tx, const std::string& id);

struct PedidoPublico {
  std::string id;
  std::string contato_email;
  std::string pacote;  // the package's name
  std::int64_t valor_centavos = 0;
  std::string status;
  std::string criado_em;  // dd/mm/yyyy hh:mm
  std::optional<std::string> dono_id;
};

// ListarPedidosPublicos: the store's 100 newest package orders.
utils::Result<std::vector<PedidoPublico>> ListarPedidosPublicos(pqxx::transaction_base& tx);

// LerPedidoPublico: one package order of the store, none when unknown.
utils::Result<std::optional<PedidoPublico>> LerPedidoPublico(pqxx::transaction_base& tx, const std::string& id);

// The state of one store order, package or plan, as the buyer's page polls it.
struct EstadoPedidoLoja {
  bool pacote = false;        // a package order; false: a plan order
  std::string status;
  std::int64_t creditos = 0;  // the package's whole credits; 0 for a plan or a package gone
  std::string txid;           // the charge's txid, "" without one
  std::optional<std::string> dono_id;
  std::string usuario;        // a paid plan order: the login its account was given; "" otherwise
};

// LerEstadoPedidoLoja: the package order of this id, else the plan order of
// this id; none when neither exists.
utils::Result<std::optional<EstadoPedidoLoja>> LerEstadoPedidoLoja(pqxx::transaction_base& tx, const std::string& id);

// A plan order of the store.
struct PedidoPlano {
  std::string id;
  std::string nome, usuario, contato_email;
  std::string plano;  // the plan's name
  std::int64_t valor_centavos = 0;
  std::string status;
  std::string criado_em;  // dd/mm/yyyy hh:mm
  std::string dono;       // the owner's login, "" for the administrator's store
};

// ListarPedidosPlanos: the store's 100 newest plan orders in that status
// (pendente, pago, ...), or of every status when it is empty.
utils::Result<std::vector<PedidoPlano>> ListarPedidosPlanos(pqxx::transaction_base& tx, const std::string& status);

}  // namespace catalogo

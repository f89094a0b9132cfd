#pragma once
// The client-account rule set, written once for every writer of client
// accounts: the administrator, the reseller and representative panels, the
// store (a paid plan order) and the import.
//
// A client account is a `usuarios` row (perfil 'cliente'), a `clientes` row
// with the same id and, when it has a plan, an `assinaturas_clientes` row.
// Each writer passes its Politica; the policies differ only in the fields of
// that record. Every function runs its statements in the caller's
// transaction (pqxx::work for the admin, the panels and the store; the
// import passes a pqxx::nontransaction, so each statement commits alone).
// A failed statement leaves a pqxx::work aborted: the caller must roll back
// on any error (database::TxResult does).
//
// Errors are utils::Error; Classificar tells the caller which answer fits.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <nlohmann/json.hpp>
#include <pqxx/pqxx>

#include "internal/utils/deadline.hpp"
#include "internal/utils/result.hpp"

namespace sessions {
class Manager;
}

namespace database {
class Pool;
}

namespace contas {

using Clock = std::chrono::system_clock;
using Instante = Clock::time_point;

// ---------------------------------------------------------------------------
// Status word and avatar colour

// Bounds of statusCliente. Estritos: the administrator's client list and
// read. Inclusivos: the dashboard, the reseller and representative panels
// and the client panel.
enum class Limites { Estritos, Inclusivos };

// statusCliente gives "inativo" when the account is inactive; "expirado"
// without an expiry (no active subscription: the tunnel refuses it) or when
// the latest active subscription's expiry lies before `agora` (Inclusivos: at
// or before); "expira2d" when it lies before `agora` + 48 h (Inclusivos: at
// or before); else "ativo". Take `agora` once per list.
const char* statusCliente(bool ativo, std::optional<Instante> expira_em, Instante agora, Limites limites);

// cor is the admin page's avatar tag: the first byte of the id text modulo 3
// gives "ab", "bc" or "ca"; an empty id gives "ab".
const char* cor(std::string_view id);

// DataBR writes an instant as the local date "dd/mm/yyyy".
std::string DataBR(Instante t);
// DataHoraBR writes an instant as the local "dd/mm/yyyy hh:mm" (24-hour).
std::string DataHoraBR(Instante t);

// InstanteDeMicros turns microseconds since the epoch (as SQL gives them
// with EXTRACT(EPOCH FROM x::timestamptz) * 1000000) into an Instante.
Instante InstanteDeMicros(std::int64_t micros);
// SQLMicros(col) is the SQL expression that reads a timestamp column (local,
// without zone) as such microseconds, e.g. SQLMicros("a.expira_em").
std::string SQLMicros(std::string_view coluna);

// ---------------------------------------------------------------------------
// Request bodies (strict JSON: an object; wrong types, fractions and values
// outside 32 bits are refused; unknown keys are ignored; null = absent).

// The client creation body, shared by the administrator and the panels.
struct CriacaoCliente {
  std::string Nome;
  std::string Usuario;
  std::string Senha;
  std::string Email;
  std::string PlanoID;
  std::int32_t LimiteConexoes = 0;
  bool LimiteInformado = false;  // limite_conexoes was in the body
  std::int32_t Dias = 0;
};

// The client update body; every member optional.
struct AtualizacaoCliente {
  std::optional<std::string> Nome;
  std::optional<std::string> Senha;
  std::optional<std::string> PlanoID;
  std::optional<std::int32_t> LimiteConexoes;
  std::optional<bool> Ativo;
  std::optional<std::int32_t> DiasAdicionar;
};

// Decoding fails with the error "body inválido".
utils::Result<CriacaoCliente> DecodificarCriacao(std::string_view body);
utils::Result<AtualizacaoCliente> DecodificarAtualizacao(std::string_view body);

// A connection limit given below 1 is refused (400) on every road, at
// creation and at update: RecusaLimite gives kTextoLimiteMinimo for it.
inline constexpr const char* kTextoLimiteMinimo = "limite_conexoes deve ser no mínimo 1";
std::optional<std::string> RecusaLimite(std::optional<std::int32_t> limite);

// The creation defaults: a limit not given becomes 1, days under 1 become 30.
void AplicarPadroes(CriacaoCliente& c);

// ---------------------------------------------------------------------------
// Policies

enum class Chamador { Admin, Painel, Loja, Importacao };

struct Politica {
  Chamador chamador;

  // Account id: a v4 UUID made here (admin, store), the column default
  // (panels), or the one the caller gives (import).
  enum class Id { GeradoAqui, PadraoDaColuna, DadoPeloChamador } id;

  // usuarios.criado_por: the creator (panels, store) or NULL (admin, import).
  bool grava_criado_por;

  // The creator when the caller names none: the oldest live admin with
  // tipo 'admin' (store); otherwise the caller must name one.
  bool criador_padrao_admin;

  // Connection limit and days: from the body with the defaults (admin,
  // panels), from the live plan (store: maximo_conexoes, NULL -> 1, and
  // maximo_dias), or as imported (limit under 1 -> 1).
  enum class Limite { DoCorpo, DoPlano, Importado } limite;

  // Expiry: start + days x 24 h (admin), start + calendar days at the same
  // local clock time (panels, store), or as imported.
  enum class Prazo { Horas24, DiasCalendario, Importado } prazo;

  // A plan snapshot is written (admin, store).
  bool snapshot;

  // The error text of a taken login or e-mail (SQLSTATE 23505 on usuarios),
  // given the login, the e-mail and the database's own text.
  std::function<std::string(const std::string& usuario, const std::string& email, const std::string& causa)>
      texto_conflito;

  // Import: an e-mail taken by another account is dropped and the account
  // inserted without it.
  bool email_duplicado_sem_email;

  // Update: an empty plano_id keeps the plan (admin, import) or clears it
  // (panels).
  enum class PlanoVazio { Mantem, Limpa } plano_vazio;

  // Update: a connection limit under 1 is stored as 1 (panels, import) or as
  // given (admin).
  bool limite_minimo_na_atualizacao;

  // Days added, on every road: the latest active subscription runs from
  // max(expiry, now) by the days and becomes 'ativo'; without one a
  // subscription starts now on the client's plan (or without a plan). The
  // admin counts 24-hour days for a new one; the panels set renovado_em.
  enum class Dias { AdminEstende, PainelRenova } dias;

  // Deactivating the account (update with ativo false) deletes its web
  // sessions in the same transaction (admin).
  bool desativar_encerra_sessoes;
};

const Politica& PoliticaAdmin();
const Politica& PoliticaPainel();
const Politica& PoliticaLoja();
const Politica& PoliticaImportacao();

// ---------------------------------------------------------------------------
// Error classes

enum class Falha {
  Conflito,            // login or e-mail taken (SQLSTATE 23505): admin 409, panels 409
  LoginReservado,      // login held by a pending store order: 409 kTextoLoginReservado on every road
  PlanoInvalido,       // "plano_id inválido" (400)
  PlanoNaoEncontrado,  // "plano não encontrado" (400)
  DadoInvalido,        // a value PostgreSQL refuses as data (class 22: expiry out of range, ...)
  Outra,               // anything else (500)
};
Falha Classificar(const utils::Error& e);

// The refusal a caller answers for an error of the rule set: 409 with the
// caller's own text for a taken login or e-mail, 409 with the one text of a
// login held by a pending store order (logins.hpp), 400 "plano_id inválido",
// 400 "plano não encontrado", 400 "body inválido" for refused data; none for
// any other error (the caller's 500).
struct RecusaConta {
  int status = 0;
  std::string texto;
};
std::optional<RecusaConta> Recusar(const utils::Error& e, std::string_view texto_conflito);

// Error codes carried by the module's own errors (utils::Error::code).
inline constexpr const char* kCodigoPlanoInvalido = "contas:plano_invalido";
inline constexpr const char* kCodigoPlanoNaoEncontrado = "contas:plano_nao_encontrado";
inline constexpr const char* kCodigoConflito = "23505";

// ---------------------------------------------------------------------------
// Plans

// ParsePlanoID: an empty text is no plan; a text that is not a UUID fails
// with "plano_id inválido" (kCodigoPlanoInvalido); else the canonical text.
utils::Result<std::optional<std::string>> ParsePlanoID(std::string_view texto);

// VerificarPlano: fails with "plano não encontrado" unless a live plan has
// this (canonical) id.
utils::Status VerificarPlano(pqxx::transaction_base& tx, const std::string& plano_id);

// inserirSnapshotPlano copies the live plan's limits into a new
// snapshots_planos row (new v4 id) and returns that id. Given no plan it does
// nothing and returns none. A plan id of no live plan fails with
// "plano não encontrado" and writes nothing. (The store's criarSnapshotTx.)
utils::Result<std::optional<std::string>> inserirSnapshotPlano(pqxx::transaction_base& tx,
                                                               const std::optional<std::string>& plano_id);

// LimiteDoPlano: the connection limit a store sale of this live plan gives
// its client (maximo_conexoes, NULL -> 1), and the plan's days. Fails with
// "plano não encontrado" when no live plan has this id.
struct LimitesPlano {
  std::int32_t limite_conexoes = 1;
  std::int32_t dias = 0;
};
utils::Result<LimitesPlano> LimiteDoPlano(pqxx::transaction_base& tx, const std::string& plano_id);

// AdminMaisAntigo: the oldest live administrator (ORDER BY criado_em, id),
// the account behind the administrator's prices and the store's default
// creator. Fails with "admin não encontrado" (kCodigoSemAdmin) when there is
// none.
inline constexpr const char* kCodigoSemAdmin = "contas:sem_admin";
utils::Result<std::string> AdminMaisAntigo(pqxx::transaction_base& tx);

// ---------------------------------------------------------------------------
// Creation

struct Criador {
  std::string id;    // canonical UUID text; empty: see Politica::criador_padrao_admin
  std::string tipo;  // 'admin', 'revenda' or 'representante'; empty: read from the account's perfil
};

struct NovaConta {
  std::string id;  // Politica::Id::DadoPeloChamador only
  std::string nome;
  std::string usuario;
  std::string email;       // empty: NULL
  std::string senha_hash;  // HashPassword's text
  std::string plano_id;    // as given; empty: no plan
  std::int32_t limite_conexoes = 0;  // Limite::DoCorpo / Importado
  std::int32_t dias = 0;             // Limite::DoCorpo
  Criador criador;
  std::string pedido_id;  // store: the order whose held login this is (logins.hpp)
};

// NovaContaDe: the account a creation body asks for, with its hash and
// creator (apply AplicarPadroes to the body first).
NovaConta NovaContaDe(const CriacaoCliente& c, std::string senha_hash, Criador criador);

struct ContaCriada {
  std::string id;
  std::optional<std::string> plano_id;     // canonical
  std::optional<std::string> snapshot_id;  // Politica::snapshot
  std::int32_t limite_conexoes = 0;        // after the defaults
  std::int32_t dias = 0;                   // after the defaults (0 without a plan for DoPlano)
  std::string criado_por_id;
  std::string criado_por_tipo;
  std::optional<std::string> assinatura_id;
  std::optional<Instante> inicia_em, expira_em;  // with a subscription
};

// The step of CriarCliente that failed (for the callers' log lines).
enum class Etapa { Usuario, Plano, Snapshot, Cliente, Assinatura };

// CriarCliente writes one client account by the policy, in this order: the
// usuarios row (a taken login or e-mail: Falha::Conflito with the policy's
// text; a login held by a pending store order other than c.pedido_id:
// Falha::LoginReservado), the plan checks ("plano_id inválido", "plano não encontrado"), the
// snapshot, the clientes row, and the subscription from now: with the plan,
// or (admin and panels) without a plan for the days asked.
// The store passes no limit or days (they come from the plan) and may leave
// the creator empty. Not for the import (see ImportarUsuario).
utils::Result<ContaCriada> CriarCliente(pqxx::transaction_base& tx, const Politica& p, const NovaConta& c,
                                        Etapa* falhou_em = nullptr);

// ---------------------------------------------------------------------------
// Update, deletion

// The update. A new password goes through GravarSenha (senhas.hpp), in the
// same transaction.
struct MudancaCliente {
  std::optional<std::string> nome;
  std::optional<bool> ativo;
  std::optional<std::string> plano_id;  // as given
  std::optional<std::int32_t> limite_conexoes;
  std::optional<std::int32_t> dias_adicionar;
};

struct ClienteAtualizado {
  std::optional<std::string> snapshot_id;  // a new plan with Politica::snapshot
  std::int32_t limite_anterior = 0;        // the stored limit before the update
  std::int32_t limite_novo = 0;            // the stored limit after it
  bool desativado = false;                 // ativo false was given: close its tunnels after commit
  bool dias_aplicados = false;             // a subscription was extended or started
};

// ContaViva locks (FOR NO KEY UPDATE) and checks the live usuarios row of
// this id and perfil; false when there is none. A malformed id is false.
utils::Result<bool> ContaViva(pqxx::transaction_base& tx, const std::string& id, std::string_view perfil);

// LimiteConexoes reads a client's stored connection limit (for the panels'
// credit check before AtualizarCliente); fails when there is no clientes row.
utils::Result<std::int32_t> LimiteConexoes(pqxx::transaction_base& tx, const std::string& id);

// AtualizarCliente applies the update to the client `id` by the policy:
// usuarios (nome, ativo, atualizado_em), clientes (plan with the
// plan checks and, by policy, a snapshot; the latest active subscription
// moves to the new plan; the limit), then the days. The caller has checked
// that the id is a live client it may change.
utils::Result<ClienteAtualizado> AtualizarCliente(pqxx::transaction_base& tx, const Politica& p,
                                                  const std::string& id, const MudancaCliente& m);

// ExcluirConta soft-deletes the live account of this id and perfil
// (deletado_em now, ativo false) and deletes its web sessions; false when no
// live account matched. Close its tunnels after commit (FecharTuneis).
utils::Result<bool> ExcluirConta(pqxx::transaction_base& tx, const std::string& id, std::string_view perfil);

// EncerrarSessoesWeb deletes the account's rows in `sessions`.
utils::Status EncerrarSessoesWeb(pqxx::transaction_base& tx, const std::string& id);

// FecharTuneis closes every live tunnel session of the account through the
// registry (CloseFunc; the process's own unless one is given); returns how
// many were asked to close.
int FecharTuneis(const std::string& usuario_id);
int FecharTuneis(sessions::Manager& reg, const std::string& usuario_id);
// The same for several accounts (canonical UUID texts) in one pass over the
// registry: how many sessions each account was asked to close (accounts
// without a live session are absent).
std::unordered_map<std::string, int> FecharTuneis(sessions::Manager& reg, const std::unordered_set<std::string>& ids);

// ---------------------------------------------------------------------------
// Reading

// One live client account as the lists show it.
struct LinhaCliente {
  std::string id;
  std::string nome;
  std::string login;
  std::string email;     // "" when none
  bool ativo = false;
  Instante criado_em;
  std::string plano;     // the live plan's name, "" without one
  std::string plano_id;  // the live plan's id, "" without one
  std::optional<Instante> expira_em;  // the latest active subscription's expiry
  std::int32_t limite_conexoes = 0;
  std::string criado_em_br;  // criado_em as dd/mm/yyyy (local)
  std::string expira_em_br;  // expira_em as dd/mm/yyyy, "" without one
};

// ListarClientes reads every live client account (inactive ones included),
// newest first, each with its live plan and its latest active subscription;
// with `id`, only that account (an id that is not a UUID reads nothing).
// Rows that cannot be read are passed to `ruim` and left out. The whole
// list is read through a cursor, so it needs a transaction block.
utils::Result<std::vector<LinhaCliente>> ListarClientes(
    pqxx::transaction_base& tx, const std::optional<std::string>& id = std::nullopt,
    const std::function<void(const std::string&)>& ruim = nullptr);

// EscreverClientes writes that whole list as one text without holding its
// rows: `abre`, then each row's text (appended by `escrever`) joined by
// `separador` in the list's order, then `fecha`. The list is read in
// `faixas` ranges of account ids, on as many of the pool's connections as
// are free at once (database::ReadInParts: one snapshot for all), each
// range written on its own thread; `escrever` and `ruim` may therefore run
// on several threads at once.
utils::Result<std::string> EscreverClientes(database::Pool& db, utils::Deadline deadline, int faixas,
                                           const std::function<void(const LinhaCliente&, std::string&)>& escrever,
                                           std::string_view abre, char separador, std::string_view fecha,
                                           const std::function<void(const std::string&)>& ruim = nullptr);

// ---------------------------------------------------------------------------
// Import (row by row: pass a pqxx::nontransaction)

struct ContaImportada {
  std::optional<std::string> id_existente;  // a known login: update this account
  std::string usuario;                      // also the name
  std::string nome;
  std::string email;
  std::string senha_hash;  // empty: keep the stored one / unusable for a new account
  std::string perfil;      // 'cliente', 'revenda', 'representante'
  bool ativo = true;
};

// ImportarUsuario updates a known account (name, active flag; the e-mail only
// when none is stored; the hash only when the stored one is not Argon2id) or
// inserts a new one with a v4 id (an empty hash becomes an unusable random
// Argon2id text; a taken e-mail is dropped, the row inserted without it and
// the fact reported in `email_descartado`; a login held by a pending store
// order fails with kCodigoLoginReservado, logins.hpp). Returns the id and whether it
// was created.
struct UsuarioImportado {
  std::string id;
  bool criado = false;
  bool email_descartado = false;
};
utils::Result<UsuarioImportado> ImportarUsuario(pqxx::transaction_base& tx, const ContaImportada& c);

// ImportarCliente inserts or updates the clientes row (limit under 1 -> 1; on
// an existing id the limit and flag are replaced and the plan only by a
// non-empty one; creator, snapshot and creation time kept).
utils::Status ImportarCliente(pqxx::transaction_base& tx, const std::string& id, const std::string& plano_id,
                              std::int32_t limite, const Criador& criador, bool ativo);

// ImportarAssinatura: the latest active subscription of the client on that
// plan takes GREATEST(expiry, given) and the given status ("ativo" or
// "expirado"); without one a new row is inserted with the given times.
utils::Status ImportarAssinatura(pqxx::transaction_base& tx, const std::string& cliente_id,
                                 const std::string& plano_id, Instante inicia_em, Instante expira_em,
                                 const std::string& status);

// ImportarLimite replaces an imported client's connection limit (under 1 -> 1).
utils::Status ImportarLimite(pqxx::transaction_base& tx, const std::string& cliente_id, std::int32_t limite);

// ImportarExpiracao: every active subscription of the client on that plan
// takes the given expiry and status (an account the import met again).
utils::Status ImportarExpiracao(pqxx::transaction_base& tx, const std::string& cliente_id,
                                const std::string& plano_id, Instante expira_em, const std::string& status);

}  // namespace contas

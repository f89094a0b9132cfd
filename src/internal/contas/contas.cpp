/*
 * Creates, changes, deletes, lists and imports accounts in PostgreSQL. Request bodies are decoded
 * into plain structs, and a Politica chosen by the caller then steers CriarCliente and
 * AtualizarCliente, so that the roads into the system share one set of statements. The functions
 * that write take the caller's open transaction, which lets several steps stand or fall together;
 * their errors carry codes that Classificar and Recusar turn into HTTP answers. The full list is
 * read in ranges of ids, each sorted in memory and then merged. Closing tunnels works on the
 * session registry in memory and is a separate call from the database changes.
 */
#include "internal/contas/contas.hpp"

#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <ctime>
#include <limits>
#include <numeric>

#include "database/batches.hpp"
#include "database/parts.hpp"
#include "database/pool.hpp"
#include "database/web_sessions.hpp"
#include "internal/contas/logins.hpp"
#include "internal/contas/tentar.hpp"
#include "internal/contas/senhas.hpp"
#include "internal/sessions/manager.hpp"
#include "internal/utils/clock_text.hpp"
#include "internal/utils/format.hpp"
#include "internal/utils/memory.hpp"
#include "internal/utils/password.hpp"
#include "internal/utils/uuid.hpp"

namespace contas {

namespace {

using nlohmann::json;

// How near its expiry an account is shown as "expira2d" by statusCliente.
constexpr auto k48h = std::chrono::hours(48);

utils::Error ErroBody() { return utils::Error("body inválido"); }
utils::Error ErroPlanoNaoEncontrado() { return utils::Error("plano não encontrado", kCodigoPlanoNaoEncontrado); }

// Turns an empty text into SQL NULL. For the e-mail this matters: by default a unique index
// accepts many NULLs but just one empty string.
std::optional<std::string> Texto(const std::string& s) {
  if (s.empty()) return std::nullopt;
  return s;
}

// Member readers of the strict body decoding: false when the member is
// present, not null and of the wrong type.
bool LerTexto(const json& o, const char* chave, std::optional<std::string>& out) {
  auto it = o.find(chave);
  // Absent and null both leave `out` unset, so the caller cannot tell them apart. An empty string
  // is a value and does set it.
  if (it == o.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

// Accepts whole numbers within 32 bits. 2147483648 is refused instead of wrapping, and 30.0 is
// refused because the parser keeps it as a floating-point number.
bool LerInt32(const json& o, const char* chave, std::optional<std::int32_t>& out) {
  auto it = o.find(chave);
  if (it == o.end() || it->is_null()) return true;
  // Must come before the signed test, which is true for unsigned values as well. Read as int64,
  // 18446744073709551615 would become -1 and pass the range check.
  if (it->is_number_unsigned()) {
    auto v = it->get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) return false;
    out = static_cast<std::int32_t>(v);
    return true;
  }
  if (it->is_number_integer()) {
    auto v = it->get<std::int64_t>();
    if (v < std::numeric_limits<std::int32_t>::min() || v > std::numeric_limits<std::int32_t>::max()) return false;
    out = static_cast<std::int32_t>(v);
    return true;
  }
  return false;
}

// Takes JSON true and false; 0, 1 and "true" count as the wrong type.
bool LerBool(const json& o, const char* chave, std::optional<bool>& out) {
  auto it = o.find(chave);
  if (it == o.end() || it->is_null()) return true;
  if (!it->is_boolean()) return false;
  out = it->get<bool>();
  return true;
}

utils::Result<json> ObjetoJSON(std::string_view body) {
  // The last argument turns parser exceptions off: malformed text gives a discarded value, which
  // the next line refuses together with arrays and bare values.
  json v = json::parse(body.begin(), body.end(), nullptr, false);
  if (v.is_discarded() || !v.is_object()) return ErroBody();
  return v;
}

std::string FormatarLocal(Instante t, const char* fmt) { return utils::FormatLocalTime(Clock::to_time_t(t), fmt); }

// The subscription of a new account: start now, expiry by the policy.
std::string SQLExpiracao(Politica::Prazo prazo, const char* dias) {
  // `dias` is the text of a placeholder such as "$3", not a number. The two forms differ across a
  // change to or from summer time: 24-hour periods are added to the absolute instant, calendar
  // days to the local clock time, which then stays the same.
  if (prazo == Politica::Prazo::Horas24) {
    return utils::Format("(now() + %s::int * interval '24 hours')::timestamp", dias);
  }
  return utils::Format("now()::timestamp + make_interval(days => %s::int)", dias);
}

// What the insert returned. Both instants come from the database's now(), not from this process's
// clock.
struct Assinatura {
  std::string id;
  Instante inicia_em, expira_em;
};

// A subscription without a plan (NULL) gives access for its days with no
// plan's speeds.
utils::Result<Assinatura> InserirAssinatura(pqxx::transaction_base& tx, Politica::Prazo prazo,
                                            const std::string& cliente_id, const std::optional<std::string>& plano_id,
                                            std::int32_t dias) {
  return Tentar([&]() -> utils::Result<Assinatura> {
    auto r = tx.exec_params(
        "INSERT INTO assinaturas_clientes (cliente_id, plano_id, inicia_em, expira_em, status, ativo) "
        "VALUES ($1, $2, now()::timestamp, " +
            SQLExpiracao(prazo, "$3") + ", 'ativo', true) RETURNING id::text, " + SQLMicros("inicia_em") + ", " +
            SQLMicros("expira_em"),
        cliente_id, plano_id, dias);
    return Assinatura{r[0][0].c_str(), InstanteDeMicros(r[0][1].as<std::int64_t>()),
                      InstanteDeMicros(r[0][2].as<std::int64_t>())};
  });
}

// The creator's role when the caller gives none: the account's perfil, or
// 'admin' when the account is missing.
utils::Result<Criador> ResolverCriador(pqxx::transaction_base& tx, const Politica& p, Criador c) {
  // Without an id, a policy that allows it, such as PoliticaLoja, falls back to the oldest
  // administrator; the others fail here before any row is written.
  if (c.id.empty()) {
    if (!p.criador_padrao_admin) return utils::Error("criador ausente");
    auto admin = AdminMaisAntigo(tx);
    if (!admin.ok()) return admin.error();
    return Criador{*admin, "admin"};
  }
  if (!c.tipo.empty()) return c;
  return Tentar([&]() -> utils::Result<Criador> {
    auto r = tx.exec_params("SELECT perfil::text FROM usuarios WHERE id = $1", c.id);
    c.tipo = r.empty() ? "admin" : r[0][0].c_str();
    return c;
  });
}

// A taken login or e-mail in the policy's words (the error keeps its code).
utils::Error ErroDeConflito(const Politica& p, const NovaConta& c, const utils::Error& err) {
  // A policy without a text function, such as PoliticaImportacao, keeps the error as it came. The
  // test also avoids calling an empty std::function, which would throw.
  if (err.code == kCodigoConflito && p.texto_conflito) {
    return utils::Error(p.texto_conflito(c.usuario, c.email, err.message), kCodigoConflito);
  }
  return err;
}

// A conflict can show up twice: ConferirLogin finds it before the insert, or the insert itself
// fails, for instance because another transaction took the login in between. Both ways end in
// ErroDeConflito, so the caller sees the same wording.
utils::Result<std::string> InserirUsuario(pqxx::transaction_base& tx, const Politica& p, const NovaConta& c,
                                          const std::string& id, const Criador& criador) {
  std::optional<std::string> criado_por;
  // Stays NULL when the policy does not record the creator here; CriarCliente still stores the
  // creator in the clientes row.
  if (p.grava_criado_por) criado_por = criador.id;
  if (auto livre = ConferirLogin(tx, c.usuario, c.pedido_id); !livre.ok()) return ErroDeConflito(p, c, livre.error());
  try {
    pqxx::result r;
    // Leaving the column out lets the database's default make the id, which RETURNING then brings
    // back.
    if (id.empty()) {
      r = tx.exec_params(
          "INSERT INTO usuarios (nome, usuario, email, senha_hash, perfil, criado_por, ativo) "
          "VALUES ($1, $2, $3, $4, 'cliente', $5, true) RETURNING id::text",
          c.nome, c.usuario, Texto(c.email), c.senha_hash, criado_por);
    } else {
      r = tx.exec_params(
          "INSERT INTO usuarios (id, nome, usuario, email, senha_hash, perfil, criado_por, ativo) "
          "VALUES ($1, $2, $3, $4, $5, 'cliente', $6, true) RETURNING id::text",
          id, c.nome, c.usuario, Texto(c.email), c.senha_hash, criado_por);
    }
    return std::string(r[0][0].c_str());
  } catch (const std::exception& e) {
    // After a failed statement PostgreSQL refuses further work in the transaction, so the caller
    // has to roll back.
    return ErroDeConflito(p, c, database::ToError(e));
  }
}

// The lambda keeps the pointer, not a copy of the text, so the text must outlive the policy.
// String literals do.
std::function<std::string(const std::string&, const std::string&, const std::string&)> TextoFixo(
    const char* texto) {
  return [texto](const std::string&, const std::string&, const std::string&) { return std::string(texto); };
}

}  // namespace

// ---------------------------------------------------------------------------

const char* statusCliente(bool ativo, std::optional<Instante> expira_em, Instante agora, Limites limites) {
  // Deactivation comes first: an inactive account is "inativo" whatever its expiry says.
  if (!ativo) return "inativo";
  // Without a subscription the tunnel refuses the account: it is not shown
  // as active.
  if (!expira_em) return "expirado";
  // The two modes differ only at the exact boundaries. An expiry equal to agora is "expira2d" when
  // strict and "expirado" otherwise; one exactly 48 hours ahead is "ativo" when strict and
  // "expira2d" otherwise.
  if (limites == Limites::Estritos) {
    if (*expira_em < agora) return "expirado";
    if (*expira_em < agora + k48h) return "expira2d";
  } else {
    if (*expira_em <= agora) return "expirado";
    if (*expira_em <= agora + k48h) return "expira2d";
  }
  return "ativo";
}

// Picks by the first byte modulo 3, so an id keeps its result: 'a' is 97, 97 % 3 is 1, which gives
// "bc". The unsigned cast keeps bytes above 127 from producing a negative index.
const char* cor(std::string_view id) {
  static const char* const kCores[] = {"ab", "bc", "ca"};
  if (id.empty()) return kCores[0];
  return kCores[static_cast<unsigned char>(id[0]) % 3];
}

std::string DataBR(Instante t) { return FormatarLocal(t, "%d/%m/%Y"); }
std::string DataHoraBR(Instante t) { return FormatarLocal(t, "%d/%m/%Y %H:%M"); }

// Reads back what SQLMicros selects: microseconds since the epoch.
Instante InstanteDeMicros(std::int64_t micros) {
  return Instante(std::chrono::duration_cast<Clock::duration>(std::chrono::microseconds(micros)));
}

// The cast reads a timestamp without zone in the database session's zone, so the number is an
// absolute instant; NULL stays NULL. The column text is pasted into the statement and must come
// from the code, not from input.
std::string SQLMicros(std::string_view coluna) {
  return "(EXTRACT(EPOCH FROM (" + std::string(coluna) + ")::timestamptz) * 1000000)::bigint";
}

// ---------------------------------------------------------------------------

utils::Result<CriacaoCliente> DecodificarCriacao(std::string_view body) {
  auto o = ObjetoJSON(body);
  if (!o.ok()) return o.error();
  std::optional<std::string> nome, usuario, senha, email, plano;
  std::optional<std::int32_t> limite, dias;
  // One member of the wrong type refuses the whole body; nothing is partly accepted.
  if (!LerTexto(*o, "nome", nome) || !LerTexto(*o, "usuario", usuario) || !LerTexto(*o, "senha", senha) ||
      !LerTexto(*o, "email", email) || !LerTexto(*o, "plano_id", plano) ||
      !LerInt32(*o, "limite_conexoes", limite) || !LerInt32(*o, "dias", dias)) {
    return ErroBody();
  }
  CriacaoCliente c;
  c.Nome = nome.value_or("");
  c.Usuario = usuario.value_or("");
  c.Senha = senha.value_or("");
  c.Email = email.value_or("");
  c.PlanoID = plano.value_or("");
  c.LimiteConexoes = limite.value_or(0);
  // Tells a limit that was left out from one sent as 0, since LimiteConexoes is 0 in both cases.
  c.LimiteInformado = limite.has_value();
  c.Dias = dias.value_or(0);
  return c;
}

// A limit that was not given passes; 0 and negative values get the text.
std::optional<std::string> RecusaLimite(std::optional<std::int32_t> limite) {
  if (limite && *limite < 1) return std::string(kTextoLimiteMinimo);
  return std::nullopt;
}

utils::Result<AtualizacaoCliente> DecodificarAtualizacao(std::string_view body) {
  auto o = ObjetoJSON(body);
  if (!o.ok()) return o.error();
  AtualizacaoCliente a;
  // The members stay optional, so that AtualizarCliente can leave alone what was not sent. A
  // plano_id of "" counts as sent, and MudarPlano decides by the policy what it means.
  if (!LerTexto(*o, "nome", a.Nome) || !LerTexto(*o, "senha", a.Senha) || !LerTexto(*o, "plano_id", a.PlanoID) ||
      !LerInt32(*o, "limite_conexoes", a.LimiteConexoes) || !LerBool(*o, "ativo", a.Ativo) ||
      !LerInt32(*o, "dias_adicionar", a.DiasAdicionar)) {
    return ErroBody();
  }
  return a;
}

// Gives 1 connection and 30 days for anything below 1, including the 0 that stands for a value
// left out. CriarCliente applies the same floors for Limite::DoCorpo.
void AplicarPadroes(CriacaoCliente& c) {
  if (c.LimiteConexoes < 1) c.LimiteConexoes = 1;
  if (c.Dias < 1) c.Dias = 30;
}

// ---------------------------------------------------------------------------

const Politica& PoliticaAdmin() {
  // Filled by position, so the values must keep the order of Politica's fields. The caller has to
  // name the creator, who is stored in clientes but not in usuarios. Plans are copied into a
  // snapshot, and deactivating an account ends its web sessions.
  static const Politica p{
      Chamador::Admin,
      Politica::Id::GeradoAqui,
      /*grava_criado_por=*/false,
      /*criador_padrao_admin=*/false,
      Politica::Limite::DoCorpo,
      Politica::Prazo::Horas24,
      /*snapshot=*/true,
      TextoFixo("usuário já existe"),
      /*email_duplicado_sem_email=*/false,
      Politica::PlanoVazio::Mantem,
      /*limite_minimo_na_atualizacao=*/false,
      Politica::Dias::AdminEstende,
      /*desativar_encerra_sessoes=*/true,
  };
  return p;
}

const Politica& PoliticaPainel() {
  // Here the column default makes the id, and a plan is checked but not copied. In updates an
  // empty plano_id removes the client's plan, a limit below 1 becomes 1, and a renewal stamps
  // renovado_em.
  static const Politica p{
      Chamador::Painel,
      Politica::Id::PadraoDaColuna,
      /*grava_criado_por=*/true,
      /*criador_padrao_admin=*/false,
      Politica::Limite::DoCorpo,
      Politica::Prazo::DiasCalendario,
      /*snapshot=*/false,
      TextoFixo("login já existe"),
      /*email_duplicado_sem_email=*/false,
      Politica::PlanoVazio::Limpa,
      /*limite_minimo_na_atualizacao=*/true,
      Politica::Dias::PainelRenova,
      /*desativar_encerra_sessoes=*/false,
  };
  return p;
}

const Politica& PoliticaLoja() {
  // Connections and days come from the plan instead of the request, and a missing creator becomes
  // the oldest administrator. The conflict text names login, e-mail and cause, unlike the fixed
  // texts of the other policies.
  static const Politica p{
      Chamador::Loja,
      Politica::Id::GeradoAqui,
      /*grava_criado_por=*/true,
      /*criador_padrao_admin=*/true,
      Politica::Limite::DoPlano,
      Politica::Prazo::DiasCalendario,
      /*snapshot=*/true,
      [](const std::string& usuario, const std::string& email, const std::string& causa) {
        return utils::Format("conflito ao criar usuário (usuario=%s email=%s): %s", usuario.c_str(), email.c_str(),
                             causa.c_str());
      },
      /*email_duplicado_sem_email=*/false,
      Politica::PlanoVazio::Mantem,
      /*limite_minimo_na_atualizacao=*/false,
      Politica::Dias::AdminEstende,
      /*desativar_encerra_sessoes=*/false,
  };
  return p;
}

const Politica& PoliticaImportacao() {
  // The caller supplies the id, and Prazo::Importado keeps CriarCliente from starting a
  // subscription; ImportarAssinatura can add one with the imported dates. With nullptr as text,
  // conflicts keep their original message.
  static const Politica p{
      Chamador::Importacao,
      Politica::Id::DadoPeloChamador,
      /*grava_criado_por=*/false,
      /*criador_padrao_admin=*/false,
      Politica::Limite::Importado,
      Politica::Prazo::Importado,
      /*snapshot=*/false,
      nullptr,
      /*email_duplicado_sem_email=*/true,
      Politica::PlanoVazio::Mantem,
      /*limite_minimo_na_atualizacao=*/true,
      Politica::Dias::AdminEstende,
      /*desativar_encerra_sessoes=*/false,
  };
  return p;
}

// Sorts errors by code, not by message, so texts can change without altering the answer given.
Falha Classificar(const utils::Error& e) {
  if (e.code == kCodigoConflito) return Falha::Conflito;
  if (e.code == kCodigoLoginReservado) return Falha::LoginReservado;
  if (e.code == kCodigoPlanoInvalido) return Falha::PlanoInvalido;
  if (e.code == kCodigoPlanoNaoEncontrado) return Falha::PlanoNaoEncontrado;
  // Five characters starting with "22" are PostgreSQL's data exceptions, such as 22P02 for text
  // that does not parse as the column's type. The length check keeps other codes with that
  // beginning out.
  if (e.code.size() == 5 && e.code.rfind("22", 0) == 0) return Falha::DadoInvalido;
  return Falha::Outra;
}

// Copies the values without applying defaults. The plain password is not carried over: the caller
// passes in the hash instead.
NovaConta NovaContaDe(const CriacaoCliente& c, std::string senha_hash, Criador criador) {
  NovaConta n;
  n.nome = c.Nome;
  n.usuario = c.Usuario;
  n.email = c.Email;
  n.senha_hash = std::move(senha_hash);
  n.plano_id = c.PlanoID;
  n.limite_conexoes = c.LimiteConexoes;
  n.dias = c.Dias;
  n.criador = std::move(criador);
  return n;
}

// Returns nothing for Falha::Outra, leaving it to the caller to answer an error that the request
// did not cause in a known way. `texto_conflito` is used for a taken login or e-mail, not for a
// reserved login, which has its own text.
std::optional<RecusaConta> Recusar(const utils::Error& e, std::string_view texto_conflito) {
  switch (Classificar(e)) {
    case Falha::Conflito:
      return RecusaConta{409, std::string(texto_conflito)};
    case Falha::LoginReservado:
      return RecusaConta{409, kTextoLoginReservado};
    case Falha::PlanoInvalido:
      return RecusaConta{400, "plano_id inválido"};
    case Falha::PlanoNaoEncontrado:
      return RecusaConta{400, "plano não encontrado"};
    case Falha::DadoInvalido:
      return RecusaConta{400, "body inválido"};
    case Falha::Outra:
      break;
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------

utils::Result<std::optional<std::string>> ParsePlanoID(std::string_view texto) {
  // An empty text means "no plan" and is a success with an empty value; a text that is not a UUID
  // is an error. Callers must therefore test both the result and the optional inside it.
  if (texto.empty()) return std::optional<std::string>();
  auto id = utils::ParseUUID(texto);
  if (!id) return utils::Error("plano_id inválido", kCodigoPlanoInvalido);
  return std::optional<std::string>(*id);
}

utils::Status VerificarPlano(pqxx::transaction_base& tx, const std::string& plano_id) {
  return Tentar([&]() -> utils::Status {
    // A plan marked as deleted counts as missing.
    auto r = tx.exec_params("SELECT 1 FROM planos WHERE id = $1 AND deletado_em IS NULL", plano_id);
    if (r.empty()) return ErroPlanoNaoEncontrado();
    return utils::Status::Ok();
  });
}

utils::Result<std::optional<std::string>> inserirSnapshotPlano(pqxx::transaction_base& tx,
                                                               const std::optional<std::string>& plano_id) {
  // Copies the plan's terms into a row of their own, so later edits to the plan do not change the
  // copy. Without a plan there is nothing to copy, and that is a success.
  if (!plano_id) return std::optional<std::string>();
  auto id = utils::NewUUID();
  if (!id.ok()) return id.error();
  return Tentar([&]() -> utils::Result<std::optional<std::string>> {
    auto r = tx.exec_params(
        "INSERT INTO snapshots_planos (id, plano_id, nome, maximo_conexoes, download_mbps, upload_mbps, "
        "limite_udp, maximo_dias, protocolo_ssh, protocolo_v2ray, protocolo_udp) "
        "SELECT $1, p.id, p.nome, p.maximo_conexoes, p.download_mbps, p.upload_mbps, p.limite_udp, "
        "p.maximo_dias, p.protocolo_ssh, p.protocolo_v2ray, p.protocolo_udp "
        "FROM planos p WHERE p.id = $2 AND p.deletado_em IS NULL",
        *id, *plano_id);
    // INSERT ... SELECT checks and copies in one statement: a missing or deleted plan selects no
    // row, so none is inserted.
    if (r.affected_rows() == 0) return ErroPlanoNaoEncontrado();
    return std::optional<std::string>(*id);
  });
}

utils::Result<std::string> AdminMaisAntigo(pqxx::transaction_base& tx) {
  return Tentar([&]() -> utils::Result<std::string> {
    // The id breaks ties between equal creation times, so repeated calls choose the same
    // administrator.
    auto r = tx.exec(
        "SELECT id::text FROM usuarios WHERE perfil = 'admin' AND deletado_em IS NULL "
        "ORDER BY criado_em, id LIMIT 1");
    if (r.empty()) return utils::Error("admin não encontrado", kCodigoSemAdmin);
    return std::string(r[0][0].c_str());
  });
}

// ---------------------------------------------------------------------------

utils::Result<LimitesPlano> LimiteDoPlano(pqxx::transaction_base& tx, const std::string& plano_id) {
  return Tentar([&]() -> utils::Result<LimitesPlano> {
    // A plan with no maximum set counts as one connection.
    auto r = tx.exec_params(
        "SELECT COALESCE(maximo_conexoes, 1), maximo_dias FROM planos WHERE id = $1 AND deletado_em IS NULL",
        plano_id);
    if (r.empty()) return ErroPlanoNaoEncontrado();
    return LimitesPlano{r[0][0].as<std::int32_t>(), r[0][1].as<std::int32_t>()};
  });
}

// Writes the usuarios row, the plan snapshot if the policy wants one, the clientes row and the
// subscription, in that order, because later rows refer to the ids of earlier ones. An error can
// come after some of these are written, so the caller must roll back.
utils::Result<ContaCriada> CriarCliente(pqxx::transaction_base& tx, const Politica& p, const NovaConta& c,
                                        Etapa* falhou_em) {
  // Stands in when the caller passes no `falhou_em`. `etapa` is set before each step starts, so
  // after an error it names the step that failed.
  Etapa etapa_local;
  Etapa& etapa = falhou_em != nullptr ? *falhou_em : etapa_local;
  etapa = Etapa::Usuario;
  std::string id;
  // With Id::PadraoDaColuna the id stays empty, which tells InserirUsuario to let the database
  // make it.
  if (p.id == Politica::Id::GeradoAqui) {
    auto novo = utils::NewUUID();
    if (!novo.ok()) return novo.error();
    id = *novo;
  } else if (p.id == Politica::Id::DadoPeloChamador) {
    id = c.id;
  }
  auto criador = ResolverCriador(tx, p, c.criador);
  if (!criador.ok()) return criador.error();

  ContaCriada out;
  auto uid = InserirUsuario(tx, p, c, id, *criador);
  if (!uid.ok()) return uid.error();
  out.id = *uid;
  out.criado_por_id = criador->id;
  out.criado_por_tipo = criador->tipo;

  etapa = Etapa::Plano;
  auto plano = ParsePlanoID(c.plano_id);
  if (!plano.ok()) return plano.error();
  out.plano_id = *plano;

  // With DoCorpo a request for 0 connections and 0 days becomes 1 and 30. Importado raises the
  // limit in the same way but leaves the days as given. DoPlano ignores the request; without a
  // plan it settles for 1 connection.
  switch (p.limite) {
    case Politica::Limite::DoCorpo:
      out.limite_conexoes = c.limite_conexoes < 1 ? 1 : c.limite_conexoes;
      out.dias = c.dias < 1 ? 30 : c.dias;
      break;
    case Politica::Limite::Importado:
      out.limite_conexoes = c.limite_conexoes < 1 ? 1 : c.limite_conexoes;
      out.dias = c.dias;
      break;
    case Politica::Limite::DoPlano: {
      out.limite_conexoes = 1;
      if (!out.plano_id) break;
      auto lido = LimiteDoPlano(tx, *out.plano_id);
      if (!lido.ok()) return lido.error();
      out.limite_conexoes = lido->limite_conexoes;
      out.dias = lido->dias;
      break;
    }
  }

  // Each road confirms once that the plan exists: the snapshot insert does it, LimiteDoPlano has
  // already done it, and VerificarPlano covers what remains.
  if (out.plano_id) {
    etapa = Etapa::Snapshot;
    if (p.snapshot) {
      auto snap = inserirSnapshotPlano(tx, out.plano_id);
      if (!snap.ok()) return snap.error();
      out.snapshot_id = *snap;
    } else if (p.limite != Politica::Limite::DoPlano) {
      auto st = VerificarPlano(tx, *out.plano_id);
      if (!st.ok()) return st.error();
    }
  }

  etapa = Etapa::Cliente;
  // The account's id is also the client's id, so the two rows are joined on it. plano_id and
  // snapshot_id go in as NULL when unset.
  auto cli = Tentar([&]() -> utils::Status {
    tx.exec_params(
        "INSERT INTO clientes (id, plano_id, snapshot_plano_id, limite_conexoes, criado_por_id, criado_por_tipo, "
        "ativo) VALUES ($1, $2, $3, $4, $5, $6::perfil_usuario, true)",
        out.id, out.plano_id, out.snapshot_id, out.limite_conexoes, out.criado_por_id, out.criado_por_tipo);
    return utils::Status::Ok();
  });
  if (!cli.ok()) return cli.error();

  // Every account made with days gets its subscription, with or without a
  // plan: the tunnel admits only a client with a live one.
  const bool com_dias = out.plano_id || p.limite == Politica::Limite::DoCorpo;
  // A shop account without a plan has no days to grant, so it gets no subscription; an imported
  // account gets none here either.
  if (com_dias && p.prazo != Politica::Prazo::Importado) {
    etapa = Etapa::Assinatura;
    auto a = InserirAssinatura(tx, p.prazo, out.id, out.plano_id, out.dias);
    if (!a.ok()) return a.error();
    out.assinatura_id = a->id;
    out.inicia_em = a->inicia_em;
    out.expira_em = a->expira_em;
  }
  return out;
}

// ---------------------------------------------------------------------------

utils::Result<bool> ContaViva(pqxx::transaction_base& tx, const std::string& id, std::string_view perfil) {
  // An id that is not a UUID cannot belong to an account, so the answer is false instead of an
  // error from the database.
  auto canon = utils::ParseUUID(id);
  if (!canon) return false;
  return Tentar([&]() -> utils::Result<bool> {
    // The lock lasts until the transaction ends, so a concurrent ExcluirConta has to wait and the
    // account stays live while the caller works on it. NO KEY UPDATE still lets other transactions
    // insert rows that reference the account.
    auto r = tx.exec_params(
        "SELECT 1 FROM usuarios WHERE id = $1 AND perfil = $2::perfil_usuario AND deletado_em IS NULL "
        "FOR NO KEY UPDATE",
        *canon, std::string(perfil));
    return !r.empty();
  });
}

utils::Result<std::int32_t> LimiteConexoes(pqxx::transaction_base& tx, const std::string& id) {
  // A plain read without a lock; AtualizarCliente does its own locked read before changing the
  // limit.
  return Tentar([&]() -> utils::Result<std::int32_t> {
    auto r = tx.exec_params("SELECT limite_conexoes FROM clientes WHERE id = $1", id);
    if (r.empty()) return utils::Error("cliente não encontrado");
    return r[0][0].as<std::int32_t>();
  });
}

namespace {

// The latest active subscription's id (highest expira_em among ativo true).
const char* kUltimaAtiva =
    "(SELECT id FROM assinaturas_clientes WHERE cliente_id = $1 AND ativo "
    "ORDER BY expira_em DESC LIMIT 1)";

// Handles three cases: an empty text under Mantem changes nothing, an empty text under Limpa
// clears the plan, and an id sets it. Clearing touches the clientes row alone; the subscription
// and the last snapshot keep what they had.
utils::Status MudarPlano(pqxx::transaction_base& tx, const Politica& p, const std::string& id,
                         const std::string& texto, ClienteAtualizado& out) {
  auto plano = ParsePlanoID(texto);
  if (!plano.ok()) return plano.error();
  if (!*plano) {
    if (p.plano_vazio == Politica::PlanoVazio::Mantem) return utils::Status::Ok();
    return Tentar([&]() -> utils::Status {
      tx.exec_params("UPDATE clientes SET plano_id = NULL WHERE id = $1", id);
      return utils::Status::Ok();
    });
  }
  // Both branches refuse a plan that is missing or deleted, before any row of the client changes.
  if (p.snapshot) {
    auto snap = inserirSnapshotPlano(tx, *plano);
    if (!snap.ok()) return snap.error();
    out.snapshot_id = *snap;
  } else {
    auto st = VerificarPlano(tx, **plano);
    if (!st.ok()) return st;
  }
  return Tentar([&]() -> utils::Status {
    // COALESCE keeps the earlier snapshot when the policy makes none; a plain assignment would
    // erase it.
    tx.exec_params("UPDATE clientes SET plano_id = $2, snapshot_plano_id = COALESCE($3, snapshot_plano_id) "
                   "WHERE id = $1",
                   id, **plano, out.snapshot_id);
    // The tunnel reads the plan from the subscription: the latest active one
    // follows the client's plan.
    tx.exec_params(std::string("UPDATE assinaturas_clientes SET plano_id = $2 WHERE id = ") + kUltimaAtiva, id,
                   **plano);
    return utils::Status::Ok();
  });
}

// Renewal, the same on every road: the days count from the current expiry
// of a live subscription and from now for an expired one (the latest
// active subscription, made 'ativo' again); a client without one starts a
// subscription from now on its plan (or none). The panels also stamp
// renovado_em; the administrator's days are periods of 24 hours.
utils::Status AdicionarDias(pqxx::transaction_base& tx, const Politica& p, const std::string& id, std::int32_t dias,
                            ClienteAtualizado& out) {
  return Tentar([&]() -> utils::Status {
    const bool painel = p.dias == Politica::Dias::PainelRenova;
    // With 30 days, an expiry of 10 March renewed on 1 March moves to 9 April, so the days left
    // are kept. One that lapsed on 1 February moves to 31 March, because GREATEST counts from
    // today.
    auto r = tx.exec_params(
        std::string("UPDATE assinaturas_clientes SET expira_em = GREATEST(expira_em, now()::timestamp) + "
                    "make_interval(days => $2::int), status = 'ativo'") +
            (painel ? ", renovado_em = now()" : "") + " WHERE id = " + kUltimaAtiva,
        id, dias);
    // No row changed means that the client has no active subscription, and a new one is started
    // below.
    if (r.affected_rows() > 0) {
      out.dias_aplicados = true;
      return utils::Status::Ok();
    }
    // Reads the plan inside the same transaction, so a plan that MudarPlano has just set is the
    // one the new subscription gets.
    auto plano = tx.exec_params("SELECT plano_id::text FROM clientes WHERE id = $1", id);
    std::optional<std::string> plano_id;
    if (!plano.empty() && !plano[0][0].is_null()) plano_id = plano[0][0].c_str();
    auto a = InserirAssinatura(tx, painel ? Politica::Prazo::DiasCalendario : Politica::Prazo::Horas24, id, plano_id,
                               dias);
    if (!a.ok()) return a.error();
    out.dias_aplicados = true;
    return utils::Status::Ok();
  });
}

}  // namespace

// Changes just the members that are set in `m` and reports in ClienteAtualizado what happened.
// Deactivating here does not close open tunnels; that takes a call to FecharTuneis.
utils::Result<ClienteAtualizado> AtualizarCliente(pqxx::transaction_base& tx, const Politica& p,
                                                  const std::string& id, const MudancaCliente& m) {
  ClienteAtualizado out;
  auto antes = Tentar([&]() -> utils::Result<std::int32_t> {
    // Locks the client first, so two updates of the same client run one after the other and
    // `limite_anterior` is really the value this update replaces.
    auto r = tx.exec_params("SELECT limite_conexoes FROM clientes WHERE id = $1 FOR NO KEY UPDATE", id);
    if (r.empty()) return utils::Error("cliente não encontrado");
    return r[0][0].as<std::int32_t>();
  });
  if (!antes.ok()) return antes.error();
  // Both start equal, so a caller that compares them sees no change when the limit is left alone.
  out.limite_anterior = out.limite_novo = *antes;

  // One statement serves both fields: COALESCE keeps the stored value for the one that was not
  // given.
  if (m.nome || m.ativo) {
    auto st = Tentar([&]() -> utils::Status {
      tx.exec_params(
          "UPDATE usuarios SET nome = COALESCE($2, nome), ativo = COALESCE($3, ativo), "
          "atualizado_em = now() WHERE id = $1 AND perfil = 'cliente'",
          id, m.nome, m.ativo);
      return utils::Status::Ok();
    });
    if (!st.ok()) return st.error();
    // Set whenever the request says inactive, even if the account already was.
    if (m.ativo && !*m.ativo) {
      out.desativado = true;
      if (p.desativar_encerra_sessoes) {
        auto s = EncerrarSessoesWeb(tx, id);
        if (!s.ok()) return s.error();
      }
    }
  }

  // Must run before the days are added, since a subscription started by AdicionarDias takes its
  // plan from the clientes row.
  if (m.plano_id) {
    auto st = MudarPlano(tx, p, id, *m.plano_id, out);
    if (!st.ok()) return st.error();
  }

  if (m.limite_conexoes) {
    std::int32_t v = *m.limite_conexoes;
    // Under PoliticaPainel a limit of 0 is stored as 1; under PoliticaAdmin it would be stored as
    // given.
    if (p.limite_minimo_na_atualizacao && v < 1) v = 1;
    auto st = Tentar([&]() -> utils::Status {
      tx.exec_params("UPDATE clientes SET limite_conexoes = $2 WHERE id = $1", id, v);
      return utils::Status::Ok();
    });
    if (!st.ok()) return st.error();
    out.limite_novo = v;
  }

  // Zero or negative days are passed over without an error, so this road cannot shorten a
  // subscription.
  if (m.dias_adicionar && *m.dias_adicionar > 0) {
    auto st = AdicionarDias(tx, p, id, *m.dias_adicionar, out);
    if (!st.ok()) return st.error();
  }
  return out;
}

// Marks the row as deleted instead of removing it. Returns false for an id that is not a UUID, a
// different perfil or an account already deleted, so a second call reports that nothing was done.
utils::Result<bool> ExcluirConta(pqxx::transaction_base& tx, const std::string& id, std::string_view perfil) {
  auto canon = utils::ParseUUID(id);
  if (!canon) return false;
  auto feito = Tentar([&]() -> utils::Result<bool> {
    auto r = tx.exec_params(
        "UPDATE usuarios SET deletado_em = now(), ativo = false, atualizado_em = now() "
        "WHERE id = $1 AND perfil = $2::perfil_usuario AND deletado_em IS NULL",
        *canon, std::string(perfil));
    return r.affected_rows() > 0;
  });
  // Web sessions are ended only when this call did the deleting.
  if (!feito.ok() || !*feito) return feito;
  auto st = EncerrarSessoesWeb(tx, *canon);
  if (!st.ok()) return st.error();
  return true;
}

utils::Status EncerrarSessoesWeb(pqxx::transaction_base& tx, const std::string& id) {
  return Tentar([&]() -> utils::Status {
    database::EndWebSessions(tx, id);
    return utils::Status::Ok();
  });
}

int FecharTuneis(const std::string& usuario_id) { return FecharTuneis(sessions::GetManager(), usuario_id); }

int FecharTuneis(sessions::Manager& reg, const std::string& usuario_id) {
  // Session ids are compared as text, so the id is brought to its canonical form first; a text
  // that is no UUID is used as it stands.
  auto canon = utils::ParseUUID(usuario_id).value_or(usuario_id);
  // The lookup on the returned map gives 0 when no session was closed.
  return FecharTuneis(reg, std::unordered_set<std::string>{canon})[canon];
}

// Makes one pass over the registry for the whole set, which is cheaper than a pass per account.
// The ids must already be canonical. The count is per session: an account with three closed
// tunnels gets 3, and one with none has no entry.
std::unordered_map<std::string, int> FecharTuneis(sessions::Manager& reg, const std::unordered_set<std::string>& ids) {
  std::unordered_map<std::string, int> n;
  for (const auto& s : reg.Listar()) {
    // A session without a CloseFunc cannot be closed from here and is not counted.
    if (!s->CloseFunc || ids.count(s->UsuarioID) == 0) continue;
    s->CloseFunc();
    ++n[s->UsuarioID];
  }
  return n;
}

// ---------------------------------------------------------------------------

namespace {

// Newest account first, then by id: the order of "ORDER BY criado_em DESC,
// id" (a UUID compares as its lowercase text does).
bool AntesNaLista(Instante criada_x, std::string_view id_x, Instante criada_y, std::string_view id_y) {
  if (criada_x != criada_y) return criada_x > criada_y;
  return id_x < id_y;
}
bool AntesNaLista(const LinhaCliente& x, const LinhaCliente& y) {
  return AntesNaLista(x.criado_em, x.id, y.criado_em, y.id);
}

// Puts the rows in list order; the rows are moved once, in the order an
// index sort found.
void MaisNovasPrimeiro(std::vector<LinhaCliente>& linhas) {
  // Sorting small indexes avoids moving whole rows, with their many strings, at each swap.
  std::vector<std::uint32_t> ordem(linhas.size());
  std::iota(ordem.begin(), ordem.end(), 0u);
  std::sort(ordem.begin(), ordem.end(),
            [&](std::uint32_t a, std::uint32_t b) { return AntesNaLista(linhas[a], linhas[b]); });
  std::vector<LinhaCliente> ordenadas;
  ordenadas.reserve(linhas.size());
  for (std::uint32_t i : ordem) ordenadas.push_back(std::move(linhas[i]));
  linhas.swap(ordenadas);
}

// The first id of range `faixa` of `faixas` equal ranges of the UUIDs
// (split on the first 32 bits; the first range starts at the lowest UUID).
std::string InicioDaFaixa(int faixa, int faixas) {
  // Range 1 of 4 starts at 2^32 * 1 / 4 = 0x40000000, giving
  // "40000000-0000-0000-0000-000000000000". Multiplying before dividing keeps the rounding below
  // one step, and 64 bits hold the product. `faixa` must be below `faixas`, or the first group
  // would grow to nine digits.
  const std::uint64_t inicio = (std::uint64_t{1} << 32) * static_cast<std::uint64_t>(faixa) /
                               static_cast<std::uint64_t>(faixas);
  return utils::Format("%08llx-0000-0000-0000-000000000000", static_cast<unsigned long long>(inicio));
}

// The list's statement: $1 one account (or NULL), $2 and $3 the id range
// [from, to) (NULL: open).
std::string SQLListaClientes(bool uma_conta) {
  // The latest active subscription: one index look-up for a single client;
  // for a range, one ordered pass over the range's subscriptions joined by
  // client (a look-up per client costs more at 100k clients). Same rows.
  // The range is named on each table so that each is read by its own index.
  const char* assinatura =
      uma_conta ? "LEFT JOIN LATERAL (SELECT s.expira_em FROM assinaturas_clientes s WHERE s.cliente_id = c.id "
                  "AND s.ativo ORDER BY s.expira_em DESC LIMIT 1) a ON true "
                : "LEFT JOIN (SELECT DISTINCT ON (s.cliente_id) s.cliente_id, s.expira_em FROM assinaturas_clientes s "
                  "WHERE s.ativo AND ($2::uuid IS NULL OR s.cliente_id >= $2::uuid) "
                  "AND ($3::uuid IS NULL OR s.cliente_id < $3::uuid) "
                  "ORDER BY s.cliente_id, s.expira_em DESC) a ON a.cliente_id = c.id ";
  // LerLinha reads these columns by position, so a change to their order or number must be made
  // there too. The join drops deleted plans, whose clients then show an empty plan name and id.
  return "SELECT u.id::text, u.nome, u.usuario, COALESCE(u.email, ''), u.ativo, " + SQLMicros("u.criado_em") +
         ", COALESCE(p.nome, ''), COALESCE(p.id::text, ''), " + SQLMicros("a.expira_em") +
         ", c.limite_conexoes, to_char(u.criado_em, 'DD/MM/YYYY'), "
         "COALESCE(to_char(a.expira_em, 'DD/MM/YYYY'), '') "
         "FROM usuarios u JOIN clientes c ON c.id = u.id "
         "LEFT JOIN planos p ON p.id = c.plano_id AND p.deletado_em IS NULL " +
         std::string(assinatura) +
         "WHERE u.perfil = 'cliente' AND u.deletado_em IS NULL AND ($1::uuid IS NULL OR u.id = $1::uuid) "
         "AND ($2::uuid IS NULL OR (u.id >= $2::uuid AND c.id >= $2::uuid)) "
         "AND ($3::uuid IS NULL OR (u.id < $3::uuid AND c.id < $3::uuid))";
}

// Fills `l` from one row of that statement, reusing its strings' room.
void LerLinha(const pqxx::row& row, LinhaCliente& l) {
  // Walks the columns in the order SQLListaClientes selects them; each read has to advance `campo`
  // exactly once.
  auto campo = row.begin();
  auto texto = [&campo](std::string& v) {
    v.assign(campo->c_str(), campo->size());
    ++campo;
  };
  texto(l.id);
  texto(l.nome);
  texto(l.login);
  texto(l.email);
  l.ativo = (campo++)->as<bool>();
  l.criado_em = InstanteDeMicros((campo++)->as<std::int64_t>());
  texto(l.plano);
  texto(l.plano_id);
  // The same LinhaCliente serves row after row. Without the reset a client with no subscription
  // would show the expiry of the client before it.
  l.expira_em.reset();
  if (!campo->is_null()) l.expira_em = InstanteDeMicros(campo->as<std::int64_t>());
  ++campo;
  l.limite_conexoes = (campo++)->as<std::int32_t>();
  texto(l.criado_em_br);
  texto(l.expira_em_br);
}

// Calls visitar(row) for every client of range `faixa` of `faixas`, in no
// particular order. Rows that cannot be read go to `ruim`.
utils::Status PercorrerFaixa(pqxx::transaction_base& tx, int faixa, int faixas,
                             const std::function<void(const LinhaCliente&)>& visitar,
                             const std::function<void(const std::string&)>& ruim) {
  // The first range has no lower bound and the last no upper one, so together they cover all ids;
  // with a single range both are open. An id equal to a boundary belongs to the upper range alone.
  std::optional<std::string> de, ate;
  if (faixa > 0) de = InicioDaFaixa(faixa, faixas);
  if (faixa + 1 < faixas) ate = InicioDaFaixa(faixa + 1, faixas);
  return Tentar([&]() -> utils::Status {
    // Reused for each row to save allocations, so `visitar` must copy whatever it wants to keep.
    LinhaCliente l;
    database::ReadInBatches(
        tx, "lista_clientes_" + std::to_string(faixa), SQLListaClientes(false),
        [&](const pqxx::result& r) {
          for (const auto& row : r) {
            // Covers the reading alone: an exception from `visitar` is not taken for a bad row and
            // ends the pass.
            try {
              LerLinha(row, l);
            } catch (const std::exception& e) {
              if (ruim) ruim(e.what());
              continue;
            }
            visitar(l);
          }
        },
        std::optional<std::string>(), de, ate);
    return utils::Status::Ok();
  });
}

// One range of the list, newest first.
utils::Result<std::vector<LinhaCliente>> ListarClientesDaFaixa(pqxx::transaction_base& tx, int faixa, int faixas,
                                                               const std::function<void(const std::string&)>& ruim) {
  std::vector<LinhaCliente> linhas;
  auto st = PercorrerFaixa(tx, faixa, faixas, [&](const LinhaCliente& l) { linhas.push_back(l); }, ruim);
  if (!st.ok()) return st.error();
  // Sorted here rather than by the statement: 100k rows sort in a few
  // milliseconds in memory, where the database spends a tenth of a second
  // sorting them on disk.
  MaisNovasPrimeiro(linhas);
  return linhas;
}

// Where one row's text lies in its range's text, with what orders it.
struct PosicaoNaLista {
  Instante criado_em;
  // Held in place, 36 characters being the length of a UUID's text, so a list of many rows needs
  // no separate allocation per id.
  std::array<char, 36> id;
  std::uint8_t id_tamanho;
  // Offsets instead of pointers, because the text may move as it grows. With 32 bits, one range's
  // text must stay below 4 GiB.
  std::uint32_t inicio;
  std::uint32_t tamanho;

  std::string_view Id() const { return {id.data(), id_tamanho}; }
  bool operator<(const PosicaoNaLista& o) const { return AntesNaLista(criado_em, Id(), o.criado_em, o.Id()); }
};

// One range's rows written out: the texts in reading order, and their
// places in list order.
struct FaixaEscrita {
  std::string texto;
  std::vector<PosicaoNaLista> posicoes;
};

// Room to reserve for one range: bytes of text and rows.
struct Reserva {
  size_t bytes = 0;
  size_t linhas = 0;
};

// One range's rows written by `escrever`, with their places in list order.
utils::Result<FaixaEscrita> EscreverFaixa(pqxx::transaction_base& tx, int faixa, int faixas,
                                          const std::function<void(const LinhaCliente&, std::string&)>& escrever,
                                          Reserva reserva, const std::function<void(const std::string&)>& ruim) {
  FaixaEscrita f;
  // Both reservations are hints from the last list; with zero, as on the first call, text and
  // vector simply grow as needed.
  utils::ReserveLarge(f.texto, reserva.bytes);
  f.posicoes.reserve(reserva.linhas);
  auto st = PercorrerFaixa(
      tx, faixa, faixas,
      [&](const LinhaCliente& l) {
        PosicaoNaLista p{};
        p.criado_em = l.criado_em;
        // Caps the copy at the size of the array, whatever the length of the id.
        p.id_tamanho = static_cast<std::uint8_t>(std::min(l.id.size(), p.id.size()));
        std::copy_n(l.id.data(), p.id_tamanho, p.id.data());
        // The row's place is the growth of the text around the call, so `escrever` may append to
        // it but must not shorten or rewrite what is there.
        p.inicio = static_cast<std::uint32_t>(f.texto.size());
        escrever(l, f.texto);
        p.tamanho = static_cast<std::uint32_t>(f.texto.size() - p.inicio);
        f.posicoes.push_back(p);
      },
      ruim);
  if (!st.ok()) return st.error();
  // Sorts the places and leaves the text as read; Juntar picks the rows out in this order.
  std::sort(f.posicoes.begin(), f.posicoes.end());
  return f;
}

// The ranges' texts merged into one (`tamanho` bytes of rows and
// separators): the next row is the first in list order among the ranges'
// next rows.
std::string Juntar(const std::vector<FaixaEscrita>& faixas, std::string_view abre, char separador,
                   std::string_view fecha, size_t tamanho) {
  std::string out;
  utils::ReserveLarge(out, abre.size() + tamanho + fecha.size());
  out += abre;
  // For each range, the index of its first place not yet written. Ranges whose rows are dated 5, 2
  // and 4, 3 come out as 5, 4, 3, 2.
  std::vector<size_t> proxima(faixas.size(), 0);
  for (bool primeira = true;; primeira = false) {
    // faixas.size() means "none found yet"; if it is still so after the scan, all ranges are used
    // up and the loop ends.
    size_t melhor = faixas.size();
    for (size_t i = 0; i < faixas.size(); ++i) {
      if (proxima[i] == faixas[i].posicoes.size()) continue;
      if (melhor == faixas.size() || faixas[i].posicoes[proxima[i]] < faixas[melhor].posicoes[proxima[melhor]]) {
        melhor = i;
      }
    }
    if (melhor == faixas.size()) break;
    // Written before each row except the first, so no separator is left at the end.
    if (!primeira) out += separador;
    const PosicaoNaLista& p = faixas[melhor].posicoes[proxima[melhor]++];
    out.append(faixas[melhor].texto, p.inicio, p.tamanho);
  }
  out += fecha;
  return out;
}

}  // namespace

utils::Result<std::vector<LinhaCliente>> ListarClientes(pqxx::transaction_base& tx,
                                                        const std::optional<std::string>& id,
                                                        const std::function<void(const std::string&)>& ruim) {
  // Without an id the whole list is read as one range, 0 of 1.
  if (!id) return ListarClientesDaFaixa(tx, 0, 1, ruim);
  auto canon = utils::ParseUUID(*id);
  // An id that is no UUID gives an empty list, the same as an account that does not exist.
  if (!canon) return std::vector<LinhaCliente>();
  return Tentar([&]() -> utils::Result<std::vector<LinhaCliente>> {
    auto r = tx.exec_params(SQLListaClientes(true), canon, std::optional<std::string>(), std::optional<std::string>());
    std::vector<LinhaCliente> out;
    for (const auto& row : r) {
      // A row that cannot be read is reported through `ruim`, if given, and left out; the call
      // still succeeds.
      try {
        LinhaCliente l;
        LerLinha(row, l);
        out.push_back(std::move(l));
      } catch (const std::exception& e) {
        if (ruim) ruim(e.what());
      }
    }
    return out;
  });
}

// Writes the whole list as one text. Each range is read and written on its own, its places are
// sorted, and Juntar merges the results, so the order is that of ListarClientes without ever
// sorting the full list.
utils::Result<std::string> EscreverClientes(database::Pool& db, utils::Deadline deadline, int faixas,
                                           const std::function<void(const LinhaCliente&, std::string&)>& escrever,
                                           std::string_view abre, char separador, std::string_view fecha,
                                           const std::function<void(const std::string&)>& ruim) {
  // Room for each range as its share of the last list, and some more: the
  // ranges are equal only on average.
  static std::atomic<size_t> ultimo_tamanho{0};
  // Hints shared by all calls. Relaxed order is enough, since a stale or mismatched pair affects
  // how much room is reserved and not the text.
  static std::atomic<size_t> ultimas_linhas{0};
  // At least 1, so the divisions below cannot divide by zero.
  const size_t partes = static_cast<size_t>(std::max(faixas, 1));
  // A last list of 8,000,000 bytes over 4 ranges reserves 8,000,000 / 4 * 5 / 4 = 2,500,000 bytes
  // for each.
  const Reserva reserva{ultimo_tamanho.load(std::memory_order_relaxed) / partes * 5 / 4,
                        ultimas_linhas.load(std::memory_order_relaxed) / partes * 5 / 4};
  auto escritas = database::ReadInParts(db, deadline, faixas, [&](pqxx::transaction_base& tx, int faixa, int de) {
    return EscreverFaixa(tx, faixa, de, escrever, reserva, ruim);
  });
  if (!escritas.ok()) return escritas.error();
  size_t tamanho = 0, linhas = 0;
  for (const auto& f : *escritas) {
    // Adds one byte per row for its separator. That is one more than Juntar writes, as n rows take
    // n - 1 separators.
    tamanho += f.texto.size() + f.posicoes.size();
    linhas += f.posicoes.size();
  }
  ultimo_tamanho.store(tamanho, std::memory_order_relaxed);
  ultimas_linhas.store(linhas, std::memory_order_relaxed);
  return Juntar(*escritas, abre, separador, fecha, tamanho);
}

// ---------------------------------------------------------------------------

namespace {

// A password hash nobody can match: the Argon2id text of 32 random bytes
// that are then forgotten.
utils::Result<std::string> HashInutilizavel() {
  unsigned char b[32];
  // Anything but 1 means the buffer was not filled with random bytes, and a hash of it could be
  // predictable.
  if (RAND_bytes(b, sizeof b) != 1) return utils::Error("gerando senha aleatória");
  return utils::NewPasswordHash(std::string_view(reinterpret_cast<const char*>(b), sizeof b));
}

// The inverse of SQLMicros for a parameter. to_timestamp takes seconds, and the division is done
// in double precision so that 1500000 gives 1.5 and not 1.
std::string SQLInstante(const char* param) {
  return utils::Format("to_timestamp(%s::double precision / 1000000)::timestamp", param);
}

std::int64_t Micros(Instante t) {
  return std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
}

}  // namespace

utils::Result<UsuarioImportado> ImportarUsuario(pqxx::transaction_base& tx, const ContaImportada& c) {
  // An account that already exists keeps its login and perfil. Its name and active state follow
  // the import, while the e-mail is filled in only where none is stored.
  if (c.id_existente) {
    auto feito = Tentar([&]() -> utils::Result<bool> {
      // Whether the imported hash replaces the stored one (only a stored
      // text that is not Argon2id is replaced).
      auto r = tx.exec_params(
          "SELECT $2 <> '' AND (senha_hash IS NULL OR senha_hash = '' OR senha_hash NOT LIKE '$argon2id$%') "
          "FROM usuarios WHERE id = $1 FOR NO KEY UPDATE",
          *c.id_existente, c.senha_hash);
      tx.exec_params(
          "UPDATE usuarios SET nome = $2, "
          "email = CASE WHEN $3 <> '' AND email IS NULL THEN $3 ELSE email END, "
          "ativo = $4, atualizado_em = now() WHERE id = $1",
          *c.id_existente, c.nome, c.email, c.ativo);
      // No row means that the id matched no account, so there is no password to replace.
      return !r.empty() && r[0][0].as<bool>();
    });
    if (!feito.ok()) return feito.error();
    if (*feito) {
      // The password goes through GravarSenha instead of being set in the UPDATE above, which
      // leaves senha_hash alone.
      auto g = GravarSenha(tx, *c.id_existente, SenhaNova::Importada(c.senha_hash));
      if (!g.ok()) return g.error();
    }
    return UsuarioImportado{*c.id_existente, false, false};
  }
  auto id = utils::NewUUID();
  if (!id.ok()) return id.error();
  std::string hash = c.senha_hash;
  // An account imported without a hash still needs a value in the column; this one lets no
  // password in until a new one is set.
  if (hash.empty()) {
    auto h = HashInutilizavel();
    if (!h.ok()) return utils::Error(utils::Format("hash emergência %s: %s", utils::Quote(c.usuario).c_str(),
                                                   h.error().message.c_str()));
    hash = *h;
  }
  if (auto livre = ConferirLogin(tx, c.usuario); !livre.ok()) return livre.error();
  return Tentar([&]() -> utils::Result<UsuarioImportado> {
    // A taken e-mail is passed over by the conflict clause (no error text to
    // read); the row then goes in without it. A taken login still fails.
    const std::string sql =
        "INSERT INTO usuarios (id, nome, usuario, email, senha_hash, perfil, ativo, criado_em, atualizado_em) "
        "VALUES ($1, $2, $3, $4, $5, $6::perfil_usuario, $7, now(), now()) "
        "ON CONFLICT (email) DO NOTHING RETURNING id::text";
    auto r = tx.exec_params(sql, *id, c.nome, c.usuario, Texto(c.email), hash, c.perfil, c.ativo);
    UsuarioImportado out{*id, true, false};
    // No returned row means that the e-mail conflict suppressed the insert. The second try sends
    // NULL, which does not conflict, and the flag tells the caller that the e-mail was dropped.
    if (r.empty()) {
      tx.exec_params(sql, *id, c.nome, c.usuario, std::optional<std::string>(), hash, c.perfil, c.ativo);
      out.email_descartado = true;
    }
    return out;
  });
}

utils::Status ImportarCliente(pqxx::transaction_base& tx, const std::string& id, const std::string& plano_id,
                              std::int32_t limite, const Criador& criador, bool ativo) {
  return Tentar([&]() -> utils::Status {
    // Importing the same client again refreshes limit and active state. The creator stays as first
    // stored, and an import without a plan keeps the current one, because the empty text arrives
    // as NULL and COALESCE falls back.
    tx.exec_params(
        "INSERT INTO clientes (id, plano_id, limite_conexoes, criado_por_id, criado_por_tipo, ativo, criado_em) "
        "VALUES ($1, $2, $3, $4, $5::perfil_usuario, $6, now()) "
        "ON CONFLICT (id) DO UPDATE SET limite_conexoes = EXCLUDED.limite_conexoes, ativo = EXCLUDED.ativo, "
        "plano_id = COALESCE(EXCLUDED.plano_id, clientes.plano_id)",
        id, Texto(plano_id), limite < 1 ? 1 : limite, criador.id, criador.tipo, ativo);
    return utils::Status::Ok();
  });
}

utils::Status ImportarAssinatura(pqxx::transaction_base& tx, const std::string& cliente_id,
                                 const std::string& plano_id, Instante inicia_em, Instante expira_em,
                                 const std::string& status) {
  return Tentar([&]() -> utils::Status {
    // Looks for an active subscription to the same plan, so that importing it twice extends one
    // row instead of adding another.
    auto r = tx.exec_params(
        "SELECT id FROM assinaturas_clientes WHERE cliente_id = $1 AND plano_id = $2 AND ativo "
        "ORDER BY expira_em DESC LIMIT 1",
        cliente_id, plano_id);
    if (!r.empty()) {
      // GREATEST means that an import can lengthen the subscription but not shorten it; the status
      // is replaced either way.
      tx.exec_params("UPDATE assinaturas_clientes SET expira_em = GREATEST(expira_em, " + SQLInstante("$2") +
                         "), status = $3::status_assinatura WHERE id = $1",
                     r[0][0].c_str(), Micros(expira_em), status);
      return utils::Status::Ok();
    }
    auto id = utils::NewUUID();
    if (!id.ok()) return id.error();
    // A row that collides with an existing one is dropped without an error, and the stored one
    // stays.
    tx.exec_params("INSERT INTO assinaturas_clientes (id, cliente_id, plano_id, inicia_em, expira_em, status, ativo, "
                   "criado_em) VALUES ($1, $2, $3, " +
                       SQLInstante("$4") + ", " + SQLInstante("$5") +
                       ", $6::status_assinatura, true, now()) ON CONFLICT DO NOTHING",
                   *id, cliente_id, plano_id, Micros(inicia_em), Micros(expira_em), status);
    return utils::Status::Ok();
  });
}

utils::Status ImportarLimite(pqxx::transaction_base& tx, const std::string& cliente_id, std::int32_t limite) {
  return Tentar([&]() -> utils::Status {
    // Limits below 1 are stored as 1. A client that does not exist is not an error: the statement
    // just changes no row.
    tx.exec_params("UPDATE clientes SET limite_conexoes = $2 WHERE id = $1", cliente_id, limite < 1 ? 1 : limite);
    return utils::Status::Ok();
  });
}

utils::Status ImportarExpiracao(pqxx::transaction_base& tx, const std::string& cliente_id,
                                const std::string& plano_id, Instante expira_em, const std::string& status) {
  return Tentar([&]() -> utils::Status {
    // Sets the date as given, even an earlier one, on all of the client's active subscriptions to
    // this plan, unlike ImportarAssinatura, which changes just the latest and does not move it
    // back.
    tx.exec_params("UPDATE assinaturas_clientes SET expira_em = " + SQLInstante("$3") +
                       ", status = $4::status_assinatura WHERE cliente_id = $1 AND plano_id = $2 AND ativo",
                   cliente_id, plano_id, Micros(expira_em), status);
    return utils::Status::Ok();
  });
}

}  // namespace contas

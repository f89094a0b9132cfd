/*
 * Registers live sessions by ID in a sharded map and accounts for their traffic and connection
 * slots. Adicionar inserts a session, Remover takes it out and marks it ended, and per-user work
 * runs on the snapshot from Listar, with no shard lock held meanwhile. Traffic counters live in
 * each session; AddTotais adds a set of them to the registry's running totals.
 */
#include "internal/sessions/manager.hpp"

#include <algorithm>
#include <functional>

#include "internal/utils/no_destructor.hpp"

namespace sessions {

namespace {
int64_t ToNanos(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}
}  // namespace

// Fields not assigned here, such as the bandwidth and quota limits, keep their zero defaults.
Plano NewPlanoFromDB(const PlanoDB& p) {
  Plano out;
  out.Tipo = p.Tipo;
  out.BurstMultiply = 1;
  out.MaxConexoes = p.MaxConexoes;
  // The UDP limit counts only from 1 up, otherwise the connection limit stands in: MaxUDPConns 0
  // with MaxConexoes 3 gives 3.
  out.MaxUDPConns = p.MaxUDPConns >= 1 ? p.MaxUDPConns : p.MaxConexoes;
  out.Prioridade = p.PrioridadeKernel;
  out.FwmarkBase = p.FwmarkBase;
  out.QdiscClass = p.QdiscClass;
  return out;
}

void Sessao::AtualizarAtividade() { ultimaAtivAtomic.store(ToNanos(Clock::now())); }

Clock::time_point Sessao::GetUltimaAtividade() const {
  int64_t ns = ultimaAtivAtomic.load();
  // Nothing stored yet, so the plain field set by the session's creator is the best answer.
  if (ns == 0) return UltimaAtiv;
  return Clock::time_point(std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(ns)));
}

void Sessao::AddBytes(uint64_t rx, uint64_t tx) {
  // Relaxed order is enough because no other data is published through these counters; a zero
  // skips the atomic write.
  if (rx) BytesRx.fetch_add(rx, std::memory_order_relaxed);
  if (tx) BytesTx.fetch_add(tx, std::memory_order_relaxed);
}

void Sessao::AddPacotes(uint64_t rx, uint64_t tx) {
  if (rx) PacotesRx.fetch_add(rx, std::memory_order_relaxed);
  if (tx) PacotesTx.fetch_add(tx, std::memory_order_relaxed);
}

// The four loads are separate, so counters that are still moving may come from slightly different
// moments.
Sessao::Stats Sessao::GetStats() const {
  return {BytesRx.load(), BytesTx.load(), PacotesRx.load(), PacotesTx.load()};
}

Manager::Shard& Manager::ShardFor(const std::string& id) {
  return shards_[std::hash<std::string>{}(id) % kShards];
}

void Manager::Adicionar(const SessaoPtr& s) {
  // Seeded before the insert, so whoever finds the session in the map already sees its start
  // activity.
  s->ultimaAtivAtomic.store(ToNanos(s->UltimaAtiv));
  Shard& sh = ShardFor(s->ID);
  std::unique_lock lock(sh.mu);
  sh.map[s->ID] = s;
}

// Lookup and erase share one exclusive lock, so when several callers race for an entry one gets
// the session and the others get null.
SessaoPtr Manager::Remover(const std::string& id) {
  Shard& sh = ShardFor(id);
  SessaoPtr out;
  {
    std::unique_lock lock(sh.mu);
    auto it = sh.map.find(id);
    if (it == sh.map.end()) return nullptr;
    out = std::move(it->second);
    sh.map.erase(it);
  }
  out->Encerrada.store(true);
  return out;
}

// Shards are locked one after another, so the list is not a picture of a single instant. The
// shared pointers keep sessions alive even if they are removed meanwhile.
std::vector<SessaoPtr> Manager::Listar() const {
  std::vector<SessaoPtr> out;
  for (const Shard& sh : shards_) {
    std::shared_lock lock(sh.mu);
    for (const auto& [id, s] : sh.map) out.push_back(s);
  }
  return out;
}

int Manager::TotalSlotsUsuario(const std::string& usuario_id) const {
  int total = 0;
  for (const auto& s : Listar()) {
    if (s->UsuarioID == usuario_id) total += 1 + s->GetUDPConns();
  }
  return total;
}

// Ends the user's oldest sessions until the slots in use fall below limite, which leaves room for
// one more. With limite 3 and two sessions holding 1 and 0 UDP connections, the sum is 2 + 1 = 3;
// ending the older leaves 1, and the result is 1.
int Manager::KickExcedentes(const std::string& usuario_id, int limite) {
  std::vector<SessaoPtr> mine;
  for (auto& s : Listar()) {
    if (s->UsuarioID == usuario_id) mine.push_back(std::move(s));
  }
  if (mine.empty()) return 0;
  int sum = 0;
  for (const auto& s : mine) sum += 1 + s->GetUDPConns();
  if (sum < limite) return 0;
  std::sort(mine.begin(), mine.end(),
            [](const SessaoPtr& a, const SessaoPtr& b) { return a->IniciadaEm < b->IniciadaEm; });
  int kicked = 0;
  for (const auto& s : mine) {
    if (sum < limite) break;
    // Read before closing, since the count may change once the session starts to end.
    int udp = s->GetUDPConns();
    s->Encerrada.store(true);
    // Called with no shard lock held, so the callback may itself use the registry without
    // deadlock.
    if (s->CloseFunc) s->CloseFunc();
    {
      Shard& sh = ShardFor(s->ID);
      std::unique_lock lock(sh.mu);
      auto it = sh.map.find(s->ID);
      // The pointer is compared too, because a newer session may have been stored under the same
      // ID since the snapshot.
      if (it != sh.map.end() && it->second == s) sh.map.erase(it);
    }
    sum -= 1 + udp;
    ++kicked;
  }
  return kicked;
}

void Manager::AddTotais(const Sessao::Stats& st) {
  totRx_.fetch_add(st.BytesRx);
  totTx_.fetch_add(st.BytesTx);
  totPRx_.fetch_add(st.PacotesRx);
  totPTx_.fetch_add(st.PacotesTx);
}

Sessao::Stats Manager::GetTotais() const {
  return {totRx_.load(), totTx_.load(), totPRx_.load(), totPTx_.load()};
}

Manager& GetManager() {
  static utils::NoDestructor<Manager> manager;
  return manager.get();
}

}  // namespace sessions

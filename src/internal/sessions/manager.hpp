#pragma once
// The process-wide registry of live tunnel sessions (one per logged-in SSH
// connection). The SSH server adds a session after admission and takes it out
// when the connection ends; relays feed its counters; the sweeper, the
// administrator and the connection-limit kicks close sessions through their
// CloseFunc; CheckUser and the panels read it.
//
// Thread rules: every operation may be called from any thread at any time.
// The map is sharded, each shard under its own reader-writer lock held only
// for the lookup, insert, erase or copy; counters are plain atomics.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "database/plano.hpp"

namespace sessions {

using Clock = std::chrono::system_clock;

// Plano: the limits of the plan in force for a session.
struct Plano {
  std::string Tipo;
  int BandwidthMbps = 0;
  int UploadMbps = 0;
  int BurstMultiply = 0;
  int MaxConexoes = 0;
  int MaxUDPConns = 0;  // negative forbids UDP-gateway channels
  int CotaDiariaMB = 0;
  int CotaMensalGB = 0;
  int Prioridade = 0;
  int FwmarkBase = 0;
  std::string QdiscClass;
};

// A plan as the database holds it; NewPlanoFromDB reads it.
using PlanoDB = database::Plano;

Plano NewPlanoFromDB(const PlanoDB& p);

// Sessao: one live session, shared by reference with every reader.
class Sessao {
 public:
  std::string ID;
  std::string UsuarioID;
  std::string Usuario;
  std::string RemoteAddr;
  std::shared_ptr<const sessions::Plano> Plano;  // never null for admitted sessions
  int LimiteConexoes = 1;
  Clock::time_point IniciadaEm;
  Clock::time_point UltimaAtiv;

  std::atomic<uint64_t> BytesRx{0};
  std::atomic<uint64_t> BytesTx{0};
  std::atomic<uint64_t> PacotesRx{0};
  std::atomic<uint64_t> PacotesTx{0};
  std::atomic<int32_t> ConexoesUDP{0};
  std::atomic<bool> Encerrada{false};

  // Closes the session's SSH connection and returns at once; safe from any
  // thread, any number of times, also after the connection has ended.
  std::function<void()> CloseFunc;

  void AtualizarAtividade();
  Clock::time_point GetUltimaAtividade() const;
  void AddBytes(uint64_t rx, uint64_t tx);
  void AddPacotes(uint64_t rx, uint64_t tx);

  struct Stats {
    uint64_t BytesRx, BytesTx, PacotesRx, PacotesTx;
  };
  Stats GetStats() const;

  int32_t AddUDPConn() { return ConexoesUDP.fetch_add(1) + 1; }
  int32_t RemoveUDPConn() { return ConexoesUDP.fetch_sub(1) - 1; }
  int32_t GetUDPConns() const { return ConexoesUDP.load(); }
  int TotalSlots() const { return 1 + GetUDPConns(); }
  Clock::duration Duracao() const { return Clock::now() - IniciadaEm; }

  // Finishing guard of the close path: true for exactly one caller.
  bool MarkFinished() { return !finished_.exchange(true); }

 private:
  friend class Manager;
  // Nanoseconds since the clock's epoch; 0 means "never stored".
  std::atomic<int64_t> ultimaAtivAtomic{0};
  std::atomic<bool> finished_{false};
};

using SessaoPtr = std::shared_ptr<Sessao>;

class Manager {
 public:
  Manager() = default;
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  void Adicionar(const SessaoPtr& s);
  SessaoPtr Remover(const std::string& id);
  std::vector<SessaoPtr> Listar() const;
  int TotalSlotsUsuario(const std::string& usuario_id) const;
  int KickExcedentes(const std::string& usuario_id, int limite);

  // Running totals of the counters of ended sessions, fed by the sessions'
  // close path once each.
  void AddTotais(const Sessao::Stats& st);
  Sessao::Stats GetTotais() const;

 private:
  static constexpr size_t kShards = 16;
  struct Shard {
    mutable std::shared_mutex mu;
    std::unordered_map<std::string, SessaoPtr> map;
  };
  Shard& ShardFor(const std::string& id);
  Shard shards_[kShards];
  std::atomic<uint64_t> totRx_{0}, totTx_{0}, totPRx_{0}, totPTx_{0};
};

// The single registry of the process, created on first use.
Manager& GetManager();

}  // namespace sessions

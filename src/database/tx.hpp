#pragma once
// The one runner of database work whose body reports failure as a returned
// value (utils::Status or utils::Result<T>).
//
// TxResult runs fn(pqxx::work&) in one transaction, committed only when the
// returned outcome is ok (a commit past the deadline fails as Pool::Conn
// says). A returned error rolls the transaction back and comes back
// unchanged (code and kind included); a thrown error comes back as
// database::ToError makes it (SQLSTATE as code). After a cancelled or broken
// statement the connection is not handed on.
//
// Options: a write that locks one account's rows may first take one of that
// account's write permits (utils::KeyedPermits), so that a flood of writes
// of one account holds few connections; no permit before the deadline (or
// a full queue) fails as kInternal with code kNoPermit before any
// connection is borrowed, noted as trouble of the request (a time-out: the
// panel answers 503).
//
// The whole run is a wait of the calling worker (WorkerPool::WaitScope):
// while it waits for a permit, a connection or a lock, the pool keeps its
// other workers for other requests.
//
// RunResult runs fn(pqxx::nontransaction&) the same way, each statement
// committing on its own.
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "database/pool.hpp"
#include "internal/utils/keyed_permits.hpp"
#include "internal/utils/trouble.hpp"
#include "internal/utils/worker_pool.hpp"

namespace database {

struct TxOptions {
  Lane lane = Lane::General;
  // Also drop the connection after a returned kInternal error without a
  // code (a fault of unknown cause, which may have been a cancelled
  // statement the body turned into a value).
  bool drop_after_fault = false;
  // Per-key write permits to wait for first (none: no wait).
  utils::KeyedPermits* permits = nullptr;
  std::string permit_key;
};

// The code of the error when no write permit came in time.
inline constexpr const char* kNoPermit = "tx:no-permit";

// The write permits of accounts. Each account's writes wait for its own row
// lock (the paying account is locked first), so running more than two of
// them at once gains nothing; a row held elsewhere then keeps at most two of
// the pool's connections. Up to kAccountWritesWaiting more wait for their
// turn until their deadline; a write beyond them is refused at once (503 on
// the panel), so one account's flood holds a bounded number of threads.
inline constexpr int kAccountWritesAtOnce = 2;
inline constexpr int kAccountWritesWaiting = 8;
inline utils::KeyedPermits& AccountWritePermits() {
  static utils::KeyedPermits permits(kAccountWritesAtOnce, kAccountWritesWaiting);
  return permits;
}

// The options of a write that locks the rows of `account` (whose credits
// it may spend): one of the account's write permits first, and the
// connection dropped after a returned fault of unknown cause.
inline TxOptions AccountWrite(std::string account) {
  TxOptions opts;
  opts.permits = &AccountWritePermits();
  opts.permit_key = std::move(account);
  opts.drop_after_fault = true;
  return opts;
}

namespace detail {

// Whether a connection may be handed on after a returned failure.
inline bool Reusable(const utils::Error& e, const TxOptions& opts) {
  if (IsFatalForConnection(e)) return false;
  return !(opts.drop_after_fault && e.kind == utils::ErrorKind::kInternal && e.code.empty());
}

template <class Txn, class F>
auto RunOutcome(Pool& pool, utils::Deadline deadline, F&& fn, const TxOptions& opts)
    -> std::invoke_result_t<F, Txn&> {
  using R = std::invoke_result_t<F, Txn&>;
  // Waiting for a permit, a connection or a row lock: not a worker's work.
  utils::WorkerPool::WaitScope waiting;
  std::optional<utils::KeyedPermits::Permit> permit =
      opts.permits != nullptr ? opts.permits->Acquire(opts.permit_key, deadline) : std::nullopt;
  if (opts.permits != nullptr && !permit) {
    utils::NoteTrouble(utils::Trouble::kTimeout);
    return utils::Error("sem vez para escrever: " + opts.permit_key, kNoPermit);
  }
  auto conn = pool.Acquire(deadline, opts.lane);
  if (!conn.ok()) return conn.error();
  try {
    Txn txn(**conn);
    R out = fn(txn);
    if (out.ok()) {
      conn->Commit(txn);
      return out;
    }
    txn.abort();
    if (!Reusable(out.error(), opts)) conn->Discard();
    return out;
  } catch (const std::exception& e) {
    utils::Error err = ToError(e);
    if (IsFatalForConnection(err)) conn->Discard();
    return err;
  }
}

}  // namespace detail

template <class F>
auto TxResult(Pool& pool, utils::Deadline deadline, F&& fn, const TxOptions& opts = {})
    -> std::invoke_result_t<F, pqxx::work&> {
  return detail::RunOutcome<pqxx::work>(pool, deadline, std::forward<F>(fn), opts);
}

template <class F>
auto RunResult(Pool& pool, utils::Deadline deadline, F&& fn, const TxOptions& opts = {})
    -> std::invoke_result_t<F, pqxx::nontransaction&> {
  return detail::RunOutcome<pqxx::nontransaction>(pool, deadline, std::forward<F>(fn), opts);
}

}  // namespace database

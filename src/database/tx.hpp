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
// panel answers 503). A caller with costly work between the permit and the
// transaction (a password hash) takes the permit itself (AccountWriteTurn)
// and passes it to AccountWrite.
//
// Such a write may also try its account's row before the body runs
// (`lock_try`), each try waiting for the row a moment only (kLockTryWait,
// enough for another write of the account to end, in the server's queue of
// waiters like any other): while the row is held elsewhere the transaction
// is rolled back, the connection handed back, and the try made again after
// a growing pause until the deadline; the write then fails with SQLSTATE 55P03, noted as a
// time-out. A locked account's writes therefore hold connections only for
// the moment of each try, and they borrow from the account writes' share of
// the general lane (Lane::AccountWrite).
//
// The whole run is a wait of the calling worker (WorkerPool::WaitScope):
// while it waits for a permit, a connection or a lock, the pool keeps its
// other workers for other requests.
//
// RunResult runs fn(pqxx::nontransaction&) the same way, each statement
// committing on its own.
#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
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
  // Run first in the transaction, waiting for the rows at most `wait`
  // (zero: not at all): false when they are still held elsewhere (then
  // retried as described above).
  using LockTry = std::function<utils::Result<bool>(pqxx::transaction_base&, std::chrono::milliseconds wait)>;
  LockTry lock_try;
};

// Each try's wait for a row, and the pauses between two tries of a held
// row: doubling from the first to the longest.
inline constexpr std::chrono::milliseconds kLockTryWait{200};
inline constexpr std::chrono::milliseconds kLockTryFirstPause{20};
inline constexpr std::chrono::milliseconds kLockTryLongestPause{1000};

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

// AccountWriteTurn takes one of the account's write permits, waiting until
// the deadline; a full queue is refused at once. Both refusals are the
// kNoPermit error, noted as a time-out.
inline utils::Result<utils::KeyedPermits::Permit> AccountWriteTurn(const std::string& account,
                                                                  utils::Deadline deadline) {
  // Waiting for a turn: not a worker's work.
  std::optional<utils::KeyedPermits::Permit> permit = [&] {
    utils::WorkerPool::WaitScope waiting;
    return AccountWritePermits().Acquire(account, deadline);
  }();
  if (!permit) {
    utils::NoteTrouble(utils::Trouble::kTimeout);
    return utils::Error("sem vez para escrever: " + account, kNoPermit);
  }
  return std::move(*permit);
}

// The options of a write that locks the rows of `account` (whose credits
// it may spend): one of the account's write permits first, `lock_try` (the
// account's own row, tried without waiting) before the body, a connection
// of the account writes' share, dropped after a returned fault of unknown
// cause.
inline TxOptions AccountWrite(std::string account, TxOptions::LockTry lock_try = nullptr) {
  TxOptions opts;
  opts.lane = Lane::AccountWrite;
  opts.permits = &AccountWritePermits();
  opts.permit_key = std::move(account);
  opts.drop_after_fault = true;
  opts.lock_try = std::move(lock_try);
  return opts;
}

// The same for a write whose turn the caller holds (AccountWriteTurn): no
// second permit is taken.
inline TxOptions AccountWrite(const utils::KeyedPermits::Permit& turn, TxOptions::LockTry lock_try = nullptr) {
  TxOptions opts = AccountWrite(turn.key(), std::move(lock_try));
  opts.permits = nullptr;
  return opts;
}

namespace detail {

// Whether a connection may be handed on after a returned failure.
inline bool Reusable(const utils::Error& e, const TxOptions& opts) {
  if (IsFatalForConnection(e)) return false;
  return !(opts.drop_after_fault && e.kind == utils::ErrorKind::kInternal && e.code.empty());
}

// One run of fn in its own transaction; none when opts.lock_try found the
// rows held (the transaction rolled back, the connection handed back).
template <class Txn, class F>
auto RunOnce(Pool& pool, utils::Deadline deadline, F& fn, const TxOptions& opts, std::chrono::milliseconds wait)
    -> std::optional<std::invoke_result_t<F, Txn&>> {
  using R = std::invoke_result_t<F, Txn&>;
  auto conn = pool.Acquire(deadline, opts.lane);
  if (!conn.ok()) return R(conn.error());
  try {
    Txn txn(**conn);
    if (opts.lock_try) {
      utils::Result<bool> free = opts.lock_try(txn, wait);
      if (!free.ok() || !*free) {
        txn.abort();
        if (free.ok()) return std::nullopt;
        if (!Reusable(free.error(), opts)) conn->Discard();
        return R(free.error());
      }
    }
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
    return R(err);
  }
}

template <class Txn, class F>
auto RunOutcome(Pool& pool, utils::Deadline deadline, F&& fn, const TxOptions& opts)
    -> std::invoke_result_t<F, Txn&> {
  // Waiting for a permit, a connection or a row lock: not a worker's work.
  utils::WorkerPool::WaitScope waiting;
  std::optional<utils::KeyedPermits::Permit> permit =
      opts.permits != nullptr ? opts.permits->Acquire(opts.permit_key, deadline) : std::nullopt;
  if (opts.permits != nullptr && !permit) {
    utils::NoteTrouble(utils::Trouble::kTimeout);
    return utils::Error("sem vez para escrever: " + opts.permit_key, kNoPermit);
  }
  for (auto pause = kLockTryFirstPause;; pause = std::min(pause * 2, kLockTryLongestPause)) {
    auto out = RunOnce<Txn>(pool, deadline, fn, opts, kLockTryWait);
    if (out) return std::move(*out);
    if (deadline.Remaining() <= pause) break;
    std::this_thread::sleep_for(pause);
  }
  utils::NoteTrouble(utils::Trouble::kTimeout);
  return utils::Error("conta travada por outra transação: " + opts.permit_key, "55P03");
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

#pragma once
// ReadInParts: one consistent read split over several connections.
//
// fn(tx, part, parts) runs once for every part in [0, parts), each in a
// read-only REPEATABLE READ transaction, and every one of those
// transactions sees the same snapshot: the first connection exports its
// snapshot and the others import it. The parts together are therefore the
// read one statement would have made at that instant, however they were
// spread. The first connection is borrowed like any other (waiting until
// the deadline); the others only when the pool has them free at once
// (Pool::Spare), so a busy pool runs every part on the first connection in
// turn. The results come back in part order; the first failure of any part
// is the outcome.
#include <atomic>
#include <exception>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <pqxx/pqxx>

#include "database/pool.hpp"
#include "internal/utils/result.hpp"
#include "internal/utils/worker_pool.hpp"

namespace database {

using SnapshotTx = pqxx::transaction<pqxx::repeatable_read, pqxx::read_only>;

namespace detail {

// The state the connections of one read share.
template <class T>
struct PartsState {
  explicit PartsState(int n) : parts(n), out(n), failures(n) {}
  int parts;
  std::atomic<int> next{0};
  std::atomic<bool> failed{false};
  std::vector<std::optional<T>> out;
  std::vector<std::optional<utils::Error>> failures;
};

// Runs parts taken from the shared count until none is left or one fails
// anywhere; returns this connection's own failure, if any.
template <class T, class F>
std::optional<utils::Error> TakeParts(pqxx::transaction_base& tx, PartsState<T>& st, F& fn) {
  for (int i = st.next++; i < st.parts && !st.failed; i = st.next++) {
    std::optional<utils::Error> err;
    try {
      utils::Result<T> r = fn(tx, i, st.parts);
      if (r.ok()) {
        st.out[i] = std::move(r).value();
        continue;
      }
      err = r.error();
    } catch (const std::exception& e) {
      err = ToError(e);
    }
    st.failures[i] = err;
    st.failed = true;
    return err;
  }
  return std::nullopt;
}

// A helper connection joins the snapshot, then takes parts. A helper that
// gets no connection, or cannot join, takes none: the others run its parts.
template <class T, class F>
void Helper(Pool& pool, utils::Deadline deadline, const std::string& snapshot, PartsState<T>& st, F& fn) {
  auto conn = pool.Spare(deadline);
  if (!conn) return;
  try {
    SnapshotTx tx(**conn);
    tx.exec("SET TRANSACTION SNAPSHOT " + tx.quote(snapshot));
    auto err = TakeParts(tx, st, fn);
    if (err && IsFatalForConnection(*err)) conn->Discard();
    if (!err) tx.abort();  // read-only: nothing to keep
  } catch (const std::exception& e) {
    if (IsFatalForConnection(ToError(e))) conn->Discard();
  }
}

}  // namespace detail

template <class F>
auto ReadInParts(Pool& pool, utils::Deadline deadline, int parts, F&& fn)
    -> utils::Result<std::vector<typename std::invoke_result_t<F&, pqxx::transaction_base&, int, int>::value_type>> {
  using T = typename std::invoke_result_t<F&, pqxx::transaction_base&, int, int>::value_type;
  detail::PartsState<T> st(std::max(parts, 1));
  // Waiting for connections and for the helpers: not a worker's work.
  utils::WorkerPool::WaitScope waiting;
  auto conn = pool.Acquire(deadline);
  if (!conn.ok()) return conn.error();
  try {
    SnapshotTx tx(**conn);
    std::optional<utils::Error> own;
    {
      std::vector<std::jthread> helpers;
      if (st.parts > 1) {
        const std::string snapshot = tx.exec1("SELECT pg_export_snapshot()")[0].c_str();
        for (int h = 1; h < st.parts; ++h) {
          helpers.emplace_back([&pool, deadline, snapshot, &st, &fn] { detail::Helper(pool, deadline, snapshot, st, fn); });
        }
      }
      own = detail::TakeParts(tx, st, fn);
    }  // the snapshot stays exported until every helper is done
    if (own && IsFatalForConnection(*own)) conn->Discard();
    if (!own) tx.abort();
  } catch (const std::exception& e) {
    utils::Error err = ToError(e);
    if (IsFatalForConnection(err)) conn->Discard();
    return err;
  }
  for (auto& f : st.failures) {
    if (f) return *f;
  }
  std::vector<T> done;
  done.reserve(st.parts);
  for (auto& o : st.out) {
    if (!o) return utils::Error("leitura em partes incompleta");
    done.push_back(std::move(*o));
  }
  return done;
}

}  // namespace database

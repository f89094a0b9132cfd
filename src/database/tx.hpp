#pragma once
// Transactions whose body reports failure as a returned value.
//
// Pool::Tx commits whenever its function returns; TxResult commits only when
// the function's utils::Status / utils::Result is ok. A returned error rolls
// the transaction back and comes back unchanged (code included); a thrown
// database error comes back as Pool::Tx reports it (SQLSTATE as code).
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include "database/pool.hpp"

namespace database {

namespace detail {
// Thrown only to make Pool::Tx roll back; never escapes TxResult.
struct RollbackSignal : std::runtime_error {
  RollbackSignal() : std::runtime_error("rollback") {}
};
}  // namespace detail

template <class F>
auto TxResult(Pool& pool, utils::Deadline deadline, F&& fn) -> std::invoke_result_t<F, pqxx::work&> {
  using R = std::invoke_result_t<F, pqxx::work&>;
  std::optional<utils::Error> failed;
  if constexpr (std::is_same_v<R, utils::Status>) {
    auto st = pool.Tx(deadline, [&](pqxx::work& w) {
      utils::Status out = fn(w);
      if (!out.ok()) {
        failed = out.error();
        throw detail::RollbackSignal();
      }
    });
    if (failed) return *failed;
    return st;
  } else {
    using T = std::decay_t<decltype(std::declval<R&>().value())>;
    auto res = pool.Tx(deadline, [&](pqxx::work& w) -> T {
      R out = fn(w);
      if (!out.ok()) {
        failed = out.error();
        throw detail::RollbackSignal();
      }
      return std::move(out).value();
    });
    if (failed) return *failed;
    if (!res.ok()) return res.error();
    return std::move(res).value();
  }
}

}  // namespace database

#pragma once
// ReadInBatches: a long query's rows read a batch at a time.
//
// A result holds all its rows' text at once: tens of MB for a list of 100k
// accounts, allocated anew and given back on every read. ReadInBatches
// reads the query through a cursor named `cursor` (unique within the
// transaction, which must be a transaction block), `batch` rows per FETCH,
// and hands each non-empty batch to on_batch. The next batch is asked for
// before on_batch runs, so the server reads it while the caller works on
// this one. Database errors are thrown as libpqxx throws them; the cursor
// is closed when all rows have been read.
#include <cstddef>
#include <functional>
#include <string>
#include <utility>

#include <pqxx/pqxx>

namespace database {

// Rows per FETCH that keep a batch's result small (a few hundred KB).
inline constexpr std::size_t kRowsPerBatch = 2000;

template <class... Params>
void ReadInBatches(pqxx::transaction_base& tx, const std::string& cursor, const std::string& query,
                   const std::function<void(const pqxx::result&)>& on_batch, Params&&... params) {
  // Plan for every row, not for the first few a cursor usually expects.
  tx.exec("SET LOCAL cursor_tuple_fraction = 1");
  const std::string declare = "DECLARE " + tx.quote_name(cursor) + " NO SCROLL CURSOR FOR " + query;
  if constexpr (sizeof...(Params) == 0) {
    tx.exec(declare);
  } else {
    tx.exec_params(declare, std::forward<Params>(params)...);
  }
  const std::string fetch = "FETCH " + std::to_string(kRowsPerBatch) + " FROM " + tx.quote_name(cursor);
  {
    pqxx::pipeline next(tx);
    next.retain(0);
    for (auto asked = next.insert(fetch);;) {
      pqxx::result r = next.retrieve(asked);
      if (r.empty()) break;
      const bool more = r.size() == kRowsPerBatch;  // a short batch is the last
      if (more) {
        asked = next.insert(fetch);
        next.resume();
      }
      on_batch(r);
      if (!more) break;
    }
    next.complete();
  }
  tx.exec("CLOSE " + tx.quote_name(cursor));
}

}  // namespace database

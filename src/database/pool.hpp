#pragma once
// The process's PostgreSQL connection pool and its settings.
//
// Every call borrows one connection for its duration, bounded by a deadline:
// the wait for a free connection and every statement end when the deadline
// passes. The server gets the time left as statement_timeout and
// lock_timeout when the connection is borrowed, and the pool's watchdog
// cancels whatever statement still runs at the deadline (then cuts the
// socket), so a borrower's whole sequence of statements, network time
// included, ends with its budget. A connection whose deadline fired, whose
// statement was cancelled, or that broke, is discarded instead of going back
// to the pool.
//
// Capacity is split in two lanes: the tunnel lane (tunnel logins and session
// bookkeeping) may use every connection, the general lane (panel, jobs)
// leaves `tunnel_reserved` of them free, so nothing the panel waits on can
// starve a tunnel login. Account writes (Lane::AccountWrite) borrow from the
// general lane but hold at most `account_writes` of its connections in
// total, so writes stuck behind locked accounts leave the rest of it to
// reads, the dashboard and logins.
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include <pqxx/pqxx>

#include "database/watchdog.hpp"
#include "internal/utils/deadline.hpp"
#include "internal/utils/result.hpp"
#include "internal/utils/trouble.hpp"
#include "internal/utils/worker_pool.hpp"

namespace database {

// Config is the database connection settings (built by ConfigFromEnv).
struct Config {
  std::string host = "localhost";
  std::string port = "5432";
  std::string user;
  std::string password;
  std::string name = "lumo_db";
  std::string sslmode = "disable";
  int max_conns = 10;
  int min_conns = 2;
  std::chrono::seconds max_lifetime{30 * 60};
  std::chrono::seconds max_idle{5 * 60};
  std::chrono::seconds health_check{60};
  // Connections that only the tunnel lane may take; below 0: a quarter of
  // max_conns, rounded up (at least 1 once max_conns >= 2, always fewer
  // than max_conns).
  int tunnel_reserved = -1;
  // Connections of the general lane that account writes may hold at once;
  // below 0: half of the general lane, rounded down (at least 1).
  int account_writes = -1;
  // When the watchdog cuts the socket of a connection still borrowed past its
  // deadline (and of one committing past it). The cancel request has gone
  // out at the deadline; the cut only ends what it did not reach in time
  // (a slow network, statements started after it), and the server drops
  // the session's work once it sees the client gone.
  std::chrono::milliseconds cut_after{250};
  std::chrono::milliseconds commit_grace{10000};
};

// Who borrows: the tunnel side (logins, session rows), a write that locks
// one account's rows (the general lane within the writes' share), or
// anything else.
enum class Lane { General, Tunnel, AccountWrite };

// ConfigFromEnv reads DB_HOST, DB_PORT, DB_USER, DB_PASSWORD, DB_NAME,
// DB_SSLMODE, DB_MAX_CONNS and DB_MIN_CONNS (a minimum above the maximum is
// lowered to it).
Config ConfigFromEnv();

// DSN renders the settings as a postgresql:// URI (user and password
// percent-encoded, an IPv6 host in brackets). It holds the password: never
// log it.
std::string DSN(const Config& cfg);

// The name of the process's local time zone as PostgreSQL understands it.
std::string LocalTimeZone();

class Pool;

// Conn is one borrowed connection; it goes back to the pool when destroyed.
class Conn {
 public:
  Conn(Conn&&) noexcept;
  Conn& operator=(Conn&&) = delete;
  ~Conn();
  pqxx::connection_base& operator*() { return *conn_; }
  pqxx::connection_base* operator->() { return conn_.get(); }
  // Discard closes the connection instead of returning it.
  void Discard() { discard_ = true; }

  // Commit commits tx, unless the deadline has passed: then tx is rolled back
  // and a pqxx::sql_error with SQLSTATE 57014 is thrown, so no work is
  // committed after its caller's budget ended.
  void Commit(pqxx::transaction_base& tx);

 private:
  friend class Pool;
  Conn(std::shared_ptr<Pool> pool, std::unique_ptr<Link> c,
       std::chrono::steady_clock::time_point born, Lane lane);
  std::shared_ptr<Pool> pool_;
  std::unique_ptr<Link> conn_;
  std::chrono::steady_clock::time_point born_;
  Lane lane_ = Lane::General;
  utils::Deadline deadline_ = utils::Deadline::Never();
  std::shared_ptr<Watchdog::Lease> lease_;
  bool discard_ = false;
};

template <class R>
using ResultOf = std::conditional_t<std::is_void_v<R>, utils::Status, utils::Result<R>>;

class Pool : public std::enable_shared_from_this<Pool> {
  struct Private {};

 public:
  explicit Pool(Config cfg, Private);  // use New

  struct Stats {
    int total = 0;   // open connections, idle and in use
    int idle = 0;
    int in_use = 0;
    int max = 0;
    int tunnel_reserved = 0;  // kept free of the general lane
    int account_writes = 0;   // the most account writes may hold
    int writes_in_use = 0;
  };

  // New creates the pool, opens the minimum number of connections and pings
  // the server under the deadline. Errors: "db: creating pool: %w",
  // "db: ping failed (host=%s port=%s db=%s): %w".
  static utils::Result<std::shared_ptr<Pool>> New(const Config& cfg, utils::Deadline deadline);

  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // Close stops the health checks and closes idle connections; connections
  // still borrowed are closed when they come back. Later calls fail.
  void Close();

  // Acquire borrows a connection of the lane, waiting at most until the
  // deadline; the watchdog ends its work at the deadline and the server gets
  // the time left as statement_timeout and lock_timeout.
  utils::Result<Conn> Acquire(utils::Deadline deadline, Lane lane = Lane::General);

  // Spare borrows a connection the way Acquire does, but only one that is
  // free now (idle, or room to open one) and only while another stays free
  // for the lane's other borrowers; it never waits for one.
  std::optional<Conn> Spare(utils::Deadline deadline, Lane lane = Lane::General);

  // Tx runs fn(pqxx::work&) in one transaction, committed when fn returns
  // normally and rolled back when it throws. Database errors come back as
  // utils::Error with the SQLSTATE as code.
  template <class F>
  auto Tx(utils::Deadline deadline, F&& fn) -> ResultOf<std::invoke_result_t<F, pqxx::work&>> {
    return RunIn<pqxx::work>(Lane::General, deadline, std::forward<F>(fn));
  }
  template <class F>
  auto Tx(Lane lane, utils::Deadline deadline, F&& fn) -> ResultOf<std::invoke_result_t<F, pqxx::work&>> {
    return RunIn<pqxx::work>(lane, deadline, std::forward<F>(fn));
  }

  // Run runs fn(pqxx::nontransaction&): each statement commits on its own
  // (multi-statement scripts, single reads and writes).
  template <class F>
  auto Run(utils::Deadline deadline, F&& fn) -> ResultOf<std::invoke_result_t<F, pqxx::nontransaction&>> {
    return RunIn<pqxx::nontransaction>(Lane::General, deadline, std::forward<F>(fn));
  }
  template <class F>
  auto Run(Lane lane, utils::Deadline deadline, F&& fn)
      -> ResultOf<std::invoke_result_t<F, pqxx::nontransaction&>> {
    return RunIn<pqxx::nontransaction>(lane, deadline, std::forward<F>(fn));
  }

  Stats GetStats() const;
  const Config& config() const { return cfg_; }

 private:
  friend class Conn;
  utils::Result<std::unique_ptr<Link>> Open(utils::Deadline deadline);
  void Release(std::unique_ptr<Link> c, std::chrono::steady_clock::time_point born, Lane lane,
               bool discard);
  void HealthLoop(std::stop_token stop);
  enum class Wait { UntilDeadline, Never };
  utils::Result<Conn> Lend(utils::Deadline deadline, Lane lane, Wait wait);
  utils::Result<Conn> Borrow(utils::Deadline deadline, Lane lane, Wait wait);
  // Whether the lane has no connection for a borrower that must leave
  // `keep_free` more to others (holding mu_).
  bool LaneFull(Lane lane, int keep_free = 0) const;
  // Counts a connection taken (+1) or given back (-1) by a lane (holding mu_).
  void CountLocked(Lane lane, int delta);
  utils::Status PrepareLease(Conn& lease, utils::Deadline deadline);

  template <class Txn, class F>
  auto RunIn(Lane lane, utils::Deadline deadline, F&& fn) -> ResultOf<std::invoke_result_t<F, Txn&>>;

  struct Idle {
    std::unique_ptr<Link> conn;
    std::chrono::steady_clock::time_point born;
    std::chrono::steady_clock::time_point since;
  };

  Config cfg_;
  std::string conninfo_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Idle> idle_;
  int total_ = 0;
  int general_in_use_ = 0;
  int writes_in_use_ = 0;
  int reserved_ = 0;
  int writes_max_ = 1;
  bool closed_ = false;
  Watchdog watchdog_;
  std::jthread health_;
};

// NewPool is Pool::New followed by the start-up log line
// "[db] pool conectado  host=%s db=%s conns_total=%d max=%d".
utils::Result<std::shared_ptr<Pool>> NewPool(const Config& cfg, utils::Deadline deadline);

// InitPool creates the process's pool once: the first call runs NewPool and,
// when that succeeds, CleanupStaleDBSessions (a failure there is logged as
// "[WARN] %v"). Every later call returns the first call's outcome.
utils::Result<std::shared_ptr<Pool>> InitPool(const Config& cfg);

// CleanupStaleDBSessions closes the sessoes rows a previous run left open
// (10-second deadline). Error: "limpeza de sessões órfãs: %w".
utils::Status CleanupStaleDBSessions(Pool& pool);

// The code of the pool's own "context deadline exceeded" (no connection,
// or no time left to prepare one, before the deadline).
inline constexpr const char* kDeadlineExceeded = "db:deadline";

// The trouble a failure says the database had (utils/trouble.hpp): a
// time-out (statement cancelled at the deadline, a lock not granted in time,
// a deadlock, no connection or write permit in time) or a server that could
// not be reached; none for a failure that answers the request itself.
std::optional<utils::Trouble> TroubleOf(const utils::Error& e);

// ToError turns a caught exception into an Error (SQLSTATE as code), and
// notes a time-out, a lock not granted in time or a lost server as trouble
// of the request being served (utils/trouble.hpp).
utils::Error ToError(const std::exception& e);
// The same without noting anything.
utils::Error ErrorOf(const std::exception& e);

// IsFatalForConnection: the connection must not be reused after this error
// (cancelled statement, broken connection).
bool IsFatalForConnection(const utils::Error& e);

template <class Txn, class F>
auto Pool::RunIn(Lane lane, utils::Deadline deadline, F&& fn) -> ResultOf<std::invoke_result_t<F, Txn&>> {
  using R = std::invoke_result_t<F, Txn&>;
  // Waiting for a connection, a lock or the server: not a worker's work.
  utils::WorkerPool::WaitScope waiting;
  auto conn = Acquire(deadline, lane);
  if (!conn.ok()) return conn.error();
  try {
    Txn txn(**conn);
    if constexpr (std::is_void_v<R>) {
      fn(txn);
      conn->Commit(txn);
      return utils::Status::Ok();
    } else {
      R out = fn(txn);
      conn->Commit(txn);
      return out;
    }
  } catch (const std::exception& e) {
    utils::Error err = ToError(e);
    if (IsFatalForConnection(err)) conn->Discard();
    return err;
  }
}

// Nullable column helpers (libpqxx 6 throws on as<optional>() for NULL).
template <class T>
T Get(const pqxx::field& f, T fallback = T{}) {
  return f.is_null() ? fallback : f.as<T>();
}

}  // namespace database

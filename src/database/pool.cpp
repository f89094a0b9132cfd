/*
 * Keeps a bounded set of PostgreSQL connections and lends them out by lane, each loan with a
 * deadline that the watchdog and the server's own timeouts enforce. A loan goes from Lend through
 * Borrow, which takes an idle link or opens one, to PrepareLease, and comes back through the Conn
 * destructor and Release. mu_ guards the idle list, the total and the lane counts; connections are
 * opened and closed outside it, save stale ones that Borrow drops. A background thread retires old
 * links and refills the minimum until Close stops it. Errors are reduced to SQLSTATE-like codes,
 * on which the retries and the trouble reports depend.
 */
#include "database/pool.hpp"

#include <libpq-fe.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <fstream>

#include "internal/utils/format.hpp"
#include "internal/utils/log.hpp"
#include "internal/utils/no_destructor.hpp"
#include "internal/utils/trouble.hpp"

namespace database {

namespace {

// A variable that is set but empty counts as unset.
std::string EnvOr(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return (v == nullptr || *v == '\0') ? std::string(fallback) : std::string(v);
}

// A leading decimal number, as the settings read integers; text after the
// number is ignored; a missing number or one <= 0 gives the fallback.
int PositiveIntEnv(const char* name, int fallback) {
  // "20abc" gives 20, while "-5", "0", "abc" and " 7" give the fallback, since leading spaces are
  // not skipped.
  const char* v = std::getenv(name);
  if (v == nullptr) return fallback;
  const char* p = v;
  bool neg = false;
  if (*p == '+' || *p == '-') neg = (*p++ == '-');
  if (!std::isdigit(static_cast<unsigned char>(*p))) return fallback;
  long long n = 0;
  while (std::isdigit(static_cast<unsigned char>(*p))) {
    n = n * 10 + (*p++ - '0');
    // Checked at each digit, so n never grows past ten times INT_MAX plus 9 and cannot overflow,
    // however long the text.
    if (n > INT_MAX) return fallback;
  }
  if (neg || n <= 0) return fallback;
  return static_cast<int>(n);
}

// Letters, digits and the marks a URI allows in its user part stay; other bytes become % and two
// hex digits. "p@s:1" becomes "p%40s%3A1", so the @ and the colon cannot be read as separators.
std::string PercentEncodeUserInfo(const std::string& in) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : in) {
    bool unreserved = std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~';
    bool subdelim = c == '!' || c == '$' || c == '&' || c == '\'' || c == '(' || c == ')' ||
                    c == '*' || c == '+' || c == ',' || c == ';' || c == '=';
    if (unreserved || subdelim) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// Doubles each single quote: a'b becomes 'a''b'.
std::string QuoteLiteral(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += '\'';
    out += c;
  }
  return out + "'";
}

// Scrub removes the password, as given and percent-encoded, from a library
// message, so that no log line can carry it.
std::string Scrub(std::string msg, const std::string& password) {
  // An empty search text matches at every position, so the loop below would keep inserting the
  // mask without end.
  if (password.empty()) return msg;
  for (const std::string& secret : {password, PercentEncodeUserInfo(password)}) {
    // The search resumes after the mask, so a password such as "x", which the mask itself
    // contains, does not match again in what was just written.
    for (size_t pos = msg.find(secret); pos != std::string::npos; pos = msg.find(secret, pos)) {
      msg.replace(pos, secret.size(), "xxxxx");
      pos += 5;
    }
  }
  return msg;
}

}  // namespace

Config ConfigFromEnv() {
  Config cfg;
  cfg.host = EnvOr("DB_HOST", "localhost");
  cfg.port = EnvOr("DB_PORT", "5432");
  cfg.user = EnvOr("DB_USER", "");
  cfg.password = EnvOr("DB_PASSWORD", "");
  cfg.name = EnvOr("DB_NAME", "lumo_db");
  cfg.sslmode = EnvOr("DB_SSLMODE", "disable");
  cfg.max_conns = PositiveIntEnv("DB_MAX_CONNS", 10);
  // The minimum gives way to the maximum: with DB_MAX_CONNS=1 the default minimum of 2 becomes 1.
  cfg.min_conns = std::min(PositiveIntEnv("DB_MIN_CONNS", 2), cfg.max_conns);
  return cfg;
}

std::string DSN(const Config& cfg) {
  // An IPv6 address needs brackets, or its colons read as the port's.
  std::string host = cfg.host;
  // "::1" becomes "[::1]"; a host already in brackets is left alone.
  if (host.find(':') != std::string::npos && host.front() != '[') host = "[" + host + "]";
  // Ends inside the query part, which is why Open can append further options with an ampersand.
  // Only the user and the password are encoded; the other fields go in as configured.
  return utils::Format("postgresql://%s:%s@%s:%s/%s?sslmode=%s",
                       PercentEncodeUserInfo(cfg.user).c_str(),
                       PercentEncodeUserInfo(cfg.password).c_str(), host.c_str(),
                       cfg.port.c_str(), cfg.name.c_str(), cfg.sslmode.c_str());
}

// Gives the zone name that Open sets on each connection, from the first source that has one: TZ,
// the /etc/localtime link, /etc/timezone, then the current offset. A leading colon in TZ is
// dropped, as it is not part of the name.
std::string LocalTimeZone() {
  if (const char* tz = std::getenv("TZ"); tz != nullptr && *tz != '\0') {
    return tz[0] == ':' ? std::string(tz + 1) : std::string(tz);
  }
  char buf[512];
  // readlink writes no terminating zero, so the length it returns builds the string. An error or a
  // file that is no link gives -1 and moves on to the next source.
  ssize_t n = ::readlink("/etc/localtime", buf, sizeof buf - 1);
  if (n > 0) {
    std::string target(buf, static_cast<size_t>(n));
    auto pos = target.find("zoneinfo/");
    // Skips the 9 characters of "zoneinfo/": "/usr/share/zoneinfo/America/Sao_Paulo" gives
    // "America/Sao_Paulo".
    if (pos != std::string::npos) return target.substr(pos + 9);
  }
  std::ifstream f("/etc/timezone");
  std::string name;
  if (f && std::getline(f, name) && !utils::TrimSpace(name).empty()) return utils::TrimSpace(name);
  // Fall back to the current offset in POSIX form (note the inverted sign).
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  long off = local.tm_gmtoff;
  if (off == 0) return "UTC";
  // An offset of 19800 seconds gives "<+0530>-5:30" and one of -10800 gives "<-0300>+3:00". The
  // name in angle brackets has the usual sign, the part after it the POSIX one.
  return utils::Format("<%+03ld%02ld>%+ld:%02ld", off / 3600, (std::labs(off) % 3600) / 60,
                       -off / 3600, (std::labs(off) % 3600) / 60);
}

// Tells trouble with the database (too slow, or out of reach) from errors of the statement itself,
// which give none: a unique violation, 23505, is not trouble. AutenticarUsuario relies on this to
// choose between failing a login and going on without a plan.
std::optional<utils::Trouble> TroubleOf(const utils::Error& e) {
  const std::string& c = e.code;
  auto starts = [&](const char* p) { return c.rfind(p, 0) == 0; };
  // Cancelled statement, lock timeout and deadlock, then the codes this program makes up for waits
  // that ran out.
  if (c == "57014" || c == "55P03" || c == "40P01" || c == kDeadlineExceeded || c == "tx:no-permit" ||
      c == "hash:no-permit") {
    return utils::Trouble::kTimeout;
  }
  // SQLSTATE classes 08 (connection) and 53 (insufficient resources), and the 57P codes of a
  // server shutting down or not yet accepting connections. 57014 does not start with 57P.
  if (starts("08") || starts("53") || starts("57P")) return utils::Trouble::kUnreachable;
  return std::nullopt;
}

// Translates like ErrorOf and also reports the trouble, so converting one exception twice reports
// it twice.
utils::Error ToError(const std::exception& e) {
  utils::Error err = ErrorOf(e);
  if (auto t = TroubleOf(err)) utils::NoteTrouble(*t);
  return err;
}

utils::Error ErrorOf(const std::exception& e) {
  std::string msg = utils::TrimSpace(e.what());
  if (msg.rfind("ERROR:", 0) == 0) msg = utils::TrimSpace(msg.substr(6));
  // The server's text may quote the value it refused (a malformed id of any
  // length): kept short enough for a log line.
  auto cut = [](std::string_view text) { return utils::CutForLog(text, utils::kLogErrorMax); };
  if (auto* sql = dynamic_cast<const pqxx::sql_error*>(&e)) {
    // Keep only the first line: the rest repeats the query text.
    auto nl = msg.find('\n');
    if (nl != std::string::npos) msg = msg.substr(0, nl);
    return utils::Error(cut(msg), sql->sqlstate());
  }
  if (dynamic_cast<const pqxx::broken_connection*>(&e) != nullptr) {
    // This exception carries no SQLSTATE. With 08006 it counts as unreachable in TroubleOf and as
    // fatal in IsFatalForConnection.
    return utils::Error(cut(msg), "08006");
  }
  // Without a code the error is neither trouble nor fatal for the connection.
  return utils::Error(cut(msg));
}

// Decides whether a connection is thrown away: a cancelled statement, a broken connection, or a
// transaction left in the aborted state (25P02). This is not the same set as TroubleOf: a lock
// timeout, 55P03, is trouble, yet its connection stays usable.
bool IsFatalForConnection(const utils::Error& e) {
  return e.code == "57014" || e.code.rfind("08", 0) == 0 || e.code == "25P02";
}

// ---- Conn ----

Conn::Conn(std::shared_ptr<Pool> pool, std::unique_ptr<Link> c,
           std::chrono::steady_clock::time_point born, Lane lane)
    : pool_(std::move(pool)), conn_(std::move(c)), born_(born), lane_(lane) {}

// Moving empties the source's pool_ and conn_, so its destructor returns at once and the
// connection is released only once.
Conn::Conn(Conn&& o) noexcept
    : pool_(std::move(o.pool_)),
      conn_(std::move(o.conn_)),
      born_(o.born_),
      lane_(o.lane_),
      deadline_(o.deadline_),
      lease_(std::move(o.lease_)),
      discard_(o.discard_) {}

Conn::~Conn() {
  if (!pool_ || !conn_) return;
  bool fired = false;
  if (lease_) {
    // Disarmed before the connection goes back, so that the watch for this borrower does not run
    // on into the next loan. Fired() is read afterwards, and a link the watchdog acted on is not
    // reused.
    pool_->watchdog_.Disarm(lease_);
    fired = lease_->Fired();
  }
  pool_->Release(std::move(conn_), born_, lane_, discard_ || fired || !conn_->is_open());
}

// A nontransaction has already committed each statement as it ran, so it skips the deadline check.
// For a real transaction the check is the last point at which the work can still be undone.
void Conn::Commit(pqxx::transaction_base& tx) {
  if (dynamic_cast<pqxx::dbtransaction*>(&tx) == nullptr) return tx.commit();
  // Marked before the deadline is checked. In the other order the lease could run out between a
  // passed check and the mark, while the commit was about to start.
  if (lease_) lease_->SetCommitting(true);
  if (deadline_.Expired()) {
    if (lease_) lease_->SetCommitting(false);
    tx.abort();
    // Thrown as a cancelled statement, so callers see the same timeout, fatal for the connection,
    // as when the server stops a statement.
    throw pqxx::sql_error("context deadline exceeded", "", "57014");
  }
  tx.commit();
  if (lease_) lease_->SetCommitting(false);
}

// ---- Pool ----

Pool::Pool(Config cfg, Private)
    : cfg_(std::move(cfg)), watchdog_(Watchdog::Options{cfg_.cut_after, cfg_.commit_grace}) {
  // A negative tunnel_reserved or account_writes asks for the default share. With max_conns 10 and
  // both negative, (10+3)/4 reserves 3, leaving 7 general, of which 7/2 = 3 may be account writes.
  // With max_conns 1 the clamps give 0 reserved, 1 general and 1 write, so no lane is left without
  // a connection.
  cfg_.max_conns = std::max(cfg_.max_conns, 1);
  cfg_.min_conns = std::clamp(cfg_.min_conns, 0, cfg_.max_conns);
  reserved_ = cfg_.tunnel_reserved >= 0 ? cfg_.tunnel_reserved : (cfg_.max_conns + 3) / 4;
  reserved_ = std::clamp(reserved_, 0, cfg_.max_conns - 1);
  const int general = cfg_.max_conns - reserved_;
  writes_max_ = cfg_.account_writes >= 0 ? cfg_.account_writes : general / 2;
  writes_max_ = std::clamp(writes_max_, 1, general);
  conninfo_ = DSN(cfg_);
}

// Each lent Conn holds a share of the pool, so no loan is outstanding when this runs.
Pool::~Pool() { Close(); }

utils::Result<std::shared_ptr<Pool>> Pool::New(const Config& cfg, utils::Deadline deadline) {
  // The pool must be owned by a shared_ptr from the start, because Borrow calls shared_from_this.
  auto pool = std::make_shared<Pool>(cfg, Private{});
  {
    auto first = pool->Acquire(deadline);
    if (!first.ok()) {
      pool->Close();
      return first.error().Wrap(utils::Format("db: ping failed (host=%s port=%s db=%s): ",
                                              cfg.host.c_str(), cfg.port.c_str(),
                                              cfg.name.c_str()));
    }
    try {
      pqxx::nontransaction ping(**first);
      ping.exec("SELECT 1");
    } catch (const std::exception& e) {
      // The lease is still out when Close runs. Its return then finds closed_ set, and the link is
      // dropped instead of kept.
      first->Discard();
      pool->Close();
      return ToError(e).Wrap(utils::Format("db: ping failed (host=%s port=%s db=%s): ",
                                           cfg.host.c_str(), cfg.port.c_str(),
                                           cfg.name.c_str()));
    }
  }
  // Warm up to the minimum; failures here are left to the health loop.
  for (int i = pool->GetStats().total; i < pool->cfg_.min_conns; ++i) {
    auto c = pool->Open(deadline);
    if (!c.ok()) break;
    // Taken only after Open, so the mutex is not held across the network. The total and the idle
    // list change together under it.
    std::lock_guard lock(pool->mu_);
    ++pool->total_;
    auto now = std::chrono::steady_clock::now();
    pool->idle_.push_back({std::move(*c), now, now});
  }
  // The thread gets a plain pointer: a shared_ptr would keep the pool alive for as long as the
  // thread runs, and the destructor that stops it would not come.
  pool->health_ = std::jthread([raw = pool.get()](std::stop_token st) { raw->HealthLoop(st); });
  return pool;
}

// Closes the idle links now; lent ones stay in total_ and are closed by Release when they come
// back. A second call returns early.
void Pool::Close() {
  std::vector<Idle> drop;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    drop.swap(idle_);
    total_ -= static_cast<int>(drop.size());
  }
  // Borrowers still waiting wake up, see closed_ and return its error.
  cv_.notify_all();
  if (health_.joinable()) {
    health_.request_stop();
    // A thread cannot join itself, so the join is left out when Close runs on the health thread.
    if (health_.get_id() != std::this_thread::get_id()) health_.join();
  }
}

// Opens and sets up one connection without touching the counts; the caller adds it to total_.
utils::Result<std::unique_ptr<Link>> Pool::Open(utils::Deadline deadline) {
  auto left = std::chrono::duration_cast<std::chrono::seconds>(deadline.Remaining()).count();
  // Whole seconds for libpq, which takes 0 as waiting without limit. With 400 ms left the cast
  // gives 0 and the clamp raises it to 2; 90 s is cut to 30.
  long timeout = deadline.IsNever() ? 10 : std::clamp<long>(left, 2, 30);
  std::string info = conninfo_ + "&connect_timeout=" + std::to_string(timeout);
  try {
    auto c = std::make_unique<Link>(info);
    pqxx::nontransaction setup(*c);
    // The server also ends the work of a client that went away (a socket the
    // watchdog cut) while a statement runs, not only when it next writes.
    setup.exec("SET TimeZone TO " + QuoteLiteral(LocalTimeZone()));
    // A nontransaction commits each statement by itself, so a refusal here undoes neither the time
    // zone nor the statements that follow.
    try {
      setup.exec("SET client_connection_check_interval = 1000");
    } catch (const pqxx::sql_error&) {
      // A server before PostgreSQL 14: it notices on its next write instead.
    }
    // JIT compiles the plan of any statement the planner costs high; the
    // panel's reads over 100k-row tables cost that much yet run in tens of
    // milliseconds, so the compile (often longer than the read) is dropped.
    setup.exec("SET jit = off");
    setup.commit();
    return c;
  } catch (const std::exception& e) {
    utils::Error err = ToError(e);
    // The connection string carries the password, and a library message may quote it.
    err.message = Scrub(err.message, cfg_.password);
    return err;
  }
}

utils::Result<Conn> Pool::Acquire(utils::Deadline deadline, Lane lane) {
  auto lease = Lend(deadline, lane, Wait::UntilDeadline);
  // No connection for a borrower who may wait: the pool is exhausted until
  // the deadline, or the server cannot be reached.
  if (!lease.ok()) utils::NoteTrouble(deadline.Expired() ? utils::Trouble::kTimeout : utils::Trouble::kUnreachable);
  return lease;
}

// Neither waits for a connection nor reports a full pool as trouble: having none to spare is a
// normal answer, and the caller goes on without it.
std::optional<Conn> Pool::Spare(utils::Deadline deadline, Lane lane) {
  auto lease = Lend(deadline, lane, Wait::Never);
  if (!lease.ok()) return std::nullopt;
  return std::move(lease).value();
}

utils::Result<Conn> Pool::Lend(utils::Deadline deadline, Lane lane, Wait wait) {
  // An idle connection may have broken unnoticed (server restart): it fails
  // its first statement and is replaced, a bounded number of times.
  for (int attempt = 0;; ++attempt) {
    auto lease = Borrow(deadline, lane, wait);
    if (!lease.ok()) return lease.error();
    // Deadline and watchdog are in place before PrepareLease, so its own statements are covered as
    // well.
    lease->deadline_ = deadline;
    lease->lease_ = watchdog_.Arm(*lease->conn_, deadline);
    auto st = PrepareLease(*lease, deadline);
    if (st.ok()) return std::move(lease).value();
    lease->Discard();
    // Only a broken or cancelled link is tried again. With max_conns 10 that allows 11 loans,
    // enough to get past 10 stale idle links. The discarded lease is released at the end of each
    // turn, before the next Borrow needs its slot.
    if (!IsFatalForConnection(st.error()) || attempt >= cfg_.max_conns) return st.error();
  }
}

utils::Status Pool::PrepareLease(Conn& lease, utils::Deadline deadline) {
  try {
    // Without a deadline 0 is sent, which PostgreSQL takes as no limit, and so clears what the
    // previous borrower set.
    long ms = 0;
    if (!deadline.IsNever()) {
      ms = static_cast<long>(
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline.Remaining()).count());
      // Less than a millisecond left rounds to 0, which the server would read as no limit, so it
      // has to end here.
      if (ms <= 0) return utils::Error("context deadline exceeded", kDeadlineExceeded);
    }
    // Both bounds from the time left: no statement, and no wait for a row
    // or table lock, outlasts the borrower's budget on the server's side.
    const std::string left = std::to_string(ms);
    pqxx::nontransaction t(*lease);
    // These settings last for the session, not for a transaction, so each loan must set them anew.
    t.exec("SET statement_timeout = " + left + "; SET lock_timeout = " + left);
    t.commit();
  } catch (const std::exception& e) {
    return ToError(e);
  }
  return utils::Status::Ok();
}

// Call with mu_ held. With 10 connections, 3 reserved and 3 writes allowed, the general lanes are
// full at 7 in use and account writes at 3. A keep_free of 1 lowers each bound by one.
bool Pool::LaneFull(Lane lane, int keep_free) const {
  if (lane == Lane::Tunnel) {
    // The tunnel lane has no cap of its own and may use all connections. Only a spare loan is
    // refused, once 9 of 10 are lent.
    return keep_free > 0 && total_ - static_cast<int>(idle_.size()) + keep_free >= cfg_.max_conns;
  }
  if (general_in_use_ + keep_free >= cfg_.max_conns - reserved_) return true;
  return lane == Lane::AccountWrite && writes_in_use_ + keep_free >= writes_max_;
}

// Call with mu_ held. An account write counts in both totals, as it also takes up a general
// connection; the tunnel lane counts in neither.
void Pool::CountLocked(Lane lane, int delta) {
  if (lane != Lane::Tunnel) general_in_use_ += delta;
  if (lane == Lane::AccountWrite) writes_in_use_ += delta;
}

utils::Result<Conn> Pool::Borrow(utils::Deadline deadline, Lane lane, Wait wait) {
  using Clock = std::chrono::steady_clock;
  std::unique_ptr<Link> conn;
  Clock::time_point born;
  bool open_new = false;
  // A spare leaves one connection of the lane to the borrowers who wait.
  const int keep_free = wait == Wait::Never ? 1 : 0;
  {
    std::unique_lock lock(mu_);
    for (;;) {
      if (closed_) return utils::Error("db: pool fechado");
      while (!LaneFull(lane, keep_free) && !idle_.empty()) {
        // Takes the link returned last. The ones further down stay unused, and so reach max_idle
        // and can be retired.
        Idle it = std::move(idle_.back());
        idle_.pop_back();
        if (Clock::now() - it.born >= cfg_.max_lifetime || !it.conn->is_open()) {
          --total_;
          continue;  // closed when `it` goes out of scope
        }
        conn = std::move(it.conn);
        born = it.born;
        break;
      }
      if (conn) break;
      if (!LaneFull(lane, keep_free) && total_ + keep_free < cfg_.max_conns) {
        // The slot is counted before the connection exists, so that no other borrower takes the
        // same last slot while Open runs without the lock.
        ++total_;
        open_new = true;
        break;
      }
      if (wait == Wait::Never) return utils::Error("db: nenhuma conexão livre");
      if (deadline.IsNever()) {
        // Being woken promises nothing: the loop checks closed_, the lane and the idle list again,
        // as another borrower may have been faster.
        cv_.wait(lock);
      } else if (cv_.wait_until(lock, deadline.At()) == std::cv_status::timeout) {
        return utils::Error("context deadline exceeded", kDeadlineExceeded);
      }
    }
    // The lane's count is taken with the connection, under the same lock.
    CountLocked(lane, +1);
  }
  if (open_new) {
    // Runs without the lock, since connecting can take seconds and would hold up the other loans
    // and returns.
    auto opened = Open(deadline);
    if (!opened.ok()) {
      {
        std::lock_guard lock(mu_);
        // Gives back both the slot and the lane's place taken above, then wakes the waiters who
        // may now use them.
        --total_;
        CountLocked(lane, -1);
      }
      cv_.notify_all();
      return opened.error();
    }
    conn = std::move(*opened);
    born = Clock::now();
  }
  return Conn(shared_from_this(), std::move(conn), born, lane);
}

void Pool::Release(std::unique_ptr<Link> c, std::chrono::steady_clock::time_point born, Lane lane,
                   bool discard) {
  // Declared outside the locked block, so a dropped link is closed after the mutex is free.
  std::unique_ptr<Link> drop;
  {
    std::lock_guard lock(mu_);
    // The lane must be the one the loan was counted under, which is why Conn carries it.
    CountLocked(lane, -1);
    if (discard || closed_) {
      --total_;
      drop = std::move(c);
    } else {
      auto now = std::chrono::steady_clock::now();
      idle_.push_back({std::move(c), born, now});
    }
  }
  // Waiters of both lanes share the condition: wake them all to re-check.
  cv_.notify_all();
}

void Pool::HealthLoop(std::stop_token stop) {
  using Clock = std::chrono::steady_clock;
  std::mutex wait_mu;
  std::condition_variable_any wait_cv;
  while (!stop.stop_requested()) {
    {
      std::unique_lock lock(wait_mu);
      // The predicate stays false, so the wait ends only after the interval or on a stop request,
      // which wakes it early.
      wait_cv.wait_for(lock, stop, cfg_.health_check, [] { return false; });
    }
    if (stop.stop_requested()) return;
    std::vector<Idle> drop;
    int missing = 0;
    {
      std::lock_guard lock(mu_);
      auto now = Clock::now();
      // Keep the freshest; drop those past their lifetime or idle too long
      // while above the minimum.
      std::vector<Idle> keep;
      for (auto& it : idle_) {
        bool too_old = now - it.born >= cfg_.max_lifetime;
        bool too_idle = now - it.since >= cfg_.max_idle;
        // With a minimum of 2, 5 open and 4 of them idle too long, three are dropped (5, 4 and 3
        // are above 2) and the fourth stays. Links past their lifetime go even below the minimum,
        // and the shortfall is made up further down.
        if (too_old || (too_idle && total_ - static_cast<int>(drop.size()) > cfg_.min_conns)) {
          drop.push_back(std::move(it));
        } else {
          keep.push_back(std::move(it));
        }
      }
      idle_.swap(keep);
      total_ -= static_cast<int>(drop.size());
      missing = std::max(0, cfg_.min_conns - total_);
    }
    // Closes the dropped links here, after the lock has been released.
    drop.clear();
    for (int i = 0; i < missing && !stop.stop_requested(); ++i) {
      auto c = Open(utils::Deadline::In(std::chrono::seconds(10)));
      if (!c.ok()) break;
      std::lock_guard lock(mu_);
      // Close may have run while Open was connecting. The new link is then destroyed uncounted, as
      // Close has already emptied the idle list.
      if (closed_) break;
      ++total_;
      auto now = Clock::now();
      idle_.push_back({std::move(*c), now, now});
      cv_.notify_all();
    }
  }
}

utils::Result<std::shared_ptr<Pool>> NewPool(const Config& cfg, utils::Deadline deadline) {
  char* err = nullptr;
  // Parses the text without connecting, so a malformed setting is reported as a configuration
  // error and not as a failed ping.
  PQconninfoOption* opts = PQconninfoParse(DSN(cfg).c_str(), &err);
  if (opts == nullptr) {
    std::string msg = err != nullptr ? utils::TrimSpace(err) : "out of memory";
    if (err != nullptr) PQfreemem(err);
    return utils::Error("db: parsing config: " + Scrub(msg, cfg.password));
  }
  PQconninfoFree(opts);
  auto pool = Pool::New(cfg, deadline);
  if (!pool.ok()) return pool.error();
  auto stats = (*pool)->GetStats();
  utils::Logf("[db] pool conectado  host=%s db=%s conns_total=%d max=%d", cfg.host.c_str(),
              cfg.name.c_str(), stats.total, stats.max);
  return pool;
}

// The first call decides: later calls ignore their cfg and get the same pool, or the same error,
// since a failed start is kept and not tried again. A failed cleanup is only logged.
utils::Result<std::shared_ptr<Pool>> InitPool(const Config& cfg) {
  static std::once_flag once;
  static utils::NoDestructor<utils::Result<std::shared_ptr<Pool>>> result(
      utils::Error("db: pool não inicializado"));
  std::call_once(once, [&] {
    *result = NewPool(cfg, utils::Deadline::Never());
    if (!result->ok()) return;
    if (auto st = CleanupStaleDBSessions(***result); !st.ok()) {
      utils::Logf("[WARN] %s", st.error().message.c_str());
    }
  });
  return *result;
}

// Ends every session row still marked active, whoever wrote it. It therefore has to run before
// this process records sessions of its own; InitPool calls it before handing out the pool.
utils::Status CleanupStaleDBSessions(Pool& pool) {
  auto n = pool.Run(utils::Deadline::In(std::chrono::seconds(10)), [](pqxx::nontransaction& t) {
    return t.exec("UPDATE sessoes SET ativa = false, finalizado_em = now()"
                  " WHERE ativa = true AND finalizado_em IS NULL")
        .affected_rows();
  });
  if (!n.ok()) return n.error().Wrap("limpeza de sessões órfãs: ");
  if (*n > 0) {
    utils::Logf("[db] %zu sessão(ões) órfã(s) encerrada(s) (restart detectado)",
                static_cast<size_t>(*n));
  }
  return utils::Status::Ok();
}

Pool::Stats Pool::GetStats() const {
  std::lock_guard lock(mu_);
  Stats s;
  s.total = total_;
  s.idle = static_cast<int>(idle_.size());
  // Includes connections still being opened, because Borrow counts them in total_ beforehand.
  s.in_use = total_ - s.idle;
  s.max = cfg_.max_conns;
  s.tunnel_reserved = reserved_;
  s.account_writes = writes_max_;
  s.writes_in_use = writes_in_use_;
  return s;
}

}  // namespace database

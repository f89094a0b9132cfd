// The pool keeps its borrowers' deadlines: a sequence of statements blocked
// on a lock, or a network that stops carrying bytes, ends with the budget;
// nothing commits past it; the tunnel lane gets a connection when the
// general lane has taken all of its own; account writes keep to their share
// of the general lane, and those whose row is held elsewhere hold none of it
// while they wait.
#include "database/pool.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <iostream>
#include <future>
#include <thread>
#include <vector>

#include "database/tx.hpp"
#include "support/migrated_db.hpp"
#include "support/pg.hpp"
#include "support/sql.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A TCP relay in front of the database server whose existing connections
// can be frozen: bytes stop flowing both ways, as when the network drops
// everything without closing anything. Connections made after the freeze
// (a cancel request) flow normally.
class Relay {
 public:
  Relay(const std::string& host, int port) : host_(host), port_(port) {
    lfd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(lfd_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(lfd_, 16) != 0)
      throw std::runtime_error("relay: listen");
    ::getsockname(lfd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_out_ = ntohs(a.sin_port);
    accept_ = std::thread([this] { Accept(); });
  }
  ~Relay() {
    stop_ = true;
    ::shutdown(lfd_, SHUT_RDWR);
    accept_.join();
    for (auto& t : pumps_) t.join();
    ::close(lfd_);
  }
  int Port() const { return port_out_; }
  void Freeze() { ++generation_frozen_; }

 private:
  void Accept() {
    while (!stop_) {
      int c = ::accept(lfd_, nullptr, nullptr);
      if (c < 0) return;
      int s = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<uint16_t>(port_));
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(c);
        ::close(s);
        continue;
      }
      int born = generation_frozen_.load();
      pumps_.emplace_back([this, c, s, born] { Pump(c, s, born); });
    }
  }
  void Pump(int a, int b, int born) {
    char buf[16384];
    while (!stop_) {
      if (generation_frozen_.load() != born) {  // frozen: hold everything
        std::this_thread::sleep_for(20ms);
        continue;
      }
      pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
      if (::poll(p, 2, 50) <= 0) continue;
      for (int i = 0; i < 2; ++i) {
        if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        ssize_t n = ::read(p[i].fd, buf, sizeof buf);
        if (n <= 0) {
          ::close(a);
          ::close(b);
          return;
        }
        (void)!::write(i == 0 ? b : a, buf, static_cast<size_t>(n));
      }
    }
    ::close(a);
    ::close(b);
  }

  std::string host_;
  int port_;
  int port_out_ = 0;
  int lfd_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<int> generation_frozen_{0};
  std::thread accept_;
  std::vector<std::thread> pumps_;
};

// Runs fn in a thread and gives its duration, or fails the test when it does
// not end within a minute (a hang guard, not a measure).
Clock::duration Timed(const std::function<void()>& fn) {
  auto t0 = Clock::now();
  auto f = std::async(std::launch::async, fn);
  if (f.wait_for(60s) != std::future_status::ready) {
    ADD_FAILURE() << "still running after a minute";
    std::abort();  // a stuck worker cannot be joined
  }
  f.get();
  return Clock::now() - t0;
}

TEST(PoolDeadline, WorkEndsWithTheBudgetWhateverBlocksIt) {
  struct Case {
    const char* what;
    bool through_frozen_network;
  };
  const std::vector<Case> cases = {
      {"statements in a row, each waiting for a locked row", false},
      {"a network that stops carrying bytes", true},
  };
  const auto budget = 1500ms;
  for (const auto& c : cases) {
    testsupport::TestDatabase db;
    db.Exec("CREATE TABLE t (id int PRIMARY KEY); INSERT INTO t VALUES (1)");
    auto cfg = db.Config();
    std::unique_ptr<Relay> relay;
    if (c.through_frozen_network) {
      relay = std::make_unique<Relay>(cfg.host, std::stoi(cfg.port));
      cfg.host = "127.0.0.1";
      cfg.port = std::to_string(relay->Port());
    }
    auto pool = database::Pool::New(cfg, utils::Deadline::In(30s));
    ASSERT_TRUE(pool.ok()) << pool.error().message;

    pqxx::connection holder(testsupport::PgServer::Get().ConnInfo(db.Name()));
    pqxx::work lock(holder);
    lock.exec("SELECT * FROM t WHERE id = 1 FOR UPDATE");

    int failures = 0;
    auto took = Timed([&] {
      auto st = (*pool)->Run(utils::Deadline::In(budget), [&](pqxx::nontransaction& t) {
        if (relay) relay->Freeze();
        // Like a page made of several queries that each survive the
        // failure of the one before.
        for (int i = 0; i < 4; ++i) {
          try {
            t.exec("SELECT * FROM t WHERE id = 1 FOR UPDATE");
          } catch (const std::exception&) {
            ++failures;
          }
        }
      });
      (void)st;  // the statements' failures are what counts
    });
    std::cout << "[ figure ] " << c.what << ": ended after "
              << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms (budget "
              << budget.count() << " ms)\n";
    EXPECT_EQ(failures, 4) << c.what;
    // Without the watchdog: four waits of the whole budget, or no end at all.
    EXPECT_LT(took, budget + 3s) << c.what << ": " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                                 << " ms";
    lock.abort();
    (*pool)->Close();
  }
}

TEST(PoolDeadline, NothingCommitsPastTheDeadline) {
  testsupport::TestDatabase db;
  db.Exec("CREATE TABLE t (id int PRIMARY KEY)");
  auto pool = db.Pool();
  auto st = pool->Tx(utils::Deadline::In(300ms), [](pqxx::work& w) {
    w.exec("INSERT INTO t VALUES (1)");
    std::this_thread::sleep_for(600ms);  // the caller's own work outlives the budget
  });
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().code, "57014");
  EXPECT_EQ(testsupport::Scalar(db.Name(), "SELECT count(*) FROM t"), "0");
  // The pool still serves.
  auto again = pool->Run(utils::Deadline::In(10s), [](pqxx::nontransaction& t) {
    return t.exec("SELECT 1")[0][0].as<int>();
  });
  ASSERT_TRUE(again.ok()) << again.error().message;
}

TEST(PoolLanes, TheTunnelLaneGetsAConnectionTheGeneralLaneCannotTake) {
  testsupport::TestDatabase db;
  auto cfg = db.Config();
  cfg.max_conns = 4;  // one of them reserved for the tunnel lane
  auto pool = database::Pool::New(cfg, utils::Deadline::In(30s));
  ASSERT_TRUE(pool.ok()) << pool.error().message;
  EXPECT_EQ((*pool)->GetStats().tunnel_reserved, 1);

  std::vector<database::Conn> general;
  for (int i = 0; i < 3; ++i) {
    auto c = (*pool)->Acquire(utils::Deadline::In(30s));
    ASSERT_TRUE(c.ok()) << c.error().message;
    general.push_back(std::move(*c));
  }
  auto refused = (*pool)->Acquire(utils::Deadline::In(300ms));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message, "context deadline exceeded");

  auto tunnel = (*pool)->Run(database::Lane::Tunnel, utils::Deadline::In(30s), [](pqxx::nontransaction& t) {
    return t.exec("SELECT 1")[0][0].as<int>();
  });
  ASSERT_TRUE(tunnel.ok()) << tunnel.error().message;

  general.pop_back();
  auto again = (*pool)->Acquire(utils::Deadline::In(30s));
  EXPECT_TRUE(again.ok());
}

TEST(PoolLanes, AccountWritesKeepToTheirShareOfTheGeneralLane) {
  testsupport::TestDatabase db;
  auto cfg = db.Config();
  cfg.max_conns = 10;  // 3 kept for the tunnel, 7 general, at most 3 of them for account writes
  auto pool = database::Pool::New(cfg, utils::Deadline::In(30s));
  ASSERT_TRUE(pool.ok()) << pool.error().message;
  EXPECT_EQ((*pool)->GetStats().account_writes, 3);

  std::vector<database::Conn> writes;
  for (int i = 0; i < 3; ++i) {
    auto c = (*pool)->Acquire(utils::Deadline::In(30s), database::Lane::AccountWrite);
    ASSERT_TRUE(c.ok()) << c.error().message;
    writes.push_back(std::move(*c));
  }
  auto refused = (*pool)->Acquire(utils::Deadline::In(300ms), database::Lane::AccountWrite);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().code, database::kDeadlineExceeded);
  // The rest of the general lane still serves everyone else.
  std::vector<database::Conn> general;
  for (int i = 0; i < 4; ++i) {
    auto c = (*pool)->Acquire(utils::Deadline::In(30s));
    ASSERT_TRUE(c.ok()) << c.error().message;
    general.push_back(std::move(*c));
  }
  writes.pop_back();
  auto again = (*pool)->Acquire(utils::Deadline::In(30s), database::Lane::AccountWrite);
  EXPECT_TRUE(again.ok());
}

// Writes whose account row is held elsewhere, more of them than the writes'
// share: each tries the row without waiting and gives its connection back
// between tries, so a write of a free account gets through at once; the
// blocked ones fail with 55P03 at their deadline.
TEST(PoolLanes, WritesOfAHeldRowLeaveTheirShareToOthers) {
  testsupport::TestDatabase db;
  db.Exec("CREATE TABLE contas (id int PRIMARY KEY, n int NOT NULL DEFAULT 0);"
          "INSERT INTO contas (id) SELECT g FROM generate_series(1, 6) g");
  auto cfg = db.Config();
  cfg.max_conns = 10;
  auto pool = database::Pool::New(cfg, utils::Deadline::In(30s));
  ASSERT_TRUE(pool.ok()) << pool.error().message;
  auto write_of = [](int id) {
    return database::AccountWrite("conta" + std::to_string(id), [id](pqxx::transaction_base& tx,
                                                                    std::chrono::milliseconds wait) -> utils::Result<bool> {
      try {
        if (wait.count() > 0) tx.exec("SET LOCAL lock_timeout = " + std::to_string(wait.count()));
        tx.exec_params(std::string("SELECT 1 FROM contas WHERE id = $1 FOR UPDATE") + (wait.count() > 0 ? "" : " NOWAIT"),
                       id);
        return true;
      } catch (const pqxx::sql_error& e) {
        if (e.sqlstate() == "55P03") return false;
        return database::ErrorOf(e);
      }
    });
  };
  auto bump = [](int id) {
    return [id](pqxx::work& w) -> utils::Status {
      w.exec_params("UPDATE contas SET n = n + 1 WHERE id = $1", id);
      return utils::Status::Ok();
    };
  };

  pqxx::connection holder(testsupport::PgServer::Get().ConnInfo(db.Name()));
  pqxx::work hold(holder);
  hold.exec("SELECT 1 FROM contas WHERE id <> 2 FOR UPDATE");
  constexpr auto kBlocked = 4s;
  std::vector<std::future<utils::Status>> blocked;
  for (int i = 0; i < 2; ++i) {  // the account's two turns at once
    blocked.push_back(std::async(std::launch::async, [&] {
      return database::TxResult(**pool, utils::Deadline::In(kBlocked), bump(1), write_of(1));
    }));
  }
  // Four more of other accounts whose rows are held too: more blocked
  // writes than the share of 3.
  for (int id = 3; id <= 6; ++id) {
    blocked.push_back(std::async(std::launch::async, [&, id] {
      return database::TxResult(**pool, utils::Deadline::In(kBlocked), bump(id), write_of(id));
    }));
  }
  std::this_thread::sleep_for(300ms);
  auto t0 = Clock::now();
  auto free_write = database::TxResult(**pool, utils::Deadline::In(30s), bump(2), write_of(2));
  const auto took = Clock::now() - t0;
  ASSERT_TRUE(free_write.ok()) << free_write.error().message;
  EXPECT_LT(took, kBlocked) << "the free account's write waited for the blocked ones";
  for (auto& f : blocked) {
    auto st = f.get();
    ASSERT_FALSE(st.ok());
    // Refused at its deadline: by a row try (lock timeout) or, when the
    // budget left was shorter than a try, by the statement's own timeout.
    EXPECT_TRUE(st.error().code == "55P03" || st.error().code == "57014") << st.error().message;
  }
  hold.abort();
  EXPECT_EQ(testsupport::Scalar(db.Name(), "SELECT n FROM contas WHERE id = 2"), "1");
  EXPECT_EQ(testsupport::Scalar(db.Name(), "SELECT sum(n) FROM contas WHERE id <> 2"), "0");
  std::cout << "[ figures ] a free account's write beside 6 blocked writes: "
            << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms\n";
}

}  // namespace

// One read split over several connections: every part sees one snapshot,
// each part runs once and comes back in its place, the parts run side by
// side when the pool has room and one after another on one connection when
// it has none, and a failing part fails the read. Spare connections never
// take the last one a lane has.
#include "database/parts.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>

#include "support/pg.hpp"
#include "support/sql.hpp"

namespace {

using namespace std::chrono_literals;

std::shared_ptr<database::Pool> NewPool(const testsupport::TestDatabase& db, int max_conns) {
  auto cfg = db.Config();
  cfg.max_conns = max_conns;
  auto pool = database::Pool::New(cfg, utils::Deadline::In(30s));
  if (!pool.ok()) throw std::runtime_error(pool.error().message);
  return *pool;
}

// What one part saw.
struct Seen {
  int part = -1;
  int rows = -1;
  int backend = 0;
};

Seen Look(pqxx::transaction_base& tx, int part) {
  auto r = tx.exec1("SELECT count(*), pg_backend_pid() FROM marcas");
  return Seen{part, r[0].as<int>(), r[1].as<int>()};
}

// Parts that wait for each other: `n` of them must be inside at once.
class Meeting {
 public:
  explicit Meeting(int n) : n_(n) {}
  bool Join() {
    std::unique_lock lock(mu_);
    if (++inside_ >= n_) cv_.notify_all();
    return cv_.wait_for(lock, 60s, [&] { return inside_ >= n_; });
  }

 private:
  int n_;
  int inside_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
};

class ReadInParts : public ::testing::Test {
 protected:
  void SetUp() override { db_.Exec("CREATE TABLE marcas (n int); INSERT INTO marcas SELECT generate_series(1, 5)"); }

  // A row committed by another session, now.
  void CommitElsewhere() {
    pqxx::connection c(testsupport::PgServer::Get().ConnInfo(db_.Name()));
    pqxx::nontransaction t(c);
    t.exec("INSERT INTO marcas VALUES (100)");
  }

  testsupport::TestDatabase db_;
};

TEST_F(ReadInParts, PartsRunSideBySideOnOneSnapshot) {
  auto pool = NewPool(db_, 8);
  // Part 0 commits a row once it has read, and the other parts read only
  // after that commit: still none of them may see it. Parts 1 and 2 also
  // wait to be running at the same time, which only helper connections
  // make possible.
  std::mutex mu;
  std::condition_variable cv;
  bool committed = false;
  Meeting side_by_side(2);
  bool met = true;
  auto read = database::ReadInParts(*pool, utils::Deadline::In(120s), 5, [&](pqxx::transaction_base& tx, int part,
                                                                             int parts) -> utils::Result<Seen> {
    EXPECT_EQ(parts, 5);
    if (part == 0) {
      Seen s = Look(tx, part);
      CommitElsewhere();
      std::lock_guard lock(mu);
      committed = true;
      cv.notify_all();
      return s;
    }
    {
      std::unique_lock lock(mu);
      if (!cv.wait_for(lock, 60s, [&] { return committed; })) return utils::Error("part 0 never committed");
    }
    if ((part == 1 || part == 2) && !side_by_side.Join()) met = false;
    return Look(tx, part);
  });
  ASSERT_TRUE(read.ok()) << read.error().message;
  ASSERT_EQ(read->size(), 5u);
  std::set<int> backends;
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ((*read)[i].part, i);
    EXPECT_EQ((*read)[i].rows, 5) << "part " << i << " saw a row committed after the read began";
    backends.insert((*read)[i].backend);
  }
  EXPECT_TRUE(met) << "parts 1 and 2 never ran at the same time";
  EXPECT_GE(backends.size(), 2u);
  EXPECT_EQ(testsupport::Scalar(db_.Name(), "SELECT count(*) FROM marcas"), "6");
  EXPECT_EQ(pool->GetStats().in_use, 0);
}

TEST_F(ReadInParts, WithoutRoomEveryPartRunsOnTheFirstConnection) {
  // Two connections, one of them kept for the tunnel lane: the general
  // lane has only the first, and the read must neither wait nor skip parts.
  auto pool = NewPool(db_, 2);
  auto read = database::ReadInParts(*pool, utils::Deadline::In(60s), 6,
                                    [&](pqxx::transaction_base& tx, int part, int) -> utils::Result<Seen> {
                                      return Look(tx, part);
                                    });
  ASSERT_TRUE(read.ok()) << read.error().message;
  ASSERT_EQ(read->size(), 6u);
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ((*read)[i].part, i);
    EXPECT_EQ((*read)[i].backend, read->front().backend);
  }
}

TEST_F(ReadInParts, AFailingPartFailsTheRead) {
  auto pool = NewPool(db_, 8);
  struct Case {
    const char* what;
    int parts;
  };
  for (const Case& c : {Case{"several connections", 4}, Case{"a single part", 1}}) {
    const int bad = c.parts - 1;
    auto thrown = database::ReadInParts(*pool, utils::Deadline::In(60s), c.parts,
                                        [&](pqxx::transaction_base& tx, int part, int) -> utils::Result<int> {
                                          return tx.exec1(part == bad ? "SELECT 1 / 0" : "SELECT 1")[0].as<int>();
                                        });
    ASSERT_FALSE(thrown.ok()) << c.what;
    EXPECT_EQ(thrown.error().code, "22012") << c.what;

    auto returned = database::ReadInParts(*pool, utils::Deadline::In(60s), c.parts,
                                          [&](pqxx::transaction_base&, int part, int) -> utils::Result<int> {
                                            if (part == bad) return utils::Error("parte ruim", "x:ruim");
                                            return part;
                                          });
    ASSERT_FALSE(returned.ok()) << c.what;
    EXPECT_EQ(returned.error().code, "x:ruim") << c.what;
  }
  // Every connection went back, and the pool still reads.
  EXPECT_EQ(pool->GetStats().in_use, 0);
  auto again = database::ReadInParts(*pool, utils::Deadline::In(60s), 3,
                                     [](pqxx::transaction_base& tx, int, int) -> utils::Result<int> {
                                       return tx.exec1("SELECT count(*) FROM marcas")[0].as<int>();
                                     });
  ASSERT_TRUE(again.ok()) << again.error().message;
  EXPECT_EQ(*again, (std::vector<int>{5, 5, 5}));
}

TEST(PoolSpare, TakesOnlyAFreeConnectionAndLeavesTheLaneOne) {
  testsupport::TestDatabase db;
  auto pool = NewPool(db, 4);  // one kept for the tunnel lane: three for the general lane
  auto first = pool->Acquire(utils::Deadline::In(30s));
  ASSERT_TRUE(first.ok()) << first.error().message;
  auto spare = pool->Spare(utils::Deadline::In(30s));
  ASSERT_TRUE(spare.has_value());
  // Another spare would take the lane's last connection.
  const auto asked = std::chrono::steady_clock::now();
  EXPECT_FALSE(pool->Spare(utils::Deadline::In(30s)).has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 20s) << "a spare waited for a connection";
  auto last = pool->Acquire(utils::Deadline::In(30s));
  ASSERT_TRUE(last.ok()) << last.error().message;
  EXPECT_FALSE(pool->Spare(utils::Deadline::In(30s)).has_value());
  // A spare is an ordinary lease: its work and its return.
  pqxx::nontransaction t(**spare);
  EXPECT_EQ(t.exec1("SELECT 7")[0].as<int>(), 7);
}

}  // namespace

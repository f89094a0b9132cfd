#include "internal/migrations/migrations.hpp"

#include <gtest/gtest.h>

#include "support/migrated_db.hpp"
#include "support/pg.hpp"

namespace {

long long Count(database::Pool& pool, const std::string& sql) {
  auto r = pool.Run(utils::Deadline::In(std::chrono::seconds(10)),
                    [&](pqxx::nontransaction& t) { return t.exec(sql)[0][0].as<long long>(); });
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message);
  return r.ok() ? *r : -1;
}

TEST(Migrations, FreshDatabaseGetsFourThenNothing) {
  testsupport::TestDatabase db;
  auto pool = db.Pool();
  auto st = migrations::RunAll(*pool);
  ASSERT_TRUE(st.ok()) << st.error().message;
  EXPECT_EQ(Count(*pool, "SELECT count(*) FROM schema_migrations"), 4);
  auto again = migrations::RunAll(*pool);
  ASSERT_TRUE(again.ok()) << again.error().message;
  EXPECT_EQ(Count(*pool, "SELECT count(*) FROM schema_migrations"), 4);
}

TEST(Migrations, TemplateHelperGivesMigratedCopy) {
  auto db = testsupport::MigratedDatabase();
  EXPECT_EQ(Count(*db->Pool(), "SELECT count(*) FROM schema_migrations"), 4);
}

}  // namespace
